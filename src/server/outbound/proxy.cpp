/*
 * Reads the proxy variables from the environment and decides, per scheme and host, which proxy a
 * request goes through, with no_proxy as a list of exempt hosts.
 */
#include "server/outbound/proxy.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace korvald {

namespace {

// Strips one pair of surrounding brackets, so "[::1]" and "::1" compare equal.
std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_environment() {
  // An empty variable counts as unset, so an empty lower-case value lets the upper-case one apply.
  auto read = [](const char* lower, const char* upper) -> std::optional<std::string> {
    for (const char* name : {lower, upper}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::nullopt;
  };
  ProxyEnvironment env;
  env.http_proxy = read("http_proxy", "HTTP_PROXY");
  env.https_proxy = read("https_proxy", "HTTPS_PROXY");
  env.all_proxy = read("all_proxy", "ALL_PROXY");
  env.no_proxy = read("no_proxy", "NO_PROXY");
  return env;
}

// Schemes other than http and https go straight to all_proxy; a set scheme-specific value wins
// over all_proxy.
std::string ProxyEnvironment::proxy_for(std::string_view scheme) const {
  const std::optional<std::string>* specific = nullptr;
  if (iequals(scheme, "http")) specific = &http_proxy;
  if (iequals(scheme, "https")) specific = &https_proxy;
  if (specific != nullptr && specific->has_value()) return **specific;
  return all_proxy.value_or("");
}

std::string ProxyEnvironment::proxy_for(std::string_view scheme, std::string_view host) const {
  std::string proxy = proxy_for(scheme);
  // no_proxy is consulted only when a proxy was found for the scheme.
  if (proxy.empty() || (no_proxy && no_proxy_matches(*no_proxy, host))) return {};
  return proxy;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  host = unbracket(host);
  // A trailing dot is dropped from the host and from each entry, so "example.com." matches
  // "example.com".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    std::string_view entry = trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    entry = unbracket(entry);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (iequals(host, entry)) return true;
    // A suffix matches only when a dot sits just before it, so entry "example.com" matches
    // "api.example.com" but not "badexample.com".
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        iequals(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

}  // namespace korvald

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvald {

// Proxy variables read once, lower case winning over upper case.
struct ProxyEnvironment {
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> all_proxy;
  std::optional<std::string> no_proxy;

  static ProxyEnvironment from_environment();
  bool any() const { return http_proxy || https_proxy || all_proxy; }
  // The proxy for a URL scheme ("http", "https"), empty for none.
  std::string proxy_for(std::string_view scheme) const;
  // The proxy a request to this scheme and host goes through, empty when it
  // goes direct: none is set for the scheme, or no_proxy names the host.
  std::string proxy_for(std::string_view scheme, std::string_view host) const;
};

// Whether a no_proxy list exempts `host`: "*" exempts every host; an entry
// matches the host itself and, with or without a leading dot, every name
// below it. Names compare without regard to case; an IPv6 address may be
// written with or without brackets on either side.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace korvald

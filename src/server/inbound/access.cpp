#include "server/inbound/access.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/text.hpp"
#include "server/inbound/cors.hpp"
#include "server/inbound/server.hpp"

namespace korvald {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "scheme://host" of an origin that ends in ":port", else nothing.
std::optional<std::string_view> origin_without_port(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto colon = origin.rfind(':');
  if (colon == std::string_view::npos || colon < scheme_end + 3) return std::nullopt;
  const std::string_view port = origin.substr(colon + 1);
  // A colon inside an IPv6 literal is followed by more of it, not by digits alone.
  if (!all_digits(port)) return std::nullopt;
  return origin.substr(0, colon);
}

// The host of a Host header value without its port; nothing when the value
// is not a host (optionally bracketed) with an optional port.
std::optional<std::string_view> host_without_port(std::string_view value) {
  std::string_view host;
  std::string_view rest;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon);
  }
  if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return std::nullopt;
  // The fully qualified spelling of a name ends in a dot.
  if (host.size() > 1 && host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_loopback(const net::ip::address& address) {
  if (address.is_loopback()) return true;
  return address.is_v6() && address.to_v6().is_v4_mapped() &&
         net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  if (host.starts_with('[')) {
    const auto v6 = net::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    return !ec && is_loopback(v6);
  }
  const auto v4 = net::ip::make_address_v4(host, ec);
  return !ec && v4.is_loopback();
}

// The message of an error body must be UTF-8; a header may carry any byte.
bool is_token_chunked(std::string_view element) { return iequals(trim(element, " \t"), "chunked"); }

}  // namespace

AccessPolicy::AccessPolicy(const ServerConfig& server) {
  for (std::string_view origin : server.cors_allowed_origins) {
    if (origin == "*") any_origin_ = true;
    if (origin.ends_with('/')) origin.remove_suffix(1);
    origins_.emplace_back(origin);
  }
  // An unusable bind address never gets as far as serving.
  const auto bind = parse_bind_address(server.bind);
  if (!bind || !is_loopback(bind->address())) return;
  check_hosts_ = true;
  for (const std::string& host : server.allowed_hosts) {
    if (host == "*") check_hosts_ = false;
    const auto name = host_without_port(host);
    hosts_.emplace_back(name ? *name : std::string_view(host));
  }
}

bool AccessPolicy::allows_origin(std::string_view origin) const {
  if (any_origin_) return true;
  const auto bare = origin_without_port(origin);
  return std::any_of(origins_.begin(), origins_.end(), [&](const std::string& allowed) {
    return iequals(allowed, origin) || (bare && iequals(allowed, *bare));
  });
}

bool AccessPolicy::allows_host(std::string_view value) const {
  if (!check_hosts_) return true;
  const auto host = host_without_port(value);
  if (!host) return false;
  // The bind address is a loopback address whenever hosts are checked.
  if (is_loopback_host(*host)) return true;
  return std::any_of(hosts_.begin(), hosts_.end(), [&](const std::string& allowed) { return iequals(allowed, *host); });
}

namespace {

// The fields screen_request looks at, gathered one at a time so that the
// HTTP/1.1 fields and the neutral list go through the same rules.
class Screen {
 public:
  explicit Screen(const AccessPolicy& policy) : policy_(policy) {}

  void host(std::string_view value) {
    ++hosts_;
    host_ = value;
  }
  void content_length() { has_length_ = true; }
  void transfer_encoding(std::string_view value) {
    has_coding_ = true;
    // A list, possibly over several fields; empty elements do not count.
    std::string_view list = value;
    for (;;) {
      const auto comma = list.find(',');
      const std::string_view element = list.substr(0, comma);
      if (!trim(element, " \t").empty()) {
        ++codings_;
        if (!is_token_chunked(element)) only_chunked_ = false;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  void origin(std::string_view value) {
    if (!refused_origin_ && !policy_.allows_origin(value)) refused_origin_ = value;
  }

  std::optional<Response> verdict(unsigned version) const {
    const bool bad_framing = has_coding_ && (has_length_ || codings_ != 1 || !only_chunked_);
    const bool bad_host = hosts_ > 1 || (hosts_ == 0 && version >= 11);
    if (bad_framing || bad_host) {
      Response res;
      res.status = 400;
      apply_cors(res);
      return res;
    }
    if (hosts_ == 1 && !policy_.allows_host(host_)) {
      return forbidden_response("Host not allowed: " + std::string(host_));
    }
    if (refused_origin_) return forbidden_response("Origin not allowed: " + std::string(*refused_origin_));
    return std::nullopt;
  }

 private:
  const AccessPolicy& policy_;
  std::size_t hosts_ = 0;
  std::string_view host_;
  bool has_length_ = false;
  bool has_coding_ = false;
  std::size_t codings_ = 0;
  bool only_chunked_ = true;
  std::optional<std::string_view> refused_origin_;
};

}  // namespace

std::optional<Response> screen_request(const http::fields& head, unsigned version, const AccessPolicy& policy) {
  Screen screen{policy};
  for (const auto& field : head) {
    switch (field.name()) {
      case http::field::host: screen.host(field.value()); break;
      case http::field::content_length: screen.content_length(); break;
      case http::field::transfer_encoding: screen.transfer_encoding(field.value()); break;
      case http::field::origin: screen.origin(field.value()); break;
      default: break;
    }
  }
  return screen.verdict(version);
}

std::optional<Response> screen_request(const HeaderList& headers, unsigned version, const AccessPolicy& policy) {
  Screen screen{policy};
  for (const auto& [name, value] : headers) {
    if (iequals(name, "host")) {
      screen.host(value);
    } else if (iequals(name, "content-length")) {
      screen.content_length();
    } else if (iequals(name, "transfer-encoding")) {
      screen.transfer_encoding(value);
    } else if (iequals(name, "origin")) {
      screen.origin(value);
    }
  }
  return screen.verdict(version);
}

Response forbidden_response(std::string_view message) {
  // The shape and key order of the other error bodies.
  boost::json::object inner;
  inner["code"] = "FORBIDDEN";
  inner["message"] = utf8_lossy(message);
  boost::json::object outer;
  outer["error"] = std::move(inner);
  return json_response(403, boost::json::serialize(outer));
}

}  // namespace korvald

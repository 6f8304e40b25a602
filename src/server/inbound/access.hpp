#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "config/config.hpp"
#include "server/message.hpp"

namespace korvald {

// Which web pages and which host names the listener serves. A page of any
// site can make the browser send requests to 127.0.0.1; the Origin header
// names that site, so only listed origins are served. A site can also point
// its own host name at 127.0.0.1 (DNS rebinding), which the Host header
// then names, so a loopback listener serves only loopback host names and
// the listed ones.
class AccessPolicy {
 public:
  explicit AccessPolicy(const ServerConfig& server);

  bool allows_origin(std::string_view origin) const;
  // `host` is a Host header value; its port plays no part.
  bool allows_host(std::string_view host) const;

 private:
  bool any_origin_ = false;
  std::vector<std::string> origins_;
  // Off when the listener is not on a loopback address, or for "*".
  bool check_hosts_ = false;
  std::vector<std::string> hosts_;
};

// The answer to a request head that must not reach any route, if any:
// 400 when its framing is ambiguous (a transfer coding other than a lone
// "chunked", or one together with a content length) or its Host header is
// missing on HTTP/1.1 or repeated; 403 when the policy refuses its host
// name or its origin.
std::optional<Response> screen_request(const boost::beast::http::fields& head, unsigned version,
                                       const AccessPolicy& policy);
// The same for the neutral fields of an HTTP/2 request (version 20), whose
// :authority the session has entered as its Host.
std::optional<Response> screen_request(const HeaderList& headers, unsigned version, const AccessPolicy& policy);

// {"error":{"code":"FORBIDDEN","message":MESSAGE}}, status 403.
Response forbidden_response(std::string_view message);

}  // namespace korvald

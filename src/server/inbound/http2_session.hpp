#pragma once

// The HTTP/2 session of a connection: many requests at once, each on its own
// stream, run by the same code as the HTTP/1.1 session's (dispatch.hpp).

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/inbound/connection.hpp"
#include "server/message.hpp"

namespace korvald {

// The client's first bytes of an HTTP/2 connection in clear text.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// An HTTP/1.1 request that asked to go on in HTTP/2 (Upgrade: h2c) and was
// answered 101: it becomes stream 1.
struct Http2Upgrade {
  std::string settings;  // the decoded HTTP2-Settings payload
  Request request;
  bool head = false;
};

// Serves HTTP/2 on the socket. `received` holds the bytes already read from
// it (the preface, or part of it, and whatever followed). True when the
// client stalled past a deadline: it is owed no graceful close.
boost::asio::awaitable<bool, ConnectionExecutor> serve_http2(Socket& socket, const Router& router,
                                                             std::string received,
                                                             std::optional<Http2Upgrade> upgrade);

}  // namespace korvald

#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "server/app_state.hpp"
#include "server/inbound/access.hpp"
#include "server/inbound/body.hpp"
#include "server/message.hpp"

namespace korvald {

enum class Endpoint { ChatCompletions, Models, Health, Stats, NotFound };

// Exact path match; the query string plays no part.
Endpoint match_route(std::string_view target);

// How long a connection waits on its client: for a request head from its
// first byte (from the connection's start for the first request), for each
// read of a body and each write of an answer, and for the next request.
struct ClientTimeouts {
  std::chrono::steady_clock::duration header;
  std::chrono::steady_clock::duration body;
  std::chrono::steady_clock::duration write;
  std::chrono::steady_clock::duration keep_alive;

  static ClientTimeouts from(const ServerConfig& server);
};

// What every connection needs to answer requests. The /health and
// /v1/models bodies depend only on the immutable configuration, so they are
// rendered once.
struct Router {
  explicit Router(std::shared_ptr<AppState> app_state);

  std::shared_ptr<AppState> state;
  std::string health_body;
  std::string models_body;
  AccessPolicy access;
  ClientTimeouts timeouts;

  // Answer of a route that reads nothing from the request (all but chat),
  // CORS headers included.
  Response info_response(Endpoint endpoint) const;

  // The complete HTTP/1.1 keep-alive answer of a route whose answer never
  // changes, ready to write as is; null for the other routes.
  const std::string* prerendered(Endpoint endpoint) const;

 private:
  std::string health_wire_;
  std::string models_wire_;
};

// Answers with the CORS headers in place.
Response ok_json_response(std::string body);
Response rejection_response(const BodyRejection& rejection);
Response error_response(const Error& error);

}  // namespace korvald

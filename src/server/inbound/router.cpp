/*
 * Maps a request target to an endpoint and builds the answers that read nothing from the request.
 * The Router constructor renders the /health and /v1/models bodies once and keeps each in two
 * forms: a JSON body for info_response, and complete keep-alive wire bytes for prerendered. Every
 * answer built here gets CORS headers, and those with a body get their Content-Type through
 * body_response.
 */
#include "server/inbound/router.hpp"

#include <algorithm>

#include "server/inbound/cors.hpp"
#include "server/inbound/http1_message.hpp"
#include "server/stats/info.hpp"

namespace korvald {

Endpoint match_route(std::string_view target) {
  // Everything before the first '?', or the whole target when there is none: "/health?x=1" gives
  // Health, while "/health/" gives NotFound.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/v1/chat/completions") return Endpoint::ChatCompletions;
  if (path == "/v1/models") return Endpoint::Models;
  if (path == "/health") return Endpoint::Health;
  if (path == "/stats") return Endpoint::Stats;
  return Endpoint::NotFound;
}

namespace {

Response body_response(unsigned status, std::string_view content_type, std::string body) {
  Response res;
  res.status = status;
  // set drops any Content-Type field already present, so exactly one goes out, with the type given
  // here.
  apply_cors(res);
  res.set("Content-Type", std::string(content_type));
  res.body = std::move(body);
  return res;
}

}  // namespace

Response ok_json_response(std::string body) {
  return body_response(200, "application/json", std::move(body));
}

Response rejection_response(const BodyRejection& rejection) {
  return body_response(rejection.status, kPlainTextContentType, rejection.text);
}

Response error_response(const Error& error) {
  ErrorResponse answer = error.into_response();
  return body_response(answer.status, answer.content_type, std::move(answer.body));
}

// Members are built in declaration order. state comes first, so state->config is ready for the
// others, and the two wire strings come last, after the bodies they are rendered from.
Router::Router(std::shared_ptr<AppState> app_state)
    : state(std::move(app_state)),
      health_body(to_sorted_json(health_document())),
      models_body(to_sorted_json(build_models_list(state->config))),
      access(state->config.server),
      timeouts(ClientTimeouts::from(state->config.server)),
      health_wire_(keep_alive_wire(ok_json_response(health_body))),
      models_wire_(keep_alive_wire(ok_json_response(models_body))) {}

ClientTimeouts ClientTimeouts::from(const ServerConfig& server) {
  // Loading refuses larger values; a configuration built in code is held to the same bound.
  const auto secs = [](std::uint64_t n) {
    // Clamping before the cast keeps a huge configured number from overflowing the seconds count.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(n, kMaxClientTimeoutSecs)));
  };
  return {secs(server.header_timeout_secs), secs(server.body_timeout_secs), secs(server.write_timeout_secs),
          secs(server.keep_alive_timeout_secs)};
}

const std::string* Router::prerendered(Endpoint endpoint) const {
  switch (endpoint) {
    case Endpoint::Health: return &health_wire_;
    case Endpoint::Models: return &models_wire_;
    case Endpoint::Stats:
    case Endpoint::ChatCompletions:
    case Endpoint::NotFound: break;
  }
  return nullptr;
}

Response Router::info_response(Endpoint endpoint) const {
  switch (endpoint) {
    case Endpoint::Health: return ok_json_response(health_body);
    case Endpoint::Models: return ok_json_response(models_body);
    case Endpoint::Stats: return ok_json_response(state->stats_json());
    case Endpoint::ChatCompletions:
    case Endpoint::NotFound: break;
  }
  // ChatCompletions and NotFound end here with a 404 that has an empty body and CORS headers but
  // no Content-Type.
  Response res;
  res.status = 404;
  apply_cors(res);
  return res;
}

}  // namespace korvald

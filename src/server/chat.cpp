// GCC 12 flags null dereferences inside Asio's executors once they are
// inlined here; the pointers involved are never null on these paths.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "server/chat.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log.hpp"
#include "routing.hpp"
#include "server/forward.hpp"

namespace korvald {

namespace {

// First value of a request header, as the server received it.
std::optional<std::string_view> first_value(const http::fields& headers, std::string_view name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->value();
}

}  // namespace

boost::asio::awaitable<Result<Response, Error>> chat_completions_handler(std::shared_ptr<AppState> state,
                                                                         const http::fields& headers,
                                                                         ChatCompletionRequest body) {
  std::optional<std::string> authorization = authorization_value(first_value(headers, "authorization"));
  state->count_request();
  const bool bypass = bypass_flag(first_value(headers, "x-korvald-bypass"));
  const bool stream = body.stream.value_or(false);
  logger(LogTarget::Server)
      ->info("Chat completion request: model={}, messages={}, stream={}, bypass={}", body.model, body.messages.size(),
             stream, bypass);

  if (stream) {
    // Whole answers only for now: a streamed request must not get one.
    co_return Error::upstream("Streaming is not supported yet");
  }
  if (bypass) co_return co_await upstream_passthrough(std::move(state), std::move(body), std::move(authorization));
  co_return co_await route_non_stream(std::move(state), std::move(body), std::move(authorization));
}

}  // namespace korvald

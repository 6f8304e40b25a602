/*
 * Entry point for chat completions: counts and logs the request, then sends it to streaming,
 * bypass passthrough or routed non-stream handling, in that order of precedence.
 */
#include "server/relay/chat.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "routing.hpp"
#include "server/relay/forward.hpp"
#include "server/relay/remote.hpp"
#include "server/relay/stream.hpp"

namespace korvald {

namespace {

// stream is checked first, so a streamed request that also carries the bypass header goes to
// stream_chat_completions.
boost::asio::awaitable<Result<Response, Error>> by_flags(std::shared_ptr<AppState> state, ChatCompletionRequest body,
                                                         std::optional<std::string> authorization, bool stream,
                                                         bool bypass) {
  if (stream) co_return co_await stream_chat_completions(std::move(state), std::move(body), std::move(authorization));
  if (bypass) co_return co_await upstream_passthrough(std::move(state), std::move(body), std::move(authorization));
  co_return co_await route_non_stream(std::move(state), std::move(body), std::move(authorization));
}

}  // namespace

boost::asio::awaitable<Result<Response, Error>> chat_completions_handler(std::shared_ptr<AppState> state,
                                                                         const Request& request,
                                                                         ChatCompletionRequest body) {
  // The session cancels this task when its client leaves; the back-end calls
  // then end with errors as values rather than by throwing.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  std::optional<std::string> authorization = authorization_value(request.header("authorization"));
  state->count_request();
  const bool bypass = bypass_flag(request.header("x-korvald-bypass"));
  const bool stream = body.stream.value_or(false);
  const auto log = logger(LogTarget::Server);
  log->info("Chat completion request: model={}, messages={}, stream={}, bypass={}", log_safe(body.model),
            body.messages.size(), stream, bypass);

  // Copied before body is moved into by_flags, so the departure log line can still name the model.
  const std::string model = body.model;
  auto answer = co_await by_flags(std::move(state), std::move(body), std::move(authorization), stream, bypass);
  // The answer is returned either way; this check only adds a log line when the client has left.
  if (co_await client_gone())
    log->info("Client left before the answer; back-end request ended (model={})", log_safe(model));
  co_return answer;
}

}  // namespace korvald

#include "server/relay/chat.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log.hpp"
#include "routing.hpp"
#include "server/relay/forward.hpp"
#include "server/relay/stream.hpp"

namespace korvald {

boost::asio::awaitable<Result<Response, Error>> chat_completions_handler(std::shared_ptr<AppState> state,
                                                                         const Request& request,
                                                                         ChatCompletionRequest body) {
  std::optional<std::string> authorization = authorization_value(request.header("authorization"));
  state->count_request();
  const bool bypass = bypass_flag(request.header("x-korvald-bypass"));
  const bool stream = body.stream.value_or(false);
  logger(LogTarget::Server)
      ->info("Chat completion request: model={}, messages={}, stream={}, bypass={}", log_safe(body.model),
             body.messages.size(), stream, bypass);

  if (stream) co_return co_await stream_chat_completions(std::move(state), std::move(body), std::move(authorization));
  if (bypass) co_return co_await upstream_passthrough(std::move(state), std::move(body), std::move(authorization));
  co_return co_await route_non_stream(std::move(state), std::move(body), std::move(authorization));
}

}  // namespace korvald

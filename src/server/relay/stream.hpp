#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "server/app_state.hpp"
#include "server/message.hpp"
#include "types.hpp"

namespace korvald {

// A chat request whose body asks for a stream. Decides the route as the
// whole path does (the bypass header plays no part), counts the stream once
// before anything is sent, and completes as soon as the answer's head is
// known: a relayed event stream whose body is pulled through the usage tap
// (any back-end status), a JSON pass-through of a back-end error body, or an
// Upstream error when no back end could be reached. A request routed to the
// local LLM by the fast rule falls back to remote once: when it cannot be
// sent, or when the local server answers 400 about its context.
boost::asio::awaitable<Result<Response, Error>> stream_chat_completions(std::shared_ptr<AppState> state,
                                                                        ChatCompletionRequest request,
                                                                        std::optional<std::string> authorization);

}  // namespace korvald

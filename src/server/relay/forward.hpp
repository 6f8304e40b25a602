#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "server/app_state.hpp"
#include "server/message.hpp"
#include "server/outbound/client.hpp"
#include "types.hpp"

namespace korvald {

// Whole (non-streamed) chat answers. Each operation makes one back-end
// request through the shared client and relays the answer: the back end's
// status, "content-type: application/json" and its body bytes unchanged.
// Every failure to reach a back end or to read its answer is an Upstream
// error; an answer of any status is relayed, never turned into an error.

// One request to the local LLM (llm.endpoint), no credentials, no user agent.
// Counted by record_llm under llm.model when the answer is JSON.
boost::asio::awaitable<Result<Response, Error>> local_llm_passthrough(std::shared_ptr<AppState> state,
                                                                      ChatCompletionRequest request);

// The remote route and the fallback of the fast local route. Adds the
// upstream's rate-limit headers and "x-korvald-request-id".
boost::asio::awaitable<Result<Response, Error>> non_stream_chat_completions(
    std::shared_ptr<AppState> state, ChatCompletionRequest request, std::optional<std::string> authorization);

// Bypass requests: straight to the upstream, counted as bypass (also when the
// answer is not JSON), no log line, no request id.
boost::asio::awaitable<Result<Response, Error>> upstream_passthrough(std::shared_ptr<AppState> state,
                                                                     ChatCompletionRequest request,
                                                                     std::optional<std::string> authorization);

// A request that is neither streamed nor bypassed: decide the route, try the
// local LLM where the route says so, and fall back to remote once when a fast
// local attempt cannot be sent or read.
boost::asio::awaitable<Result<Response, Error>> route_non_stream(std::shared_ptr<AppState> state,
                                                                 ChatCompletionRequest request,
                                                                 std::optional<std::string> authorization);

}  // namespace korvald

#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "server/app_state.hpp"
#include "server/message.hpp"
#include "types.hpp"

namespace korvald {

// /v1/chat/completions for a body that was read as a chat request. Counts the
// request, logs it and hands it to the forwarding path its stream flag and
// the "x-korvald-bypass" header pick. The session renders an Error through
// into_response and adds the CORS headers to whatever comes back.
boost::asio::awaitable<Result<Response, Error>> chat_completions_handler(std::shared_ptr<AppState> state,
                                                                         const Request& request,
                                                                         ChatCompletionRequest body);

}  // namespace korvald

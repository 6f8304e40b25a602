#include "server/chat.hpp"

namespace korvald {

boost::asio::awaitable<Result<Response, Error>> chat_completions_handler(std::shared_ptr<AppState> state,
                                                                         const http::fields& /*headers*/,
                                                                         boost::json::value /*body*/) {
  state->count_request();
  co_return Error::text(Error::Kind::Routing, "chat completions are not available yet");
}

}  // namespace korvald

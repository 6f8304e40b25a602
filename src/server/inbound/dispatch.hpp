#pragma once

// What every session does with a request, whatever its wire: decide what the
// head asks for, refuse what must not reach a handler, and run the chat
// handler on a body read in full. The sessions only read, write and cancel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/inbound/body.hpp"
#include "server/inbound/router.hpp"
#include "server/message.hpp"

namespace korvald {

// What a session knows of a request head that passed screen_request.
struct HeadFacts {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> content_type;
  std::optional<std::uint64_t> content_length;
};

enum class Step {
  Preflight,  // OPTIONS: preflight_response, whatever the path
  Info,       // a route that reads nothing: Router::info_response(endpoint)
  Refuse,     // `refusal`, before the body is read
  ReadChat,   // read the body (at most kJsonBodyLimit bytes), then answer_chat
};

struct Admission {
  Step step = Step::Info;
  Endpoint endpoint = Endpoint::NotFound;
  BodyRejection refusal;
};

Admission admit(const HeadFacts& head);

// Turns the body into a chat request and runs the handler on it. Refusals
// and handler errors become answers; CORS headers are in place. Cancelling
// the task ends the handler's back-end request.
boost::asio::awaitable<Response> answer_chat(const Router& router, Request request, std::string body);

}  // namespace korvald

/*
 * Decides what a request head leads to and answers the chat route. admit checks the head before
 * any body is read, so refusals cost no body bytes. answer_chat turns a body read in full into a
 * handler answer carrying CORS headers.
 */
#include "server/inbound/dispatch.hpp"

#include <utility>

#include "server/inbound/cors.hpp"
#include "server/relay/chat.hpp"

namespace korvald {

Admission admit(const HeadFacts& head) {
  Admission out;
  if (head.method == "OPTIONS") {
    out.step = Step::Preflight;
    return out;
  }
  // Only the chat route goes on to the body checks; every other path returns with the default
  // Step::Info and no refusal.
  out.endpoint = match_route(head.target);
  if (out.endpoint != Endpoint::ChatCompletions) return out;
  if (!head.content_type || !is_json_content_type(*head.content_type)) {
    out.step = Step::Refuse;
    out.refusal = unsupported_media_type();
    return out;
  }
  // A missing length passes here, because the session still caps the body it reads at
  // kJsonBodyLimit.
  if (head.content_length && *head.content_length > kJsonBodyLimit) {
    out.step = Step::Refuse;
    out.refusal = length_limit_exceeded();
    return out;
  }
  out.step = Step::ReadChat;
  return out;
}

boost::asio::awaitable<Response> answer_chat(const Router& router, Request request, std::string body) {
  auto chat = parse_chat_body(body);
  if (!chat) co_return rejection_response(chat.error());
  // The text is not needed once the records hold it.
  std::string().swap(body);
  auto answer = co_await chat_completions_handler(router.state, request, std::move(*chat));
  Response res = answer ? std::move(*answer) : error_response(answer.error());
  apply_cors(res);
  co_return res;
}

}  // namespace korvald

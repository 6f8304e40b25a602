/*
 * Turns a raw request body into a chat request, or into a plain-text refusal that carries an HTTP
 * status. is_json_content_type judges only the media type before any parameters. The three
 * builders fix the 415, 413 and 400 texts. parse_chat_body maps a parser failure to 400 for bad
 * syntax, or 422 for JSON of the wrong shape.
 */
#include "server/inbound/body.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/text.hpp"

namespace korvald {

namespace {

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // The request parser refuses CR and LF inside a field value, so only the
  // spaces and tabs of the shared blank set can occur here.
  const std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application") || subtype.empty()) return false;
  // The size check refuses a bare "+json" subtype: "vnd.x+json" (10 bytes) passes, while "+json"
  // (5 bytes) does not.
  return iequals(subtype, "json") || (subtype.size() > 5 && iends_with(subtype, "+json"));
}

void throw_exception_from_error(const BodyRejection& e, const boost::source_location&) {
  // Only the text survives; the status and the source location are dropped.
  throw std::runtime_error(e.text);
}

BodyRejection unsupported_media_type() {
  return {415, "Expected request with `Content-Type: application/json`"};
}

BodyRejection length_limit_exceeded() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

BodyRejection buffer_failure(std::string_view cause) {
  return {400, fmt::format("Failed to buffer the request body: {}", cause)};
}

Result<ChatCompletionRequest, BodyRejection> parse_chat_body(std::string_view body) {
  auto request = parse_chat_request(body);
  if (request) return std::move(*request);
  const ChatParseError& error = request.error();
  if (error.kind == ChatParseError::Kind::Syntax) {
    return BodyRejection{400, fmt::format("Failed to parse the request body as JSON: {}", error.message)};
  }
  // Every error kind other than Syntax lands here as 422, described by the error itself.
  return BodyRejection{422, fmt::format("Failed to deserialize the JSON body into the target type: {}", error.describe())};
}

}  // namespace korvald

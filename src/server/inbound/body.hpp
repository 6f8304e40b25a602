#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "types.hpp"

namespace korvald {

// Largest accepted JSON request body in bytes.
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// A plain-text refusal of a request body, answered before any handler runs.
struct BodyRejection {
  unsigned status = 400;
  std::string text;
  bool operator==(const BodyRejection&) const = default;
};

[[noreturn]] void throw_exception_from_error(const BodyRejection& e, const boost::source_location& loc);

inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// application/json, application/<anything>+json, with optional parameters.
bool is_json_content_type(std::string_view content_type);

BodyRejection unsupported_media_type();
BodyRejection length_limit_exceeded();
BodyRejection buffer_failure(std::string_view cause);

// Reads a whole chat request: text that is not JSON is refused with 400 and
// the line and column of the fault, JSON of the wrong shape with 422 and the
// path of the offending element.
Result<ChatCompletionRequest, BodyRejection> parse_chat_body(std::string_view body);

}  // namespace korvald

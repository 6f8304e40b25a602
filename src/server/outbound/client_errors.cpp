/*
 * Builds the ClientError values the engines share. Each sets only kind and text, leaving causes
 * empty and code at 0.
 */
#include "server/outbound/client_errors.hpp"

#include <utility>

#include <fmt/format.h>

namespace korvald::detail {

ClientError other_error(std::string text) {
  ClientError e;
  e.kind = ClientError::Kind::Other;
  e.text = std::move(text);
  return e;
}

ClientError abandoned_error() { return other_error("the response body was abandoned"); }

ClientError cancelled_error() {
  ClientError e;
  e.kind = ClientError::Kind::Cancelled;
  e.text = "the request was cancelled";
  return e;
}

ClientError too_large_error(std::size_t limit) {
  ClientError e;
  e.kind = ClientError::Kind::TooLarge;
  // The limit goes into the text as a byte count, 67108864 for the default kMaxWholeBody.
  e.text = fmt::format("the response body is larger than {} bytes", limit);
  return e;
}

}  // namespace korvald::detail

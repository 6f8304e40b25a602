/*
 * Implements the simple parts of the client interface: the JSON POST builder, the readable forms
 * of a ClientError, the saturating total-timeout setting, and ResponseBody's forwarding to its
 * engine source. A body with no source reads as empty.
 */
#include "server/outbound/client.hpp"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>


namespace korvald {

namespace {

// Only '"' and '\\' are backslash-escaped, so a"b becomes "a\"b".
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

ClientRequest ClientRequest::post_json(std::string url, std::string body) {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

std::string_view kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::Connect:
      return "Connect";
    case ClientError::Kind::Timeout:
      return "Timeout";
    case ClientError::Kind::Body:
      return "Body";
    case ClientError::Kind::Decode:
      return "Decode";
    case ClientError::Kind::TooLarge:
      return "TooLarge";
    case ClientError::Kind::Cancelled:
      return "Cancelled";
    case ClientError::Kind::Other:
      break;
  }
  return "Other";
}

std::string ClientError::debug() const {
  // The doubled braces are fmt's escape for literal braces; text and each cause are quoted through
  // append_quoted.
  std::string out = fmt::format("ClientError {{ kind: {}, code: {}, text: ", kind_name(kind), code);
  append_quoted(out, text);
  out += ", causes: [";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, causes[i]);
  }
  out += "] }";
  return out;
}

std::string error_chain(const ClientError& e) {
  std::string out = e.text;
  for (const std::string& cause : e.causes) {
    out += " → ";
    out += cause;
  }
  return out;
}

void throw_exception_from_error(const ClientError& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

HttpClientSettings HttpClientSettings::with_total_timeout_secs(std::uint64_t secs) {
  HttpClientSettings s;
  // The cap keeps the value within range once it is converted to milliseconds: max/1000 seconds
  // times 1000 cannot pass the millisecond maximum, and any larger input clamps to it.
  constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  s.total_timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, max_secs)));
  return s;
}

boost::asio::awaitable<ResponseBody::Chunk> ResponseBody::next() {
  // An empty body ends at once, so the first pull and every later one yield std::nullopt.
  if (!source_) co_return Chunk(std::optional<std::string>());
  co_return co_await source_->next();
}

boost::asio::awaitable<Result<std::string, ClientError>> ResponseBody::read_all() {
  // An empty body reads as an empty string, with no error.
  if (!source_) co_return std::string();
  co_return co_await source_->read_all();
}

}  // namespace korvald

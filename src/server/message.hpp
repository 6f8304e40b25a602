#pragma once

// What handlers take and give back, free of any HTTP library: an HTTP/1.1
// or HTTP/2 session converts these to and from its own wire types, so the
// same handler serves both.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>

#include "base/headers.hpp"
#include "base/result.hpp"

namespace korvald {

// Why a pulled body broke off. The source has already logged and counted
// it; the session only has to end the response so the client sees a break.
struct BodyFailure {
  std::string text;
};

[[noreturn]] void throw_exception_from_error(const BodyFailure& e, const boost::source_location& loc);

// A response body produced piece by piece while the session writes it. The
// session pulls one piece at a time and writes it before pulling the next,
// so a slow client slows the producer instead of filling memory. Dropping
// the source before the end abandons whatever feeds it.
class ChunkSource {
 public:
  // Bytes to write, std::nullopt at a normal end, or the failure.
  using Pull = Result<std::optional<std::string>, BodyFailure>;

  virtual ~ChunkSource() = default;
  virtual boost::asio::awaitable<Pull> next() = 0;
  // The client went away: stop producing. A pending or later next()
  // completes soon, with a failure that nobody is told about.
  virtual void cancel() = 0;
};

// A request as the handlers see it; the body has been read separately.
struct Request {
  std::string method;
  std::string target;
  HeaderList headers;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response {
  unsigned status = 200;
  HeaderList headers;
  // The whole body, unless `stream` is set.
  std::string body;
  std::unique_ptr<ChunkSource> stream;

  // Replaces every field of that name (compared ASCII-case-insensitively).
  // Names are written as given, so the casing here is the casing on the wire.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

Response json_response(unsigned status, std::string body);

}  // namespace korvald

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/assert/source_location.hpp>

#include "config/result.hpp"

namespace korvald {

// Header fields in wire order; a repeated header appears once per value.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, the name compared ASCII-case-insensitively.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

struct ClientRequest {
  std::string method = "POST";
  std::string url;
  HeaderList headers;
  std::string body;

  // A POST carrying JSON, with "content-type" set to "application/json".
  static ClientRequest post_json(std::string url, std::string body);
};

// A failed send or a failed body, as a value. `text` is the client's own text
// for the failure; `causes` are the underlying reasons, outermost first.
struct ClientError {
  enum class Kind { Connect, Timeout, Body, Decode, Other };

  Kind kind = Kind::Other;
  std::string text;
  std::vector<std::string> causes;
  int curl_code = 0;

  bool is_connect() const { return kind == Kind::Connect; }
  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_body() const { return kind == Kind::Body; }
  bool is_decode() const { return kind == Kind::Decode; }

  // ClientError { kind: Connect, curl_code: 7, text: "...", causes: ["...", "..."] }
  std::string debug() const;
};

std::string_view kind_name(ClientError::Kind kind);

// The error's text, then " → " and each cause in turn, for log lines.
std::string error_chain(const ClientError& e);

[[noreturn]] void throw_exception_from_error(const ClientError& e, const boost::source_location& loc);

namespace detail {
class CurlEngine;
struct Transfer;
}  // namespace detail

// The body of a response, pulled chunk by chunk. While the consumer is
// behind, the transfer is paused once a small buffer is full. Destroying the
// handle before the end aborts the transfer (its connection is not reused).
// Safe to use from any thread, but one pull at a time.
class ResponseBody {
 public:
  using Chunk = Result<std::optional<std::string>, ClientError>;

  ResponseBody() = default;  // an empty body
  ~ResponseBody();
  ResponseBody(ResponseBody&& other) noexcept = default;
  ResponseBody& operator=(ResponseBody&& other) noexcept;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;

  // The next bytes received, std::nullopt at the end of the body, or the
  // error that ended it. After the end, every call repeats the outcome.
  boost::asio::awaitable<Chunk> next();

  // The rest of the body in one string (still bounded by the total timeout).
  boost::asio::awaitable<Result<std::string, ClientError>> read_all();

 private:
  friend class detail::CurlEngine;
  ResponseBody(std::shared_ptr<detail::CurlEngine> engine, std::shared_ptr<detail::Transfer> transfer);
  void abandon();

  std::shared_ptr<detail::CurlEngine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
};

// A response head, delivered as soon as the headers are complete.
struct ClientResponse {
  unsigned status = 0;
  std::string reason;  // from the status line; empty when the peer sent none (HTTP/2)
  HeaderList headers;
  ResponseBody body;
};

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // From the start of a request until its body has been read. Zero means
  // every request times out at once, as the limit says.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
  std::chrono::seconds pool_idle_timeout{30};
  std::chrono::seconds tcp_keepalive{15};
  // Bytes held for a consumer that is behind before the transfer pauses.
  std::size_t body_buffer_limit = 64 * 1024;

  // Defaults with the total timeout given in whole seconds (saturating).
  static HttpClientSettings with_total_timeout_secs(std::uint64_t secs);
};

// The one outgoing HTTP client. Copies share the same connection pool and
// transfers; every copy and every live body keeps the pool alive. All of it
// must be gone before the io_context is destroyed.
//
// Proxies come from the environment as it was when the client was created:
// http_proxy, https_proxy, all_proxy and no_proxy, each in lower or upper
// case, lower case first.
class HttpClient {
 public:
  // One connection pool per event loop. A request is carried out on the pool
  // of the loop it is sent from (the first pool when it runs elsewhere), so
  // an exchange with a back end never hops between threads.
  static Result<HttpClient, ClientError> create(std::span<boost::asio::io_context* const> loops,
                                                HttpClientSettings settings = {});
  static Result<HttpClient, ClientError> create(boost::asio::io_context& io, HttpClientSettings settings = {});

  // Completes with the response head (whatever its status) or with the error
  // that prevented it. Never throws.
  boost::asio::awaitable<Result<ClientResponse, ClientError>> send(ClientRequest request) const;

  const HttpClientSettings& settings() const;

 private:
  using Engines = std::vector<std::shared_ptr<detail::CurlEngine>>;
  explicit HttpClient(std::shared_ptr<const Engines> engines) : engines_(std::move(engines)) {}
  std::shared_ptr<const Engines> engines_;
};

}  // namespace korvald

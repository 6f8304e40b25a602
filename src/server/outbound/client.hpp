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
#include <boost/assert/source_location.hpp>

#include "base/headers.hpp"
#include "base/result.hpp"

// The outgoing HTTP client as the relay sees it: a request value in, a
// response head out, the body pulled after it. No engine shows through, so
// another engine can sit behind the same interface.

namespace korvald {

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
  // TooLarge: a whole-body read passed HttpClientSettings::max_whole_body.
  // Cancelled: the caller's wait was cancelled, or had been before it began.
  enum class Kind { Connect, Timeout, Body, Decode, TooLarge, Cancelled, Other };

  Kind kind = Kind::Other;
  std::string text;
  std::vector<std::string> causes;
  // The engine's own error number, for diagnostics only; 0 when it has none.
  int code = 0;

  bool is_connect() const { return kind == Kind::Connect; }
  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_body() const { return kind == Kind::Body; }
  bool is_decode() const { return kind == Kind::Decode; }
  bool is_too_large() const { return kind == Kind::TooLarge; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }

  // ClientError { kind: Connect, code: 7, text: "...", causes: ["...", "..."] }
  std::string debug() const;
};

std::string_view kind_name(ClientError::Kind kind);

// The error's text, then " → " and each cause in turn, for log lines.
std::string error_chain(const ClientError& e);

[[noreturn]] void throw_exception_from_error(const ClientError& e, const boost::source_location& loc);

// The body of a response, pulled chunk by chunk. While the consumer is
// behind, the engine stops reading once a small buffer is full. Destroying
// the body before the end abandons the transfer (its connection is not
// reused). One pull at a time.
//
// Like send, next and read_all honour Asio cancellation of the awaiting
// coroutine: a cancelled read, or one begun after the coroutine was
// cancelled, abandons the transfer and completes with a Cancelled error.
class ResponseBody {
 public:
  using Chunk = Result<std::optional<std::string>, ClientError>;

  // What an engine puts behind a body; its destructor abandons the transfer.
  class Source {
   public:
    virtual ~Source() = default;
    virtual boost::asio::awaitable<Chunk> next() = 0;
    virtual boost::asio::awaitable<Result<std::string, ClientError>> read_all() = 0;
    virtual void cancel() = 0;
  };

  ResponseBody() = default;  // an empty body
  explicit ResponseBody(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // The next bytes received, std::nullopt at the end of the body, or the
  // error that ended it. After the end, every call repeats the outcome.
  boost::asio::awaitable<Chunk> next();

  // The rest of the body in one string (still bounded by the total timeout).
  // A body larger than the client's max_whole_body fails with TooLarge as
  // soon as that is known; the transfer ends and its connection is dropped.
  boost::asio::awaitable<Result<std::string, ClientError>> read_all();

  // Abandons the transfer now, from any code running on the body's loop: a
  // pending read completes with an error, and the connection is not reused.
  void cancel() {
    if (source_) source_->cancel();
  }

 private:
  std::unique_ptr<Source> source_;
};

// A response head, delivered as soon as the headers are complete.
struct ClientResponse {
  unsigned status = 0;
  std::string reason;  // from the status line; empty when the peer sent none (HTTP/2)
  HeaderList headers;
  ResponseBody body;
};

// The default bound of a whole-body read.
inline constexpr std::size_t kMaxWholeBody = 64 * 1024 * 1024;

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // From the start of a request until its body has been read. Zero means
  // every request times out at once, as the limit says.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
  std::chrono::seconds pool_idle_timeout{30};
  std::chrono::seconds tcp_keepalive{15};
  // Bytes held for a consumer that is behind before the transfer pauses.
  std::size_t body_buffer_limit = 64 * 1024;
  // The largest body read_all gathers; a larger one is a TooLarge error.
  std::size_t max_whole_body = kMaxWholeBody;
  // Certificate authorities trusted on top of the system's roots for https
  // back ends: PEM text, or the path of a PEM file; empty for none.
  std::string extra_ca_certificates;

  // Defaults with the total timeout given in whole seconds (saturating).
  static HttpClientSettings with_total_timeout_secs(std::uint64_t secs);
};

// The one outgoing HTTP client: a handle on a shared engine. Copies share
// the engine's connection pools; every copy and every live body keeps them
// alive. Engines are made by their own factories (outbound/native/,
// outbound/curl/); make_http_client (http_client.hpp) puts them together.
class HttpClient {
 public:
  class Engine {
   public:
    virtual ~Engine() = default;
    // Completes with the response head (whatever its status) or with the
    // error that prevented it. Never throws. A cancelled wait (Asio
    // cancellation of the awaiting coroutine) abandons the request and
    // completes with a Cancelled error; so does a send begun after the
    // coroutine was cancelled, without contacting anyone.
    virtual boost::asio::awaitable<Result<ClientResponse, ClientError>> send(ClientRequest request) const = 0;
    virtual const HttpClientSettings& settings() const = 0;
  };

  explicit HttpClient(std::shared_ptr<const Engine> engine) : engine_(std::move(engine)) {}

  boost::asio::awaitable<Result<ClientResponse, ClientError>> send(ClientRequest request) const {
    return engine_->send(std::move(request));
  }
  const HttpClientSettings& settings() const { return engine_->settings(); }

 private:
  std::shared_ptr<const Engine> engine_;
};

}  // namespace korvald

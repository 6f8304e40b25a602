#pragma once

// libcurl's multi interface driven by an Asio io_context. Every curl call and
// every field of a transfer is touched on the engine's strand only.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "server/outbound/client.hpp"
#include "server/outbound/client_errors.hpp"
#include "server/outbound/proxy.hpp"

namespace korvald::detail {

class CurlEngine;
struct Transfer;

using HeadResult = Result<ClientResponse, ClientError>;
using HeadHandler = boost::asio::any_completion_handler<void(HeadResult)>;
using ChunkHandler = boost::asio::any_completion_handler<void(ResponseBody::Chunk)>;
using WholeBody = Result<std::string, ClientError>;
using WholeHandler = boost::asio::any_completion_handler<void(WholeBody)>;

struct Transfer : std::enable_shared_from_this<Transfer> {
  enum class State { Active, Finished, Failed, Abandoned };

  explicit Transfer(ClientRequest r) : request(std::move(r)) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CurlEngine* engine = nullptr;
  CURL* easy = nullptr;
  ClientRequest request;
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  std::optional<HeadHandler> head_waiter;
  bool head_delivered = false;
  std::string reason;
  HeaderList headers;
  // The head so far announced this length.
  std::optional<std::string> content_length;
  // Why the head is refused; set inside a header callback, which then ends
  // the transfer.
  std::optional<std::string> head_refusal;

  std::string buffer;
  bool paused = false;
  std::optional<ChunkHandler> chunk_waiter;
  // A reader that wants the whole body: bytes gather without pausing and it
  // is woken once, at the end.
  std::optional<WholeHandler> whole_waiter;
  // The whole body passed the limit; curl is told to stop inside its write
  // callback, and the failure is named when it reports the transfer done.
  bool too_large = false;

  State state = State::Active;
  std::optional<ClientError> failure;
  // curl does not time out a paused transfer, so the total limit is also
  // kept here, from the first pause on.
  std::chrono::steady_clock::time_point started;
  std::optional<boost::asio::steady_timer> deadline;
};

class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  static constexpr long kMaxIdleConnections = 1024;
  static constexpr std::size_t kSpareHandles = 32;

  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  CurlEngine(boost::asio::io_context& io, HttpClientSettings settings, ProxyEnvironment proxies);
  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  // Creates the multi handle; the engine is unusable when this fails.
  Result<void, ClientError> init();

  const Strand& strand() const { return strand_; }
  boost::asio::io_context& io() const { return io_; }
  const HttpClientSettings& settings() const { return settings_; }

  // On the strand only.
  void start(const std::shared_ptr<Transfer>& t, HeadHandler handler);
  void pull(const std::shared_ptr<Transfer>& t, ChunkHandler handler);
  void collect(const std::shared_ptr<Transfer>& t, WholeHandler handler);
  void abandon(const std::shared_ptr<Transfer>& t);
  // The caller's wait was cancelled: ends a running transfer, and completes
  // whatever waits on it, with a Cancelled error.
  void cancel(const std::shared_ptr<Transfer>& t);

 private:
  struct Socket {
    explicit Socket(boost::asio::io_context& io) : descriptor(io) {}
    boost::asio::posix::stream_descriptor descriptor;
    std::uint64_t generation = 0;
    bool owned = false;  // opened by us, closed through on_close_socket
    int interest = 0;    // CURL_CSELECT_IN / CURL_CSELECT_OUT bits
    bool reading = false;
    bool writing = false;
  };

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* clientp, curl_socket_t fd);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp);

  Result<void, ClientError> configure(Transfer& t);
  Socket* adopt(curl_socket_t fd, bool owned);
  void forget(curl_socket_t fd);
  void watch(curl_socket_t fd, int what);
  void arm(curl_socket_t fd, Socket& s);
  void on_ready(curl_socket_t fd, std::uint64_t generation, int direction, boost::system::error_code ec);
  void on_timeout();
  void socket_action(curl_socket_t fd, int events);
  void drain_messages();
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
  void arm_deadline(Transfer& t);
  void expire(const std::shared_ptr<Transfer>& t);
  // Ends a running transfer with `error`, outside any curl callback.
  void end_with(const std::shared_ptr<Transfer>& t, ClientError error);
  bool over_whole_limit(const Transfer& t) const;
  void header_line(Transfer& t, std::string_view line);
  void deliver_head(Transfer& t);
  std::size_t body_bytes(Transfer& t, const char* data, std::size_t n);
  void detach(Transfer& t);
  void resume(Transfer& t);
  void recycle(CURL* easy);
  void wake_readers(Transfer& t);

  boost::asio::io_context& io_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  HttpClientSettings settings_;
  ProxyEnvironment proxies_;
  CURLM* multi_ = nullptr;
  std::uint64_t next_generation_ = 1;
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<CURL*> spare_;
};

// The body handle of a transfer whose head has arrived.
ResponseBody make_body(std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> transfer);

// The error of a finished transfer; `after_head` tells a failed body from a
// failed send.
ClientError classify(CURLcode code, bool after_head, std::string_view detail, long os_errno);

}  // namespace korvald::detail

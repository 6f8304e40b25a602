#pragma once

// A programmable chat back end for tests: an HTTP/1.1 server on 127.0.0.1 with
// an ephemeral port, served by its own thread. It records every request and
// answers each with the next queued response (else the handler's, else an
// empty JSON object). It can also stand in for an HTTP proxy: requests then
// arrive with an absolute-form target, or as CONNECT.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvald::test {

// Opens `acceptor` listening on a free port of 127.0.0.1; returns the port.
std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor);

struct MockPart {
  std::string data;
  std::chrono::milliseconds delay{0};  // waited before this part is sent
};

struct MockResponse {
  unsigned status = 200;
  std::string reason;  // empty: the usual phrase for the status
  // Written as "name: value" with their bytes unchecked, so a test can send
  // what a well-behaved server never would. Repeated names allowed.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with a content-length when `parts` is empty.
  std::string body;
  // When non-empty: a chunked body, one chunk per part, each flushed.
  std::vector<MockPart> parts;
  // Before the status line; a peer that hangs up meanwhile ends the connection.
  std::chrono::milliseconds delay{0};
  // Break the connection inside the body: after half of `body` (its full
  // length announced), or after all `parts` without the final chunk.
  bool close_mid_body = false;
  bool keep_alive = true;
  // End the connection after the answer without announcing it, as a server
  // does when an idle kept-alive connection times out on its side.
  bool close_silently = false;
  // When set: these bytes instead of an answer, then the connection ends.
  std::optional<std::string> raw;

  static MockResponse json(unsigned status, std::string body);
  static MockResponse event_stream(std::vector<MockPart> parts);
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t connection_id = 0;  // 1 for the first accepted connection, and so on
  std::uint16_t peer_port = 0;

  // First value of a header, name compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

class MockBackend {
 public:
  using Handler = std::function<MockResponse(const RecordedRequest&)>;

  MockBackend();
  ~MockBackend();
  MockBackend(const MockBackend&) = delete;
  MockBackend& operator=(const MockBackend&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/v1/chat/completions") const;

  void enqueue(MockResponse response);
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // True once at least `n` requests were recorded, false after `timeout`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  std::uint64_t connections_accepted() const;
  // Connections accepted and not yet ended, from the server's side.
  std::size_t open_connections() const;
  // True once at most `n` connections are open, false after `timeout`.
  bool wait_for_open_connections_at_most(std::size_t n, std::chrono::milliseconds timeout) const;
  // Whether the connection with this id (RecordedRequest::connection_id) is
  // still open on the server's side.
  bool connection_open(std::uint64_t connection_id) const;
  // True once that connection has ended, false after `timeout`.
  bool wait_for_connection_closed(std::uint64_t connection_id, std::chrono::milliseconds timeout) const;

  // A loopback port that was bound a moment ago and then closed, so that a
  // connection to it is refused.
  static std::uint16_t refused_port();

 private:
  struct Session;
  void accept_loop();
  MockResponse pick(const RecordedRequest& request);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<MockResponse> queue_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::uint64_t accepted_ = 0;
  std::size_t open_ = 0;
  std::set<std::uint64_t> open_ids_;
  std::vector<std::weak_ptr<Session>> sessions_;
};

}  // namespace korvald::test

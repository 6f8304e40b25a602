/*
 * Runs a scripted HTTP/1.1 back end on a loopback port, served by one thread running io_. Each
 * accepted connection gets a Session and a coroutine that reads requests, records them, picks a
 * response and writes it. Responses come from the queue first, then the handler, then a default
 * empty JSON 200. Writing honours delays, raw bytes, chunked parts and mid-body closes. Counters,
 * open connection ids and the request log are shared with test threads under mutex_, and changed_
 * wakes the wait methods after each change.
 */
#include "support/mock_backend.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace korvald::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Folds case for ASCII letters only.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

MockResponse MockResponse::json(unsigned status, std::string body) {
  MockResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

MockResponse MockResponse::event_stream(std::vector<MockPart> parts) {
  MockResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.parts = std::move(parts);
  return r;
}

// Returns the first matching field, ignoring case.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Shared by its coroutine; sessions_ holds only weak references, so the destructor can reach only
// sessions still alive.
struct MockBackend::Session {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::uint64_t id = 0;
  std::uint16_t peer_port = 0;
};

namespace {

// Waits before an answer or between the parts of a body, but stops at once
// when the peer closes its end: a relay that abandons a transfer shows here as
// an early hang-up. False when the peer went away.
asio::awaitable<bool> pause_unless_closed(tcp::socket& socket, std::chrono::milliseconds d) {
  // A zero or negative delay returns at once without probing the socket.
  if (d.count() <= 0) co_return true;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  for (;;) {
    // The || operator finishes when either wait ends and cancels the other.
    auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) co_return true;
    char probe = 0;
    // Peeks one byte without removing it, so a following request still reaches the parser.
    const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    // 0 means an orderly close and a real error means the peer is gone. EAGAIN means the readiness
    // was spurious, and the loop waits again; the timer keeps its expiry, so the deadline stays
    // the same.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return false;
    if (n > 0) {
      // Bytes of a next request: nothing more to learn, just wait.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return true;
    }
  }
}

// An empty reason gets the standard phrase for the status. With no parts the body is framed by
// Content-Length; otherwise it is chunked. Caller headers are written as given, alongside these.
std::string head_of(const MockResponse& r) {
  std::string reason = r.reason;
  if (reason.empty()) reason = std::string(beast::http::obsolete_reason(beast::http::int_to_status(r.status)));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason);
  for (const auto& [n, v] : r.headers) out += fmt::format("{}: {}\r\n", n, v);
  if (r.parts.empty())
    out += fmt::format("Content-Length: {}\r\n", r.body.size());
  else
    out += "Transfer-Encoding: chunked\r\n";
  if (!r.keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Returns false when the connection must end after this response.
asio::awaitable<bool> write_response(tcp::socket& socket, const MockResponse& r) {
  if (!co_await pause_unless_closed(socket, r.delay)) co_return false;
  // Raw bytes go out unchanged, and the connection always ends after them.
  if (r.raw) {
    co_await asio::async_write(socket, asio::buffer(*r.raw), asio::use_awaitable);
    co_return false;
  }
  if (r.parts.empty()) {
    std::string wire = head_of(r);
    // A mid-body close sends half the body: for a 10-byte body, the head says 10 but only 5 bytes
    // follow, and the connection then ends.
    wire += r.close_mid_body ? r.body.substr(0, r.body.size() / 2) : r.body;
    co_await asio::async_write(socket, asio::buffer(wire), asio::use_awaitable);
  } else {
    co_await asio::async_write(socket, asio::buffer(head_of(r)), asio::use_awaitable);
    for (const auto& part : r.parts) {
      if (!co_await pause_unless_closed(socket, part.delay)) co_return false;
      if (part.data.empty()) continue;  // an empty chunk would end the body
      // The chunk size is written in hex: a 26-byte part goes out as "1a\r\n", the data, then
      // "\r\n".
      std::string chunk = fmt::format("{:x}\r\n{}\r\n", part.data.size(), part.data);
      co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
    }
    // Leaving out the terminating chunk makes the body end early when the connection closes.
    if (!r.close_mid_body) co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), asio::use_awaitable);
  }
  // close_silently writes the whole response but still ends the connection.
  co_return r.keep_alive && !r.close_mid_body && !r.close_silently;
}

}  // namespace

// Binding to port 0 picks a free port, which is returned for url().
std::uint16_t listen_on_loopback(tcp::acceptor& acceptor) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

MockBackend::MockBackend() : acceptor_(io_) {
  port_ = listen_on_loopback(acceptor_);
  // The first accept is queued before the thread starts, and the pending accept keeps io_.run busy
  // until stop.
  accept_loop();
  thread_ = std::thread([this] { io_.run(); });
}

MockBackend::~MockBackend() {
  // Posted so that the acceptor and sockets are touched only on the io thread; join waits for stop
  // to take effect.
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::lock_guard lock(mutex_);
    for (auto& w : sessions_)
      if (auto s = w.lock()) s->socket.close(ec);
    io_.stop();
  });
  thread_.join();
}

void MockBackend::accept_loop() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // Each handler re-arms accept_loop at its end, so an error such as the closed acceptor ends
    // the chain.
    if (ec) return;  // closed at shutdown
    auto session = std::make_shared<Session>(std::move(socket));
    boost::system::error_code ignored;
    session->socket.set_option(tcp::no_delay(true), ignored);
    auto peer = session->socket.remote_endpoint(ignored);
    session->peer_port = peer.port();
    {
      std::lock_guard lock(mutex_);
      // Ids start at 1 in accept order, so accepted_ is always the highest id given.
      session->id = ++accepted_;
      ++open_;
      open_ids_.insert(session->id);
      sessions_.push_back(session);
    }
    changed_.notify_all();

    asio::co_spawn(io_, [this, session]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      try {
        for (;;) {
          // A fresh parser is made for each request, but buffer persists across the loop, so bytes
          // of a following request read early carry over.
          beast::http::request_parser<beast::http::string_body> parser;
          parser.body_limit(64U * 1024U * 1024U);
          co_await beast::http::async_read(session->socket, buffer, parser, asio::use_awaitable);
          auto& req = parser.get();
          RecordedRequest rec;
          rec.method = std::string(req.method_string());
          rec.target = std::string(req.target());
          for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
          rec.body = req.body();
          rec.connection_id = session->id;
          rec.peer_port = session->peer_port;
          const bool client_keeps = req.keep_alive();
          // The request is recorded before its response is written, so wait_for_requests can
          // return while a delayed response is still pending.
          MockResponse response = pick(rec);
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(rec));
          }
          changed_.notify_all();
          const bool keep = co_await write_response(session->socket, response);
          // The connection ends if either the response asks for it or the client did not ask for
          // keep-alive.
          if (!keep || !client_keeps) break;
        }
      } catch (const std::exception&) {
        // The peer went away or the request was malformed: end this connection.
      }
      boost::system::error_code close_ec;
      session->socket.shutdown(tcp::socket::shutdown_both, close_ec);
      session->socket.close(close_ec);
      {
        std::lock_guard lock(mutex_);
        // The counters change only after the socket is closed, so a caller woken by changed_ sees
        // a closed socket.
        --open_;
        open_ids_.erase(session->id);
      }
      changed_.notify_all();
    }, asio::detached);
    accept_loop();
  });
}

MockResponse MockBackend::pick(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Queued responses are used once each, in FIFO order.
    if (!queue_.empty()) {
      MockResponse r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    handler = handler_;
  }
  // The handler is copied under the lock but called without mutex_ held.
  if (handler) return handler(request);
  return MockResponse::json(200, "{}");
}

std::string MockBackend::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void MockBackend::enqueue(MockResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void MockBackend::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> MockBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool MockBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns whether the count was reached, checked once more at the timeout.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::uint64_t MockBackend::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t MockBackend::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool MockBackend::wait_for_open_connections_at_most(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_ <= n; });
}

bool MockBackend::connection_open(std::uint64_t connection_id) const {
  std::lock_guard lock(mutex_);
  return open_ids_.contains(connection_id);
}

bool MockBackend::wait_for_connection_closed(std::uint64_t connection_id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return connection_id <= accepted_ && !open_ids_.contains(connection_id); });
}

// Returns a port that was bound and then closed, so connections to it find no listener unless
// something else binds it later.
std::uint16_t MockBackend::refused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace korvald::test

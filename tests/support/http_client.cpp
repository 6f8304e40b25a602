/*
 * Implements a blocking HTTP/1.1 client on Boost.Beast. Each asynchronous operation runs on a
 * private io_context through run, which waits at most the timeout. request builds a request,
 * frames it, writes it and reads one response. send_raw and read_response let tests write
 * arbitrary bytes and read answers separately. buffer_ keeps bytes read past one response, so the
 * next read_response or read_until_closed continues from them.
 */
#include "support/http_client.hpp"

#include <array>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace korvald::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

HttpClient::HttpClient(unsigned short port, std::chrono::milliseconds timeout)
    : socket_(ioc_), timeout_(timeout) {
  const tcp::endpoint target{net::ip::make_address_v4("127.0.0.1"), port};
  // A failed or timed-out connect throws with the port and the error message.
  const error_code ec = run([&](auto done) { socket_.async_connect(target, [done](error_code e) { done(e); }); });
  if (ec) throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  socket_.set_option(tcp::no_delay(true));
}

// Runs one asynchronous operation to completion or until the timeout, after
// which the socket is cancelled and the operation's result is timed_out.
template <class Start>
error_code HttpClient::run(Start start) {
  std::optional<error_code> result;
  start([&result](error_code ec) { result = ec; });
  // restart is needed because an io_context that ran out of work stays stopped; without it,
  // run_for would return at once on every later call.
  ioc_.restart();
  ioc_.run_for(timeout_);
  if (result) return *result;
  error_code ignored;
  // Cancelling completes the pending operation with an abort. The second run lets that handler run
  // before this frame returns, so it no longer refers to `result`.
  socket_.cancel(ignored);
  ioc_.restart();
  ioc_.run_for(std::chrono::seconds(5));
  return net::error::timed_out;
}

HttpResponse HttpClient::exchange(http::request<http::string_body>& req) {
  // A HEAD response carries headers such as Content-Length but no body, so the parser must be told
  // to skip it.
  const bool head = req.method() == http::verb::head;
  const error_code ec = run([&](auto done) {
    http::async_write(socket_, req, [done](error_code e, std::size_t) { done(e); });
  });
  if (ec) throw std::runtime_error("write request: " + ec.message());
  return read_response(head);
}

namespace {

http::request<http::string_body> make_request(const HeaderList& headers, std::string body) {
  http::request<http::string_body> req;
  req.version(11);
  // Host is set before the caller's fields. insert adds rather than replaces, so a caller's Host
  // would be sent as a second field.
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = std::move(body);
  return req;
}

// Content-length framing, unless the caller chose a transfer-encoding.
void frame(http::request<http::string_body>& req) {
  // prepare_payload sets the framing fields from the body size.
  if (req.find(http::field::transfer_encoding) == req.end()) req.prepare_payload();
}

}  // namespace

HttpResponse HttpClient::request(http::verb method, std::string_view target, const HeaderList& headers,
                                 std::string body) {
  auto req = make_request(headers, std::move(body));
  req.method(method);
  req.target(target);
  frame(req);
  return exchange(req);
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                 std::string body) {
  auto req = make_request(headers, std::move(body));
  // method_string stores the verb as text, so unknown verbs go out unchanged.
  req.method_string(method);
  req.target(target);
  frame(req);
  return exchange(req);
}

void HttpClient::send_raw(std::string_view bytes) {
  const error_code ec = run([&](auto done) {
    net::async_write(socket_, net::buffer(bytes.data(), bytes.size()),
                     [done](error_code e, std::size_t) { done(e); });
  });
  if (ec) throw std::runtime_error("write: " + ec.message());
}

HttpResponse HttpClient::read_response(bool head) {
  http::response_parser<http::string_body> parser;
  // Allows bodies up to 64 MiB.
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(head);
  const error_code ec = run([&](auto done) {
    http::async_read(socket_, buffer_, parser, [done](error_code e, std::size_t) { done(e); });
  });
  if (ec) throw std::runtime_error("read response: " + ec.message());
  return parser.release();
}

// Reads one byte at a time. Any error, EOF or reset included, counts as closed. Data bytes are
// dropped and the loop goes on, and only a timeout gives false.
bool HttpClient::wait_closed() {
  char byte = 0;
  for (;;) {
    std::size_t got = 0;
    const error_code ec = run([&](auto done) {
      socket_.async_read_some(net::buffer(&byte, 1), [&got, done](error_code e, std::size_t n) {
        got = n;
        done(e);
      });
    });
    if (ec == net::error::timed_out) return false;
    if (ec) return true;
    (void)got;  // stray bytes after the last response do not count as closing
  }
}

std::string HttpClient::read_until_closed() {
  // Starts with the bytes already buffered after the last response, so none are lost.
  std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  std::array<char, 65536> chunk{};
  for (;;) {
    std::size_t got = 0;
    const error_code ec = run([&](auto done) {
      socket_.async_read_some(net::buffer(chunk), [&got, done](error_code e, std::size_t n) {
        got = n;
        done(e);
      });
    });
    // Bytes received in the same call that reported EOF are kept before the error is checked.
    out.append(chunk.data(), got);
    if (ec == net::error::timed_out) throw std::runtime_error("read until closed: timed out");
    if (ec) return out;
  }
}

unsigned short free_loopback_port() {
  net::io_context ioc;
  // Port 0 lets the system choose; the port is freed when the acceptor is destroyed at return.
  tcp::acceptor acceptor{ioc, tcp::endpoint{net::ip::make_address_v4("127.0.0.1"), 0}};
  return acceptor.local_endpoint().port();
}

std::string json_body_of_size(std::size_t size) {
  // A chat request with no messages, padded to the exact size by a member
  // the records keep as an unknown key.
  const std::string open = "{\"model\":\"m\",\"messages\":[],\"p\":\"";
  const std::string close = "\"}";
  // The opening text is 32 bytes and the closing 2, so size 40 gives six 'x' characters and 34 is
  // the smallest size accepted.
  if (size < open.size() + close.size()) throw std::invalid_argument("body too small");
  return open + std::string(size - open.size() - close.size(), 'x') + close;
}

}  // namespace korvald::test

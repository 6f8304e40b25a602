/*
 * Sends HTTP/1.1 requests straight to their back ends and hands requests that a proxy applies to
 * over to the proxied client. NativeClient::send finds the LoopEngine of the awaiting io_context,
 * turns the URL into a cached Target and runs exchange. exchange takes a live connection from the
 * Target's Origin pool or connects a new one, writes the head and body in one gather and reads the
 * head through split_fields, so the caller sees the fields as sent. A body that has not been read
 * yet is streamed by a NativeBody, which calls Connection::finish at its end to put the connection
 * back in the pool. Each Connection's single timer enforces its connect, total and idle deadlines.
 */
#include "server/outbound/native/native_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <tuple>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "server/outbound/client_errors.hpp"

namespace korvald {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Wait results come back as tuples, so failures are values; the only throw left is awaiting after
// a cancellation.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Distinct URLs kept parsed per loop; a client talks to a handful.
constexpr std::size_t kMaxCachedUrls = 1024;
// Bounds the head twice: read_header stops buffering at this size, and the parser is given the
// same limit.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The most a streamed read hands over at once, so a chunk never holds more
// than this however far the consumer is behind.
constexpr std::size_t kMaxChunk = 16 * 1024;
// A whole-body read reserves this much up front when no length is announced.
constexpr std::size_t kWholeBodyStep = 16 * 1024;

// Adds a duration without overflowing: a span longer than what is left before time_point::max()
// gives max(), which means no deadline at all.
Clock::time_point deadline_after(Clock::time_point start, std::chrono::milliseconds d) {
  // The comparison is done in milliseconds on both sides, so a huge setting such as
  // milliseconds::max() is clamped here rather than wrapping in the addition below.
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start))
    return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(d);
}

// Whether the awaiting coroutine was cancelled; checked before each wait,
// both to refuse work nobody wants and because awaiting anything after a
// cancellation throws. Used as is_cancelled(co_await this_coro::cancellation_state),
// which costs no coroutine frame.
bool is_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// `code` is the system error's value, or 0 when no system call failed.
ClientError make_error(ClientError::Kind kind, std::string text, std::vector<std::string> causes, int code) {
  ClientError e;
  e.kind = kind;
  e.text = std::move(text);
  e.causes = std::move(causes);
  e.code = code;
  return e;
}

// Why a peer's bytes were refused, in words that say what was wrong.
std::string reason_of(const error_code& ec) {
  // end_of_stream and partial_message are the codes read_header itself reports for a close: the
  // first when nothing arrived, the second when part of a head did.
  if (ec == http::error::end_of_stream) return "the back end closed the connection before answering";
  if (ec == http::error::partial_message) return "the back end closed the connection inside the answer";
  if (ec == asio::error::eof) return "the back end closed the connection";
  if (ec == http::error::bad_content_length) return "the answer's Content-Length is malformed or given twice with different values";
  if (ec == http::error::header_limit) return fmt::format("the response head is larger than {} bytes", kHeaderLimit);
  return ec.message();
}

// Where the head held in `bytes` ends (just past its empty line), npos
// while it has not; `from` skips what an earlier look saw.
std::size_t head_end(std::string_view bytes, std::size_t from) {
  // Each LF is tested for an optional CR followed by a second LF. For "HTTP/1.1 200 OK\r\n\r\n"
  // the LF at index 16 is followed by CR at 17 and LF at 18, which gives 19, the full length. A
  // bare "\n\n" also ends a head.
  for (std::size_t at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    std::size_t next = at + 1;
    if (next < bytes.size() && bytes[next] == '\r') ++next;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
  }
  return std::string_view::npos;
}

// The fields the parser takes verbatim: a token name, and a value without control bytes other than
// tab, and without DEL. Bytes from 0x80 up pass.
bool parser_accepts(std::string_view name, std::string_view value) {
  if (!is_http_token(name)) return false;
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// Splits a head into its fields, lines ending at LF, a CR before it dropped;
// a line starting with a blank continues the field before. Returns whether
// the parser must see `clean` (the head without the fields it would refuse)
// rather than the head itself.
bool split_fields(std::string_view head, HeaderList& fields, std::string& clean) {
  // Turns true whenever the head differs from what the parser takes as it is: a line without CR, a
  // folded line, a line without a colon, or a field that fails parser_accepts.
  bool dropped = false;
  std::size_t line_start = head.find('\n');
  // head_end only reports a head that contains an LF, so this branch is not taken for a head it
  // found.
  if (line_start == std::string_view::npos) return false;
  std::string_view status_line = head.substr(0, line_start);
  // A status line without a trailing CR already forces the rewrite, since the parser needs CRLF
  // everywhere.
  if (status_line.empty() || status_line.back() != '\r') dropped = true;  // the parser wants CRLF
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  ++line_start;
  std::vector<bool> accepted;
  while (line_start < head.size()) {
    std::size_t line_end = head.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    std::string_view line = head.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    else
      dropped = true;
    // The empty line closes the head; whatever follows in `head` is never examined.
    if (line.empty()) break;
    // A continuation line is joined to the previous value with one space. With no previous field,
    // it is dropped from both outputs.
    if (line.front() == ' ' || line.front() == '\t') {
      dropped = true;  // folded: written out again on one line
      if (!fields.empty()) {
        fields.back().second += ' ';
        fields.back().second += trim(line);
      }
      continue;
    }
    const auto colon = line.find(':');
    // A line without a colon is left out of both `fields` and `clean`.
    if (colon == std::string_view::npos) {
      dropped = true;
      continue;
    }
    fields.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  // Checking after every line is joined means a folded value is judged as a whole. Refused fields
  // stay in `fields` for the caller and are only kept out of `clean`.
  for (const auto& [name, value] : fields) {
    accepted.push_back(parser_accepts(name, value));
    if (!accepted.back()) dropped = true;
  }
  // When nothing differs, `clean` is left empty and the caller feeds the raw head to the parser.
  if (!dropped) return false;
  clean.reserve(head.size());
  clean += status_line;
  clean += "\r\n";
  // Accepted fields are written back in their original order, normalised to "name: value\r\n".
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!accepted[i]) continue;
    clean += fields[i].first;
    clean += ": ";
    clean += fields[i].second;
    clean += "\r\n";
  }
  clean += "\r\n";
  return true;
}

// --- targets and origins -------------------------------------------------------

class Connection;

// Idle connections to one scheme, host and port, most recently used last.
struct Origin {
  // take() pops from the back, so the most recent idle connection is tried first.
  std::vector<std::shared_ptr<Connection>> idle;

  // Nothing happens when the connection is not listed, for example once take() has already popped
  // it.
  void remove(const Connection* c) {
    auto it = std::find_if(idle.begin(), idle.end(), [c](const auto& p) { return p.get() == c; });
    if (it == idle.end()) return;
    *it = std::move(idle.back());
    idle.pop_back();
  }
};

// A URL parsed once: where to connect and what to send.
struct Target {
  // Each field is filled once by LoopEngine::parse and then shared, read-only, by every request to
  // the same URL.
  bool tls = false;
  std::string host;  // without brackets
  // The port as text is what the resolver takes as its service.
  std::string port_text;
  std::uint16_t port = 0;
  std::optional<asio::ip::address> address;  // the host is an address literal
  std::string authority;                     // for the Host field
  std::string path;                          // origin form
  std::string proxy;                         // non-empty: the proxied client carries it
  // Shared by every Target with the same scheme, host and port; it owns the idle connections.
  std::shared_ptr<Origin> origin;
};

// Created once for each client and read by every loop. The TLS context gets its roots in build
// before any connection exists. proxied is set only by the overload of make_native_client that
// takes proxies.
struct Shared {
  HttpClientSettings settings;
  ssl::context tls{ssl::context::tls_client};
  ProxyEnvironment proxies;
  std::optional<HttpClient> proxied;
};

// --- one connection ---------------------------------------------------------------

// A connection and the exchange on it. Touched only on its loop. Its one
// timer guards whatever it waits for: the connect, the request's total
// limit, or its idle time in the pool; a late wake-up re-checks the current
// deadline rather than re-arming the timer at every phase change.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Tells on_timer what an expiry means. With None a wake-up does nothing, Idle drops the
  // connection from the pool, and Connect or Request marks a timeout.
  enum class Phase { None, Connect, Request, Idle };

  // Holds Shared by reference, which the client's shared_ptr keeps alive. The origin is weak, so a
  // live connection never keeps a pool alive.
  Connection(const asio::any_io_executor& ex, const Shared& shared, std::shared_ptr<Origin> origin)
      : shared_(shared), origin_(std::move(origin)), socket_(ex), timer_(ex) {}

  // Closing here cancels any resolve that is still running and closes the socket.
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool timed_out() const { return timed_out_; }
  bool abandoned() const { return abandoned_; }
  // Looks at the TCP socket, including when TLS runs on top of it.
  bool is_open() const { return lowest().is_open(); }
  http::response_parser<http::buffer_body>& parser() { return *parser_; }

  // Closing the lowest socket ends any pending read, write or connect with operation_aborted. A
  // Phase of None makes a later timer wake a no-op.
  void close() {
    error_code ignored;
    if (resolver_) resolver_->cancel();
    lowest().close(ignored);
    phase_ = Phase::None;
  }

  // Given up by its reader: a pending read ends and the connection is gone.
  void abandon() {
    // Set before close(), so failure() can tell this abort from a cancellation by the caller.
    abandoned_ = true;
    close();
  }

  // One timer serves every phase. If a wait is already pending for an earlier expiry, it is kept:
  // on_timer wakes, sees the later deadline_ and re-arms. For example, a 30 s request deadline
  // followed by a 90 s idle arm keeps the 30 s wait, which then re-arms for 90 s. A later expiry,
  // or no pending wait, resets the timer.
  void arm(Clock::time_point when, Phase phase) {
    deadline_ = when;
    phase_ = phase;
    if (timer_waiting_ && timer_.expiry() <= when) return;  // that wake-up re-checks
    timer_.expires_at(when);
    wait();
  }

  // An idle pooled connection the peer has not closed, with nothing unread.
  bool reusable_now() {
    // Bytes left over from the last answer already make the connection unusable.
    if (!is_open() || buffer_.size() != 0) return false;
    char probe = 0;
    const auto fd = lowest().native_handle();
    // A non-blocking one-byte peek. EAGAIN means the peer has neither closed nor sent anything. A
    // result of 0 means it closed, and a positive result means unrequested bytes; both refuse the
    // connection. Under TLS the peek sees raw record bytes, so any record pending from the peer
    // also refuses it.
    const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  asio::awaitable<Result<void, ClientError>> connect(const Target& target, Clock::time_point total_deadline) {
    const auto& settings = shared_.settings;
    // The connect phase ends at the connect timeout or at the request's total deadline, whichever
    // is sooner. Arming before the resolve bounds DNS as well, since close() cancels the resolver.
    const auto connect_deadline = std::min(deadline_after(Clock::now(), settings.connect_timeout), total_deadline);
    arm(connect_deadline, Phase::Connect);
    const std::string where = fmt::format("{}:{}", target.host, target.port);

    std::vector<tcp::endpoint> endpoints;
    // Address literals skip DNS entirely.
    if (target.address) {
      endpoints.emplace_back(*target.address, target.port);
    } else {
      // The resolver is kept in a member so that a deadline or abandon() can cancel it through
      // close().
      resolver_.emplace(socket_.get_executor());
      if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return detail::cancelled_error();
      auto [ec, results] = co_await resolver_->async_resolve(target.host, target.port_text, use_tuple);
      resolver_.reset();
      if (ec) co_return failure(ec, ClientError::Kind::Connect, "could not resolve the back end's host",
                                fmt::format("resolving {}", target.host));
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    // One address after the other, so that the deadline, which closes the
    // socket, also ends the whole attempt rather than the current address.
    error_code ec = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
      if (timed_out_) break;
      if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return detail::cancelled_error();
      error_code ignored;
      // Closes the socket of the previous failed address; async_connect opens it again for the
      // next one.
      socket_.close(ignored);
      std::tie(ec) = co_await socket_.async_connect(endpoint, use_tuple);
      // operation_aborted means the socket was closed under the connect by a deadline, an abandon
      // or the caller's cancellation. Trying further addresses would be wrong, and failure() tells
      // these cases apart.
      if (!ec || ec == asio::error::operation_aborted) break;
    }
    // A timeout that broke out of the loop before any error still reports timed_out.
    if (ec || timed_out_)
      co_return failure(ec ? ec : asio::error::timed_out, ClientError::Kind::Connect, "could not connect to the back end",
                        fmt::format("connecting to {}", where));
    // Tuned on the plain socket, before handshake moves it into the TLS stream.
    tune_socket();
    if (target.tls) {
      if (auto r = co_await handshake(target, where); !r) co_return r.error();
    }
    co_return Result<void, ClientError>();
  }

  // Writes the request; `bytes` tells how much of it left.
  asio::awaitable<std::pair<error_code, std::size_t>> write(std::string_view head, std::string_view body) {
    // Head and body go out in one gather write. `n` counts bytes of both, and exchange relies on 0
    // meaning nothing left.
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head.data(), head.size()),
                                                       asio::buffer(body.data(), body.size())};
    if (tls_) {
      auto [ec, n] = co_await asio::async_write(*tls_, buffers, use_tuple);
      co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    co_return std::pair{ec, n};
  }

  // A fresh parser for every head read, so each interim 1xx answer starts a new one. The body
  // limit is lifted because NativeBody enforces its own. HEAD uses skip(true), so a Content-Length
  // does not make the parser expect body bytes.
  void new_parser(bool head_request) {
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(kHeaderLimit);
    if (head_request) parser_->skip(true);
  }

  // Reads the response head. Its fields are kept as sent, as long as the
  // lines end well (`fields()`); only the well-formed ones reach the parser,
  // which frames the body, so a field a well-behaved server never sends is
  // left for the caller to judge instead of failing the answer.
  asio::awaitable<error_code> read_header() {
    std::size_t end = std::string_view::npos;
    // The head is gathered in buffer_ by hand, not by the parser, so that fields the parser would
    // reject can be filtered out first.
    for (std::size_t scanned = 0;;) {
      const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      end = head_end(held, scanned);
      if (end != std::string_view::npos) break;
      // The check counts every byte held, including any body bytes that arrived with the head.
      if (held.size() >= kHeaderLimit) co_return http::error::header_limit;
      // The scan resumes 3 bytes back, so a blank line split across two reads is still found. If
      // "\r\n\r" ended the last read, the first LF lies within those 3 bytes.
      scanned = held.size() > 3 ? held.size() - 3 : 0;
      // At least 2048 bytes, or all the free room, which reserve_read_buffer may have enlarged.
      const std::size_t want = std::max<std::size_t>(2048, buffer_.capacity() - buffer_.size());
      auto [ec, n] = tls_ ? co_await tls_->async_read_some(buffer_.prepare(want), use_tuple)
                          : co_await socket_.async_read_some(buffer_.prepare(want), use_tuple);
      buffer_.commit(n);
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
        co_return held.empty() && n == 0 ? http::error::end_of_stream : http::error::partial_message;
      if (ec) co_return ec;
    }
    const std::string_view head(static_cast<const char*>(buffer_.data().data()), end);
    fields_.clear();
    std::string clean;
    const bool dropped = split_fields(head, fields_, clean);
    error_code ec;
    if (!dropped) {
      // Either the raw head or its rewritten form. Both end in a blank line, so the parser must
      // complete the header from them alone.
      parser_->put(asio::buffer(head.data(), head.size()), ec);
    } else {
      parser_->put(asio::buffer(clean), ec);
    }
    // A parser that wants more after a complete head counts as a truncated answer.
    if (!ec && !parser_->is_header_done()) ec = http::error::partial_message;
    // Only the head is consumed; body bytes read along with it stay buffered for read_body.
    buffer_.consume(end);
    co_return ec;
  }

  // Returned by reference, because exchange moves the list out of the connection.
  HeaderList& fields() { return fields_; }

  // Reads into `data` until it is full (`fill`) or, else, until some body
  // bytes arrived; returns how many, or the error. need_buffer is no error.
  asio::awaitable<std::pair<error_code, std::size_t>> read_body(char* data, std::size_t size, bool fill) {
    // The parser writes into body.data and lowers body.size, so size minus what is left is the
    // count received.
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    error_code ec;
    // Without `fill`, the loop runs until at least one body byte arrives, since a read_some may
    // only consume framing such as chunk headers. need_buffer only says the given buffer is full.
    while (!ec && !parser_->is_done() && body.size == size) {
      // With `fill`, one async_read runs until the message ends or the buffer is full.
      if (fill) {
        ec = co_await read_op<true>();
        if (ec == http::error::need_buffer) ec = {};
        break;
      }
      ec = co_await read_op<false>();
      if (ec == http::error::need_buffer) ec = {};
    }
    const std::size_t got = size - body.size;
    // Cleared so the parser keeps no pointer into the caller's memory after returning.
    body.data = nullptr;
    body.size = 0;
    co_return std::pair{ec, got};
  }

  // Before a large read: lets a socket read take more than the parser's
  // default slice.
  void reserve_read_buffer(std::size_t n) {
    if (buffer_.capacity() < n) buffer_.reserve(n);
  }

  // The answer was read to its end: back to the pool when both sides keep
  // the connection, closed otherwise.
  void finish() {
    // Reusable only when the answer is complete and both sides allow keep-alive. buffer_ must also
    // be empty, since bytes past the answer mean the stream cannot be trusted. Neither an abandon
    // nor a timeout may have hit.
    const bool keep = parser_ && parser_->is_done() && parser_->keep_alive() && buffer_.size() == 0 && is_open() &&
                      !abandoned_ && !timed_out_;
    // Dropped here, so the next exchange on this connection has to call new_parser.
    parser_.reset();
    auto origin = origin_.lock();
    if (!keep || !origin) {
      close();
      return;
    }
    // The idle deadline is armed before the connection joins the pool, so on_timer can take it out
    // again.
    arm(deadline_after(Clock::now(), shared_.settings.pool_idle_timeout), Phase::Idle);
    origin->idle.push_back(shared_from_this());
  }

  // The order of checks decides the kind. A timeout wins even though it surfaces as
  // operation_aborted. An abandon comes next. Any other abort is the caller's cancellation. Only
  // then is the given kind used, with reason_of's text.
  ClientError failure(const error_code& ec, ClientError::Kind kind, std::string text, std::string step) const {
    if (timed_out_)
      return make_error(ClientError::Kind::Timeout,
                        fmt::format("the request timed out after {} milliseconds",
                                    phase_ == Phase::Connect ? shared_.settings.connect_timeout.count()
                                                             : shared_.settings.total_timeout.count()),
                        {std::move(step)}, ec.value());
    if (abandoned_) return detail::abandoned_error();
    // Nothing else of ours aborts a wait: the caller's cancellation did.
    if (ec == asio::error::operation_aborted) return detail::cancelled_error();
    return make_error(kind, std::move(text), {std::move(step), reason_of(ec)}, ec.value());
  }

 private:
  // Once handshake has moved socket_ into tls_, socket_ no longer holds the connection and the TCP
  // socket is reached through tls_.
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }
  const tcp::socket& lowest() const { return tls_ ? tls_->next_layer() : socket_; }

  template <bool Fill>
  asio::awaitable<error_code> read_op() {
    if (tls_) {
      auto [ec, n] = Fill ? co_await http::async_read(*tls_, buffer_, *parser_, use_tuple)
                          : co_await http::async_read_some(*tls_, buffer_, *parser_, use_tuple);
      co_return ec;
    }
    auto [ec, n] = Fill ? co_await http::async_read(socket_, buffer_, *parser_, use_tuple)
                        : co_await http::async_read_some(socket_, buffer_, *parser_, use_tuple);
    co_return ec;
  }

  void tune_socket() {
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    // The setting is clamped to 1..32767 seconds, so 0 becomes 1 and 100000 becomes 32767. The
    // same value is used as the idle time and as the probe interval. setsockopt failures are
    // ignored.
    const int secs = static_cast<int>(std::clamp<std::chrono::seconds::rep>(shared_.settings.tcp_keepalive.count(), 1, 32767));
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }

  asio::awaitable<Result<void, ClientError>> handshake(const Target& target, const std::string& where) {
    // From here on every read and write goes through tls_. The const_cast is there because
    // ssl::stream takes a non-const context while Shared is held const.
    tls_.emplace(std::move(socket_), const_cast<ssl::context&>(shared_.tls));
    SSL* ssl_handle = tls_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = false;
    // An address literal is checked against the certificate's IP entries. A name is checked as a
    // host name and also sent as SNI. If either setup call fails, the handshake is never
    // attempted.
    if (target.address) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1;
    } else {
      named = X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size()) == 1 &&
              SSL_ctrl(ssl_handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       static_cast<void*>(const_cast<char*>(target.host.c_str()))) == 1;
    }
    if (!named)
      co_return make_error(ClientError::Kind::Other, "could not set up TLS for the back end",
                           {fmt::format("TLS handshake with {}", where), "the host name cannot be checked"}, 0);
    tls_->set_verify_mode(ssl::verify_peer);
    // Refuses to start the handshake once the caller has cancelled, since awaiting after that
    // would throw.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return detail::cancelled_error();
    auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, use_tuple);
    if (!ec) co_return Result<void, ClientError>();
    ClientError e = failure(ec, ClientError::Kind::Other, "the TLS handshake with the back end failed",
                            fmt::format("TLS handshake with {}", where));
    const long verify = SSL_get_verify_result(ssl_handle);
    // The certificate reason is added only to a plain handshake failure, never to a timeout, an
    // abandon or a cancellation.
    if (verify != X509_V_OK && e.kind == ClientError::Kind::Other)
      e.causes.push_back(fmt::format("certificate verification: {}", X509_verify_cert_error_string(verify)));
    co_return e;
  }

  // Each wait gets a new generation, and only the handler of the latest wait acts. Handlers of
  // waits that expires_at cancelled simply return. The weak pointer lets a pending timer outlive
  // the connection without keeping it alive.
  void wait() {
    timer_waiting_ = true;
    const std::uint64_t generation = ++timer_generation_;
    timer_.async_wait([weak = weak_from_this(), generation](const error_code& ec) {
      auto self = weak.lock();
      if (!self || self->timer_generation_ != generation) return;
      self->timer_waiting_ = false;
      if (!ec) self->on_timer();
    });
  }

  // A wake-up before deadline_ comes from arm keeping an earlier expiry, so the timer is re-armed
  // for the current deadline.
  void on_timer() {
    if (phase_ == Phase::None) return;
    if (Clock::now() < deadline_) {
      timer_.expires_at(deadline_);
      wait();
      return;
    }
    if (phase_ == Phase::Idle) {
      if (auto origin = origin_.lock()) {
        // The origin's list may hold the last reference, and remove() would destroy this object
        // while it is still running.
        auto keep = shared_from_this();  // the pool may hold the last reference
        origin->remove(this);
        close();
        return;
      }
      close();
      return;
    }
    // Closing the socket aborts the pending operation. Its caller sees timed_out_ through
    // failure(). phase_ is restored because close() cleared it, and failure() picks the timeout to
    // report from it.
    const Phase expired = phase_;
    timed_out_ = true;
    close();
    phase_ = expired;  // for the error's text
  }

  // Read by reference; the NativeClient's shared_ptr keeps it alive for as long as any connection
  // works.
  const Shared& shared_;
  std::weak_ptr<Origin> origin_;
  tcp::socket socket_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::resolver> resolver_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  HeaderList fields_;

  asio::steady_timer timer_;
  // The current deadline of whichever phase is armed; on_timer compares against it, not against
  // the timer's expiry.
  Clock::time_point deadline_{};
  Phase phase_ = Phase::None;
  bool timer_waiting_ = false;
  // Incremented on each wait(), so stale timer handlers can recognise themselves.
  std::uint64_t timer_generation_ = 0;
  bool timed_out_ = false;
  bool abandoned_ = false;
};

// --- per loop ------------------------------------------------------------------------

class LoopEngine {
 public:
  // One per io_context, so pools and caches are only touched from their own loop. A null io marks
  // a one-off engine for a foreign executor.
  LoopEngine(asio::io_context* io, std::shared_ptr<const Shared> shared) : io_(io), shared_(std::move(shared)) {}
  ~LoopEngine() {
    // Drops every pooled connection now, even when a Target held elsewhere still keeps its Origin
    // alive.
    for (auto& [key, origin] : origins_) origin->idle.clear();
  }
  LoopEngine(const LoopEngine&) = delete;
  LoopEngine& operator=(const LoopEngine&) = delete;

  asio::io_context* io() const { return io_; }
  const Shared& shared() const { return *shared_; }

  // Results are cached by the exact URL string. A full cache is cleared entirely: the 1025th
  // distinct URL empties all 1024 entries. origins_ is never cleared, so pools outlive the cache.
  Result<std::shared_ptr<const Target>, ClientError> target(const std::string& url) {
    if (auto it = targets_.find(url); it != targets_.end()) return it->second;
    auto parsed = parse(url);
    if (!parsed) return parsed.error();
    if (targets_.size() >= kMaxCachedUrls) targets_.clear();
    targets_.emplace(url, *parsed);
    return *parsed;
  }

  // An idle connection to the origin that is still good, or none.
  std::shared_ptr<Connection> take(Origin& origin) {
    while (!origin.idle.empty()) {
      std::shared_ptr<Connection> c = std::move(origin.idle.back());
      origin.idle.pop_back();
      if (c->reusable_now()) return c;
      c->close();
    }
    return nullptr;
  }

 private:
  Result<std::shared_ptr<const Target>, ClientError> parse(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u)
      return make_error(ClientError::Kind::Other, "the URL is malformed", {fmt::format("parsing {}", url), u.error().message()},
                        u.error().value());
    auto t = std::make_shared<Target>();
    const auto scheme = u->scheme();
    if (iequals(scheme, "https")) {
      t->tls = true;
    } else if (!iequals(scheme, "http")) {
      return make_error(ClientError::Kind::Other, "the URL's scheme is not supported",
                        {fmt::format("scheme \"{}\" (http and https are)", std::string(scheme))},
                        static_cast<int>(std::errc::protocol_not_supported));
    }
    // Address hosts set `address`, so connect skips DNS and handshake checks the IP. Any other
    // host type leaves `host` empty and fails below.
    switch (u->host_type()) {
      case boost::urls::host_type::ipv4:
        t->host = u->host_ipv4_address().to_string();
        t->address = asio::ip::make_address_v4(t->host);
        break;
      case boost::urls::host_type::ipv6:
        t->host = u->host_ipv6_address().to_string();
        t->address = asio::ip::make_address_v6(t->host);
        break;
      case boost::urls::host_type::name:
        t->host = u->host_name();
        break;
      default:
        break;
    }
    if (t->host.empty())
      return make_error(ClientError::Kind::Other, "the URL names no host it can reach", {fmt::format("parsing {}", url)},
                        static_cast<int>(std::errc::invalid_argument));
    t->port = t->tls ? 443 : 80;
    if (u->has_port() && !u->port().empty()) {
      if (u->port_number() == 0)
        return make_error(ClientError::Kind::Other, "the URL's port is out of range", {fmt::format("parsing {}", url)},
                          static_cast<int>(std::errc::invalid_argument));
      t->port = u->port_number();
    }
    t->port_text = std::to_string(t->port);
    // The encoded host keeps the brackets of an IPv6 literal. The port is appended only when the
    // URL wrote one.
    t->authority = std::string(u->encoded_host());
    if (u->has_port() && !u->port().empty()) t->authority += ":" + t->port_text;
    // Origin form: "/" stands in for an empty path, the query is appended, and any fragment is
    // left off.
    t->path = std::string(u->encoded_path());
    if (t->path.empty()) t->path = "/";
    if (u->has_query()) {
      t->path += '?';
      t->path += u->encoded_query();
    }
    // Whether a proxy applies is decided once for each URL and cached with the Target.
    if (shared_->proxied) t->proxy = shared_->proxies.proxy_for(t->tls ? "https" : "http", t->host);

    const std::string key = fmt::format("{}://{}:{}", t->tls ? "https" : "http", t->host, t->port);
    auto& origin = origins_[key];
    if (!origin) origin = std::make_shared<Origin>();
    t->origin = origin;
    return std::shared_ptr<const Target>(std::move(t));
  }

  asio::io_context* io_;
  std::shared_ptr<const Shared> shared_;
  std::unordered_map<std::string, std::shared_ptr<const Target>> targets_;
  std::unordered_map<std::string, std::shared_ptr<Origin>> origins_;
};

// --- the body ------------------------------------------------------------------------

class NativeBody final : public ResponseBody::Source {
 public:
  // Holds the engine, whose settings it reads, and holds the connection until the body ends.
  // `announced` is the Content-Length, or kNoLength.
  NativeBody(std::shared_ptr<LoopEngine> engine, std::shared_ptr<Connection> connection, std::uint64_t announced)
      : engine_(std::move(engine)), connection_(std::move(connection)), announced_(announced) {}
  NativeBody(const NativeBody&) = delete;
  NativeBody& operator=(const NativeBody&) = delete;

  // Destroying an unfinished body abandons its connection, which is therefore never pooled.
  ~NativeBody() override { cancel(); }

  // Safe to call more than once. An outcome already recorded, success or error, is kept.
  void cancel() override {
    if (!connection_) return;
    connection_->abandon();
    connection_.reset();
    if (!outcome_) outcome_ = detail::abandoned_error();
  }

  asio::awaitable<ResponseBody::Chunk> next() override {
    // After the end or a failure, each call repeats it: an empty optional for the end, otherwise
    // the error.
    if (outcome_) co_return repeat();
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return give_up();
    // Read into a buffer of the body's own, then copied out at its size: a
    // streamed piece is often a few hundred bytes.
    const std::size_t size = std::max<std::size_t>(std::min(engine_->shared().settings.body_buffer_limit, kMaxChunk), 1);
    if (!scratch_) {
      scratch_ = std::make_unique_for_overwrite<char[]>(size);
      // Beast sizes a socket read by the buffer's free room: without this a
      // stream arrives in head-sized slices, a system call and a piece each.
      connection_->reserve_read_buffer(size);
    }
    auto connection = connection_;  // a cancel() meanwhile drops the member
    try {
      for (;;) {
        auto [ec, got] = co_await connection->read_body(scratch_.get(), size, false);
        if (ec) co_return fail(*connection, ec);
        if (got > 0) {
          std::string chunk(scratch_.get(), got);
          // The connection is finished with its last piece, so it returns to the pool before the
          // reader asks again; that next call gets the end from repeat().
          if (connection->parser().is_done()) end();
          co_return std::optional<std::string>(std::move(chunk));
        }
        if (connection->parser().is_done()) {
          end();
          co_return std::optional<std::string>();
        }
      }
    } catch (const std::exception&) {
    }
    co_return exception_outcome(*connection);
  }

  asio::awaitable<Result<std::string, ClientError>> read_all() override {
    // Pieces already taken through next() are not repeated, so an ended body reads as empty here.
    if (outcome_) {
      if (outcome_->has_error()) co_return outcome_->error();
      co_return std::string();
    }
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return give_up();
    const std::size_t limit = engine_->shared().settings.max_whole_body;
    // A Content-Length over the limit is refused before a single byte is read, and the connection
    // is abandoned.
    if (announced_ != kNoLength && announced_ > limit) co_return too_large(limit);
    auto connection = connection_;
    std::string all;
    try {
      // An announced length sizes the buffer exactly. Otherwise min(16 KiB, limit+1), and that one
      // spare byte is how an overrun is detected: with a limit of 1000, a buffer of 1001 that
      // fills up means too large.
      all.resize(announced_ != kNoLength ? static_cast<std::size_t>(announced_) : std::min(kWholeBodyStep, limit + 1));
      connection->reserve_read_buffer(std::min<std::size_t>(all.size(), 64 * 1024));
      std::size_t have = 0;
      for (;;) {
        if (connection->parser().is_done()) break;
        // A full buffer doubles, at least to kWholeBodyStep and at most to limit+1. With a limit
        // of 40000 it goes 16384, 32768, 40001. A buffer that cannot grow any further means the
        // limit is exceeded.
        if (have == all.size()) {
          if (have > limit) co_return too_large(limit);
          all.resize(std::min(std::max(all.size() * 2, kWholeBodyStep), limit + 1));
          if (have == all.size()) co_return too_large(limit);
        }
        // A fill read returns once this buffer is full or the message ends, so there is one resume
        // per buffer size and not per packet.
        auto [ec, got] = co_await connection->read_body(all.data() + have, all.size() - have, true);
        have += got;
        if (ec) co_return fail(*connection, ec);
        if (have > limit) co_return too_large(limit);
      }
      // Trimmed to the bytes received; end() then pools the connection.
      all.resize(have);
      end();
      co_return std::move(all);
    } catch (const std::exception&) {
    }
    co_return exception_outcome(*connection);
  }

  // All bits set: no Content-Length was given, as with chunked or close-delimited bodies.
  static constexpr std::uint64_t kNoLength = ~std::uint64_t{0};

 private:
  ResponseBody::Chunk repeat() const {
    if (outcome_->has_error()) return outcome_->error();
    return std::optional<std::string>();
  }

  // Records success and hands the connection to finish(), which decides between the pool and
  // closing.
  void end() {
    outcome_ = Result<void, ClientError>();
    if (connection_) connection_->finish();
    connection_.reset();
  }

  // Records the error for later calls and abandons the connection, which is never pooled.
  ClientError settle(ClientError e) {
    outcome_ = e;
    if (connection_) connection_->abandon();
    connection_.reset();
    return e;
  }

  ClientError give_up() { return settle(detail::cancelled_error()); }

  ClientError too_large(std::size_t limit) { return settle(detail::too_large_error(limit)); }

  // An error cancel() recorded first is kept. An abort without a timeout or an abandon is the
  // caller's cancellation; anything else goes through Connection::failure.
  ClientError fail(const Connection& c, const error_code& ec) {
    if (outcome_ && outcome_->has_error()) return outcome_->error();  // cancel() came first
    if (ec == asio::error::operation_aborted && !c.timed_out() && !c.abandoned()) return settle(detail::cancelled_error());
    return settle(c.failure(ec, ClientError::Kind::Body, "the response body could not be read", "reading the response body"));
  }

  // A timeout that closed the socket under the wait is reported as a timeout, not as a
  // cancellation.
  ClientError exception_outcome(const Connection& c) {
    if (outcome_ && outcome_->has_error()) return outcome_->error();
    if (c.timed_out()) return fail(c, asio::error::operation_aborted);
    return settle(detail::cancelled_error());
  }

  std::shared_ptr<LoopEngine> engine_;
  std::shared_ptr<Connection> connection_;
  std::uint64_t announced_;
  std::unique_ptr<char[]> scratch_;
  std::optional<Result<void, ClientError>> outcome_;
};

// --- the client --------------------------------------------------------------------

bool sendable_field(std::string_view name, std::string_view value) {
  // The length 3 puts NUL in the set along with CR and LF.
  return is_http_token(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The request head in one string, written with the body in one gather.
Result<std::string, ClientError> request_head(const ClientRequest& rq, const Target& t) {
  // Everything here is checked before any connection is made, so a bad request costs no network
  // traffic.
  if (!is_http_token(rq.method))
    return make_error(ClientError::Kind::Other, "the request cannot be sent", {"the method is not a token"},
                      static_cast<int>(std::errc::invalid_argument));
  std::string head;
  head.reserve(128 + t.path.size() + rq.headers.size() * 48);
  head += rq.method;
  head += ' ';
  head += t.path;
  head += " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : rq.headers) {
    // The caller's framing fields are skipped. This client writes its own Content-Length and never
    // sends Transfer-Encoding or Connection.
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    if (!sendable_field(name, value))
      return make_error(ClientError::Kind::Other, "the request cannot be sent",
                        {fmt::format("the header field {} cannot be written", log_safe(name))},
                        static_cast<int>(std::errc::invalid_argument));
    // A Host field from the caller takes precedence; only without one is the URL's authority
    // added.
    has_host = has_host || iequals(name, "host");
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!has_host) {
    head += "Host: ";
    head += t.authority;
    head += "\r\n";
  }
  // For example, a POST with an empty body sends "Content-Length: 0", while a GET without a body
  // sends no length.
  if (!rq.body.empty() || rq.method == "POST" || rq.method == "PUT" || rq.method == "PATCH") {
    head += "Content-Length: ";
    head += std::to_string(rq.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Errors showing that the peer closed a pooled connection; exchange may retry on a fresh one.
bool stale(const error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset || ec == asio::error::eof ||
         ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated;
}

using Engines = std::vector<std::shared_ptr<LoopEngine>>;

class NativeClient final : public HttpClient::Engine {
 public:
  NativeClient(std::shared_ptr<const Shared> shared, Engines engines)
      : shared_(std::move(shared)), engines_(std::move(engines)) {}

  asio::awaitable<Result<ClientResponse, ClientError>> send(ClientRequest request) const override {
    // Checked first, so a request cancelled before it starts never resolves or connects.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return detail::cancelled_error();
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<LoopEngine> engine = engine_for(executor);
    auto target = engine->target(request.url);
    if (!target) co_return target.error();
    // The whole request goes to the proxied client, which applies its own timeouts; the deadline
    // below is not used for it.
    if (!(*target)->proxy.empty()) {
      auto pending = shared_->proxied->send(std::move(request));
      co_return co_await std::move(pending);
    }
    const auto& settings = shared_->settings;
    // A zero or negative total timeout fails at once, without touching the network.
    if (settings.total_timeout.count() <= 0)
      co_return make_error(ClientError::Kind::Timeout, "the request timed out", {"the total timeout is zero"}, 0);
    const auto deadline = deadline_after(Clock::now(), settings.total_timeout);
    auto head = request_head(request, **target);
    if (!head) co_return head.error();
    try {
      auto pending = exchange(executor, std::move(engine), *target, request, *head, deadline);
      co_return co_await std::move(pending);
    } catch (const std::exception&) {
    }
    // Only a wait begun after a cancellation throws here.
    co_return detail::cancelled_error();
  }

  const HttpClientSettings& settings() const override { return shared_->settings; }

 private:
  std::shared_ptr<LoopEngine> engine_for(const asio::any_io_executor& executor) const {
    // Only an io_context executor whose context is one of the client's loops shares its pool. Any
    // other executor kind, or an unknown loop, gets a fresh engine.
    if (const auto* loop = executor.target<asio::io_context::executor_type>()) {
      for (const auto& engine : engines_)
        if (engine->io() == &loop->context()) return engine;
    }
    // A foreign thread shares nothing: a pool of its own for this request.
    return std::make_shared<LoopEngine>(nullptr, shared_);
  }

  // Unlike failure(), an abort without a timeout counts as a cancellation here even after an
  // abandon.
  static ClientError not_cancelled_or(const Connection& c, const error_code& ec, ClientError::Kind kind, std::string text,
                                      std::string step) {
    if (ec == asio::error::operation_aborted && !c.timed_out()) return detail::cancelled_error();
    return c.failure(ec, kind, std::move(text), std::move(step));
  }

  asio::awaitable<Result<ClientResponse, ClientError>> exchange(const asio::any_io_executor& executor,
                                                               std::shared_ptr<LoopEngine> engine,
                                                               std::shared_ptr<const Target> target,
                                                               const ClientRequest& request, const std::string& head,
                                                               Clock::time_point deadline) const {
    const bool head_request = request.method == "HEAD";
    std::shared_ptr<Connection> connection;
    // Only the first attempt may use a pooled connection, and only that attempt can be retried. A
    // failure on the second, fresh connection is final, so there are at most two attempts.
    for (int attempt = 0;; ++attempt) {
      connection = attempt == 0 ? engine->take(*target->origin) : nullptr;
      const bool reused = connection != nullptr;
      if (!connection) {
        connection = std::make_shared<Connection>(executor, *shared_, target->origin);
        auto connected = co_await connection->connect(*target, deadline);
        if (!connected) co_return connected.error();
      }
      // From here the request's total deadline guards every wait, replacing the connect or idle
      // deadline.
      connection->arm(deadline, Connection::Phase::Request);
      if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return detail::cancelled_error();
      auto [ec, written] = co_await connection->write(head, request.body);
      if (!ec) break;
      // Closed by the peer while it idled: nothing of this request reached it.
      if (reused && written == 0 && stale(ec) && !connection->timed_out()) {
        connection->close();
        continue;
      }
      co_return not_cancelled_or(*connection, ec, ClientError::Kind::Other, "the request could not be sent",
                                 fmt::format("writing the request to {}:{}", target->host, target->port));
    }

    for (;;) {
      // Each head, including every interim 1xx, gets a new parser. Bytes already buffered past one
      // head are kept for the next.
      connection->new_parser(head_request);
      if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return detail::cancelled_error();
      const error_code ec = co_await connection->read_header();
      if (ec)
        co_return not_cancelled_or(*connection, ec, ClientError::Kind::Other, "the back end's answer could not be read",
                                   fmt::format("reading the response head from {}:{}", target->host, target->port));
      const unsigned status = connection->parser().get().result_int();
      if (status == 101) {
        // After a 101 the bytes that follow are not HTTP, so the connection is closed and never
        // pooled.
        connection->close();
        co_return make_error(ClientError::Kind::Other, "the back end's answer could not be read",
                             {fmt::format("reading the response head from {}:{}", target->host, target->port),
                              "the back end switched protocols (101), which this client never asks for"},
                             101);
      }
      if (status >= 100 && status < 200) continue;  // an interim answer; the final one follows
      break;
    }

    auto& parser = connection->parser();
    const auto& message = parser.get();
    ClientResponse response;
    response.status = message.result_int();
    response.reason = std::string(message.reason());
    // The fields as sent, including any that split_fields kept out of the parser.
    response.headers = std::move(connection->fields());
    // An answer without a body, such as a reply to HEAD, a 204 or Content-Length 0, is already
    // done: the connection is finished now and no body is attached.
    if (parser.is_done()) {
      connection->finish();
      co_return std::move(response);
    }
    // No length is available for chunked or close-delimited bodies; read_all then grows its buffer
    // step by step.
    const auto length = parser.content_length();
    response.body = ResponseBody(std::make_unique<NativeBody>(std::move(engine), std::move(connection),
                                                              length ? *length : NativeBody::kNoLength));
    co_return std::move(response);
  }

  std::shared_ptr<const Shared> shared_;
  Engines engines_;
};

Result<void, ClientError> trust_extra(ssl::context& tls, const std::string& extra) {
  if (extra.empty()) return {};
  error_code ec;
  std::string what = "the extra certificate authorities";
  // PEM text is recognised by its BEGIN marker; anything else is treated as a file path, which is
  // named in the error.
  if (extra.find("-----BEGIN") != std::string::npos) {
    tls.add_certificate_authority(asio::buffer(extra), ec);
  } else {
    tls.load_verify_file(extra, ec);
    what += " in " + extra;
  }
  if (ec) return make_error(ClientError::Kind::Other, "cannot load " + what, {ec.message()}, ec.value());
  return {};
}

Result<HttpClient, ClientError> build(std::span<asio::io_context* const> loops, std::shared_ptr<Shared> shared) {
  if (loops.empty()) return detail::other_error("an HTTP client needs at least one event loop");
  error_code ec;
  // The system roots are loaded first and the extra authorities are added on top.
  shared->tls.set_default_verify_paths(ec);
  if (ec) return make_error(ClientError::Kind::Other, "cannot load the system's trusted roots", {ec.message()}, ec.value());
  if (auto r = trust_extra(shared->tls, shared->settings.extra_ca_certificates); !r) return r.error();
  Engines engines;
  // One LoopEngine for each loop, all sharing the same Shared.
  for (asio::io_context* loop : loops) engines.push_back(std::make_shared<LoopEngine>(loop, shared));
  return HttpClient(std::make_shared<const NativeClient>(std::move(shared), std::move(engines)));
}

}  // namespace

Result<HttpClient, ClientError> make_native_client(std::span<asio::io_context* const> loops, HttpClientSettings settings,
                                                   ProxyEnvironment proxies, HttpClient proxied) {
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  shared->proxies = std::move(proxies);
  // Only this overload sets a proxied client, so only its Targets can carry a proxy.
  shared->proxied.emplace(std::move(proxied));
  return build(loops, std::move(shared));
}

Result<HttpClient, ClientError> make_native_client(std::span<asio::io_context* const> loops, HttpClientSettings settings) {
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  return build(loops, std::move(shared));
}

Result<HttpClient, ClientError> make_native_client(asio::io_context& io, HttpClientSettings settings) {
  // Wraps the single loop in a one-element span for the general overload.
  asio::io_context* const loops[] = {&io};
  return make_native_client(loops, std::move(settings));
}

}  // namespace korvald

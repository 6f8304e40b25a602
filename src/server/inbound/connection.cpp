#include "server/inbound/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "log.hpp"
#include "server/inbound/access.hpp"
#include "server/inbound/body.hpp"
#include "server/inbound/client_stream.hpp"
#include "base/text.hpp"
#include "server/inbound/cors.hpp"
#include "server/inbound/dispatch.hpp"
#include "server/inbound/http1_message.hpp"
#include "server/inbound/http2_session.hpp"

namespace korvald {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Connection coroutines name the io_context's executor type: a type-erased
// executor costs a copy and a dispatch through a table at every suspension.
template <class T>
using Task = net::awaitable<T, ConnectionExecutor>;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable_t<ConnectionExecutor>{});
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kReadBufferSize = 16 * 1024;

using HeaderParser = http::request_parser<http::empty_body>;
// Everything the session reads or writes goes through the time bounds.
using Stream = ClientStream;

// How the current request wants its answer written.
struct Exchange {
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
};

// Writes a whole answer; true when the connection can carry another request.
Task<bool> write_whole(Stream& socket, WholeResponse& res, const Exchange& exchange) {
  res.version(exchange.version);
  res.keep_alive(exchange.keep_alive);
  res.prepare_payload();
  error_code ec;
  if (exchange.head) {
    http::response_serializer<http::string_body> serializer{res};
    std::tie(ec, std::ignore) = co_await http::async_write_header(socket, serializer, use_tuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(socket, res, use_tuple);
  }
  co_return !ec && exchange.keep_alive;
}

// While an answer waits on its back end (the handler, or a streamed body),
// the client may go away; the back-end request must end then, not at the next
// write. A readable socket is peeked, never read: bytes there belong to the
// next request. `on_leave` runs at most once, and never after destruction.
class ClientWatch {
 public:
  ClientWatch(Socket& socket, std::function<void()> on_leave) : socket_(socket), state_(std::make_shared<State>()) {
    state_->on_leave = std::move(on_leave);
    arm(socket_, state_);
  }
  ~ClientWatch() {
    state_->on_leave = nullptr;
    error_code ignored;
    socket_.cancel(ignored);
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  struct State {
    std::function<void()> on_leave;
  };

  static void arm(Socket& socket, const std::shared_ptr<State>& state) {
    socket.async_wait(Socket::wait_read, [&socket, state](const error_code& ec) {
      if (ec || !state->on_leave) return;
      char probe = 0;
      const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // a pipelined request: the client is still there
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return arm(socket, state);
      std::exchange(state->on_leave, nullptr)();
    });
  }

  Socket& socket_;
  std::shared_ptr<State> state_;
};

// The pieces of a streamed answer, each written as soon as it arrives;
// true when the source ended normally and the last chunk went out.
net::awaitable<bool> stream_body(Stream& socket, ChunkSource& source, bool chunked) {
  constexpr auto tuple = net::as_tuple(net::use_awaitable);
  const ClientWatch watch{socket.socket(), [&source] { source.cancel(); }};
  for (;;) {
    auto piece = co_await source.next();
    if (!piece) co_return false;
    if (!*piece) break;
    const std::string& data = **piece;
    if (data.empty()) continue;
    error_code ec;
    if (chunked) {
      std::tie(ec, std::ignore) = co_await net::async_write(socket, http::make_chunk(net::buffer(data)), tuple);
    } else {
      std::tie(ec, std::ignore) = co_await net::async_write(socket, net::buffer(data), tuple);
    }
    if (ec) co_return false;
  }
  if (chunked) {
    auto [ec, n] = co_await net::async_write(socket, http::make_chunk_last(), tuple);
    if (ec) co_return false;
  }
  co_return true;
}

// Writes a streamed answer piece by piece as the source yields it: chunked
// on HTTP/1.1, close-delimited on HTTP/1.0. A failure of the source ends the
// connection without the last chunk, so the client sees a broken stream
// rather than a clean end.
Task<bool> write_streamed(Stream& socket, Response& res, const Exchange& exchange) {
  http::response<http::empty_body> head{static_cast<http::status>(res.status), exchange.version};
  insert_fields(head, res.headers);
  const bool chunked = exchange.version >= 11;
  const bool keep_alive = exchange.keep_alive && chunked;
  head.keep_alive(keep_alive);
  head.chunked(chunked);
  http::response_serializer<http::empty_body> serializer{head};
  auto [hec, hn] = co_await http::async_write_header(socket, serializer, use_tuple);
  if (hec) co_return false;
  if (exchange.head) co_return keep_alive;

  // Sources are ordinary awaitables; the body runs as a task of its own.
  co_return co_await net::co_spawn(socket.get_executor(), stream_body(socket, *res.stream, chunked),
                                   net::use_awaitable_t<ConnectionExecutor>{}) &&
      keep_alive;
}

// Writes a handler's answer, whole or streamed.
Task<bool> write_response(Stream& socket, Response&& res, const Exchange& exchange) {
  if (res.stream) co_return co_await write_streamed(socket, res, exchange);
  WholeResponse whole = to_beast(std::move(res));
  co_return co_await write_whole(socket, whole, exchange);
}

enum class Discarded { All, TooLarge, Failed };

// Reads and drops the body of a request whose route ignores it, so the next
// request on the connection starts at the right byte. No more than a chat
// body is read: past that the connection closes after the answer.
Task<Discarded> discard_body(Stream& socket, beast::flat_buffer& buffer, HeaderParser& header) {
  if (header.is_done()) co_return Discarded::All;
  if (const auto length = header.content_length(); length && *length > kJsonBodyLimit) co_return Discarded::TooLarge;
  http::request_parser<http::buffer_body> parser{std::move(header)};
  parser.body_limit(kJsonBodyLimit);
  std::array<char, 8192> scratch{};
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::body_limit) co_return Discarded::TooLarge;
    if (ec) co_return Discarded::Failed;
  }
  co_return Discarded::All;
}

// Discards an ignored body; false when the connection is done for.
Task<bool> skip_body(Stream& socket, beast::flat_buffer& buffer, HeaderParser& header, Exchange& exchange) {
  // Awaited outside the switch: with the co_await in its condition GCC 12's
  // code never got past it.
  const Discarded discarded = co_await discard_body(socket, buffer, header);
  switch (discarded) {
    case Discarded::All: co_return true;
    case Discarded::TooLarge: exchange.keep_alive = false; co_return true;
    case Discarded::Failed: break;
  }
  co_return false;
}

Task<bool> refuse(Stream& socket, const BodyRejection& rejection, Exchange exchange) {
  co_return co_await write_response(socket, rejection_response(rejection), exchange);
}

// The chat route, its head admitted: read the body, then hand it over.
Task<bool> serve_chat(Stream& socket, beast::flat_buffer& buffer, HeaderParser& header, const Router& router,
                      Exchange exchange) {
  const auto& req = header.get();
  if (!header.is_done() && req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    auto [ec, n] = co_await http::async_write(socket, go_on, use_tuple);
    if (ec) co_return false;
  }

  http::request_parser<http::string_body> parser{std::move(header)};
  parser.body_limit(kJsonBodyLimit);
  if (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (ec) {
      // A client that stopped sending gets no answer.
      if (ec == net::error::timed_out) co_return false;
      exchange.keep_alive = false;
      if (ec == http::error::body_limit) co_return co_await refuse(socket, length_limit_exceeded(), exchange);
      co_return co_await refuse(socket, buffer_failure(ec.message()), exchange);
    }
  }

  // `req` belonged to the header parser, which the body parser took over.
  auto& full = parser.get();
  Request request{.method = std::string(full.method_string()),
                  .target = std::string(full.target()),
                  .headers = header_list(full)};
  // The handler is an ordinary awaitable; run it as a task of its own, which
  // is cancelled (and with it its back-end request) if the client leaves.
  net::cancellation_signal client_left;
  std::optional<ClientWatch> watch;
  watch.emplace(socket.socket(), [&client_left] { client_left.emit(net::cancellation_type::terminal); });
  Response res = co_await net::co_spawn(
      socket.get_executor(), answer_chat(router, std::move(request), std::move(full.body())),
      net::bind_cancellation_slot(client_left.slot(), net::use_awaitable_t<ConnectionExecutor>{}));
  watch.reset();
  co_return co_await write_response(socket, std::move(res), exchange);
}

HeadFacts head_facts(const HeaderParser& header) {
  const auto& req = header.get();
  HeadFacts facts;
  facts.method = req.method_string();
  facts.target = req.target();
  if (const auto it = req.find(http::field::content_type); it != req.end()) facts.content_type = it->value();
  if (const auto length = header.content_length()) facts.content_length = *length;
  return facts;
}

constexpr std::string_view kSwitchingToHttp2 =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

bool lists_token(std::string_view list, std::string_view token) {
  for (;;) {
    const auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma), " \t"), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// A request that asks to go on in HTTP/2 (Upgrade: h2c with one valid
// HTTP2-Settings). One with a body is served in HTTP/1.1 instead, as the
// upgrade allows: the body would otherwise have to be read before switching.
std::optional<Http2Upgrade> h2c_upgrade(const HeaderParser& header) {
  const auto& req = header.get();
  if (req.version() != 11 || !header.is_done()) return std::nullopt;
  const auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end() || !lists_token(upgrade->value(), "h2c")) return std::nullopt;
  if (req.count("HTTP2-Settings") != 1) return std::nullopt;
  auto settings = base64url_decode(req["HTTP2-Settings"]);
  // A SETTINGS payload is a whole number of six-byte entries.
  if (!settings || settings->size() % 6 != 0) return std::nullopt;
  Http2Upgrade out;
  out.settings = std::move(*settings);
  out.request.method = req.method_string();
  out.request.target = req.target();
  out.head = req.method() == http::verb::head;
  for (const auto& field : req) {
    const auto name = field.name();
    if (name == http::field::connection || name == http::field::upgrade || iequals(field.name_string(), "HTTP2-Settings"))
      continue;
    out.request.headers.emplace_back(field.name_string(), field.value());
  }
  return out;
}

// A request the parser rejected: answer once, then close.
Task<void> refuse_malformed(Stream& socket, const error_code& ec) {
  Response res;
  res.status = ec == http::error::header_limit ? 431 : 400;
  apply_cors(res);
  co_await write_response(socket, std::move(res), Exchange{.version = 11, .keep_alive = false});
}

// A request the parser refused, as opposed to a peer that went away.
bool is_malformed_request(const error_code& ec) {
  const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Serves HTTP/1.1 until the connection is done, or until a request asks to
// go on in HTTP/2 and is answered 101: then the upgrade, with the bytes read
// past its head in `received`.
Task<std::optional<Http2Upgrade>> session(Stream& socket, const Router& router, beast::flat_buffer& buffer,
                                          std::string& received) {
  for (bool first = true;; first = false) {
    // A kept-alive connection waits for the next request's first byte under
    // its own limit; the head's limit starts there.
    if (!first && buffer.size() == 0) {
      socket.read_within(router.timeouts.keep_alive);
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadBufferSize), use_tuple);
      if (ec) co_return std::nullopt;
      buffer.commit(n);
    }
    // The first head's limit runs from the connection's start.
    if (!first) socket.read_within(router.timeouts.header);
    HeaderParser header;
    // The route decides the body limit once the header is known.
    header.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, header, use_tuple);
    socket.per_operation();
    if (ec) {
      if (is_malformed_request(ec)) co_await refuse_malformed(socket, ec);
      co_return std::nullopt;
    }

    const auto& req = header.get();
    Exchange exchange{
        .version = req.version(), .keep_alive = req.keep_alive(), .head = req.method() == http::verb::head};
    // Refused before any route runs; the unread body goes with the connection.
    if (auto refusal = screen_request(req, req.version(), router.access)) {
      exchange.keep_alive = false;
      co_await write_response(socket, std::move(*refusal), exchange);
      co_return std::nullopt;
    }
    if (auto upgrade = h2c_upgrade(header)) {
      auto [uec, un] = co_await net::async_write(socket, net::buffer(kSwitchingToHttp2), use_tuple);
      if (uec) co_return std::nullopt;
      received.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
      co_return upgrade;
    }
    const Admission admission = admit(head_facts(header));
    bool keep = false;
    if (admission.step == Step::ReadChat) {
      keep = co_await serve_chat(socket, buffer, header, router, exchange);
    } else if (admission.step == Step::Refuse) {
      // The unread body would be taken for the next request.
      if (!header.is_done()) exchange.keep_alive = false;
      keep = co_await refuse(socket, admission.refusal, exchange);
    } else {
      if (!co_await skip_body(socket, buffer, header, exchange)) co_return std::nullopt;
      const std::string* wire = admission.step == Step::Info ? router.prerendered(admission.endpoint) : nullptr;
      if (wire != nullptr && exchange.version == 11 && exchange.keep_alive && !exchange.head) {
        auto [wec, written] = co_await net::async_write(socket, net::buffer(*wire), use_tuple);
        keep = !wec;
      } else if (admission.step == Step::Preflight) {
        keep = co_await write_response(socket, preflight_response(), exchange);
      } else {
        keep = co_await write_response(socket, router.info_response(admission.endpoint), exchange);
      }
    }
    if (!keep) co_return std::nullopt;
  }
}

enum class Protocol { Http1, Http2, Gone };

// Tells HTTP/2 from HTTP/1.1 by the first bytes. Reads only while what came
// so far could still be the preface, which an HTTP/1.1 request line never
// is past its second byte, so HTTP/1.1 costs no extra read; the reads stop
// at the head deadline however slowly the bytes come.
Task<Protocol> sniff(Stream& socket, beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view seen{static_cast<const char*>(buffer.data().data()), buffer.size()};
    const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) co_return Protocol::Http1;
    if (n == kHttp2Preface.size()) co_return Protocol::Http2;
    auto [ec, got] = co_await socket.async_read_some(buffer.prepare(kReadBufferSize), use_tuple);
    if (ec) co_return Protocol::Gone;
    buffer.commit(got);
  }
}

bool is_per_connection_accept_error(const error_code& ec) {
  // Failures of the one pending connection (Linux reports some network
  // errors through accept); the listener itself is fine.
  return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == net::error::connection_refused || ec == net::error::network_down ||
         ec == net::error::network_unreachable || ec == net::error::host_unreachable ||
         ec == net::error::no_protocol_option || ec == net::error::operation_not_supported ||
         ec == error_code(EPROTO, net::error::get_system_category()) ||
         ec == error_code(EHOSTDOWN, net::error::get_system_category()) ||
         ec == error_code(ENONET, net::error::get_system_category()) ||
         ec == net::error::try_again || ec == net::error::interrupted;
}

bool is_resource_exhaustion(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == error_code(ENFILE, net::error::get_system_category()) ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

// Closing with unread request bytes in the kernel buffer makes it send a
// reset, which can destroy the answer still on its way to the client (an
// early 413 is the usual case). So stop sending, then read and drop what the
// client still sends until it closes, for a bounded time. Runs on a strand of
// its own so the deadline cannot race the reads.
net::awaitable<void> close_gracefully(Socket connection) {
  try {
    const auto socket = std::make_shared<Socket>(std::move(connection));
    error_code ignored;
    socket->shutdown(Socket::shutdown_send, ignored);
    net::steady_timer deadline{co_await net::this_coro::executor, kLingerTime};
    // An expiry already queued when the reads end must not reach a closed socket.
    deadline.async_wait([weak = std::weak_ptr<Socket>(socket)](const error_code& ec) {
      error_code cancel_ignored;
      if (auto alive = weak.lock(); alive && !ec) alive->cancel(cancel_ignored);
    });
    std::array<char, 16384> scratch{};
    for (;;) {
      auto [ec, n] = co_await socket->async_read_some(net::buffer(scratch), net::as_tuple(net::use_awaitable));
      if (ec) break;
    }
    deadline.cancel();
    socket->close(ignored);
  } catch (const std::exception& e) {
    logger(LogTarget::Server)->error("Connection close failed: {}", e.what());
  }
}

}  // namespace

Task<void> serve_connection(Socket socket, std::shared_ptr<const Router> router) {
  try {
    bool timed_out = false;
    bool http2 = false;
    std::string received;
    std::optional<Http2Upgrade> upgrade;
    {
      Stream stream{socket, router->timeouts.body, router->timeouts.write};
      // The first request's head, HTTP/2 preface included, is due within
      // the head limit of the connection's start.
      stream.read_within(router->timeouts.header);
      beast::flat_buffer buffer;
      // Beast reads no more than the free space (at least 512 bytes) per call;
      // room for a typical request keeps it to one read instead of a dozen.
      buffer.reserve(kReadBufferSize);
      const Protocol protocol = co_await sniff(stream, buffer);
      if (protocol == Protocol::Http2) {
        http2 = true;
        received.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
      } else if (protocol == Protocol::Http1) {
        upgrade = co_await session(stream, *router, buffer, received);
        http2 = upgrade.has_value();
      }
      timed_out = stream.timed_out();
    }
    if (http2 && !timed_out) timed_out = co_await serve_http2(socket, *router, std::move(received), std::move(upgrade));
    // A client that stalled is owed nothing more, not even the drain.
    if (timed_out) co_return;
    auto strand = net::make_strand(socket.get_executor());
    net::co_spawn(strand, close_gracefully(std::move(socket)), net::detached);
  } catch (const std::exception& e) {
    logger(LogTarget::Server)->error("Connection failed: {}", e.what());
  } catch (...) {
    logger(LogTarget::Server)->error("Connection failed: unknown exception");
  }
}

Task<error_code> accept_loop(Acceptor& acceptor, std::shared_ptr<const Router> router,
                             std::vector<net::io_context*> loops) {
  const auto executor = co_await net::this_coro::executor;
  if (loops.empty()) loops.push_back(&executor.context());
  std::size_t next = 0;
  for (;;) {
    net::io_context& loop = *loops[next];
    next = (next + 1) % loops.size();
    auto [ec, socket] = co_await acceptor.async_accept(loop, use_tuple);
    if (ec) {
      if (is_per_connection_accept_error(ec)) continue;
      if (!is_resource_exhaustion(ec)) co_return ec;
      // Out of descriptors or memory: back off instead of spinning.
      logger(LogTarget::Server)->error("Accept failed: {}", ec.message());
      net::steady_timer pause{executor, std::chrono::seconds(1)};
      co_await pause.async_wait(use_tuple);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto socket_executor = socket.get_executor();
    net::co_spawn(socket_executor, serve_connection(std::move(socket), router), [](const std::exception_ptr& failure) {
      if (failure) logger(LogTarget::Server)->error("Connection task failed");
    });
  }
}

}  // namespace korvald

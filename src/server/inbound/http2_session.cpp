/*
 * Runs HTTP/2 on one connection with nghttp2. The session parses what read_loop feeds it and calls
 * back into Connection, which makes an H2Stream per request, screens and admits its head, keeps a
 * chat body and submits each answer. write_loop runs in serve_http2's own coroutine, drains the
 * session's output to the socket and sleeps on the wake_ timer between batches, while
 * watch_deadlines ends a connection that idles or stalls. The reader, the watcher, handlers and
 * body pulls are counted in tasks, and serve_http2 waits for that count to reach zero before the
 * Connection goes away.
 */
#include "server/inbound/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "log.hpp"
#include "server/inbound/access.hpp"
#include "server/inbound/cors.hpp"
#include "server/inbound/dispatch.hpp"

namespace korvald {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

template <class T>
using Task = net::awaitable<T, ConnectionExecutor>;
// Completions arrive as (error_code, result) tuples instead of exceptions, so a failed read or
// write or a cancelled timer wait is handled as a value in the loops below.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable_t<ConnectionExecutor>{});
using Clock = std::chrono::steady_clock;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, ConnectionExecutor>;

// Advertised in the SETTINGS sent by start, bounding the streams a client may keep open at once
// and so the H2Stream records it holds.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Bytes of one request's header fields, names and values, as HPACK counts them.
constexpr std::uint32_t kMaxHeaderListSize = 64 * 1024;
// Per-stream window advertised in SETTINGS: a client may send up to 1 MiB of one body before it
// must wait for more window.
constexpr std::uint32_t kInitialWindow = 1024 * 1024;
// Output gathered from the session before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Size of one socket read; each read is handed whole to nghttp2_session_mem_recv.
constexpr std::size_t kReadSize = 16 * 1024;
// Resets a client may send: a burst, then so many per second. Each reset of a
// running request costs a handler and a back-end request, so a client that
// opens and cancels streams in a loop gets GOAWAY instead.
constexpr std::uint64_t kResetBurst = 200;
// Passed with kResetBurst to nghttp2's stream reset rate limit in start.
constexpr std::uint64_t kResetsPerSecond = 20;
// Flood bounds: unanswered PING/SETTINGS acknowledgements queued, SETTINGS
// entries per frame, CONTINUATION frames per header block.
constexpr std::size_t kMaxOutboundAck = 100;
constexpr std::size_t kMaxSettings = 32;
constexpr std::size_t kMaxContinuations = 16;

class Connection;

// One request and its answer.
struct H2Stream {
  std::int32_t id = 0;
  Request request;
  std::string authority;
  // Running HPACK size of the request's fields, pseudo-fields included; once past
  // kMaxHeaderListSize the stream is answered 431.
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  // Set from :method; a HEAD answer keeps its status, fields and content-length but sends no body.
  bool head = false;
  bool expect_chat = false;  // admitted to the chat route: the body is kept
  std::string body;
  bool answered = false;  // a handler runs, or an answer was submitted
  bool sending = false;   // the answer's body has not all gone out
  bool closed = false;    // the stream is gone from the session
  bool handler_running = false;
  // Its slot is bound to the chat handler in start_chat; emitting it ends the handler and the
  // back-end request it runs.
  net::cancellation_signal cancel;

  // The answer's body: whole, or pulled from `source` a piece at a time.
  std::string whole;
  // Read position in `whole`, or in `piece` when the body is streamed; reset to zero with each new
  // piece.
  std::size_t offset = 0;
  std::unique_ptr<ChunkSource> source;
  // The last piece pulled from `source`, served across as many read_body calls as the window
  // needs.
  std::string piece;
  // A pull task is in flight; read_body starts at most one at a time.
  bool pulling = false;
  // `source` reported its end; the next read_body that finds the piece used up ends the stream.
  bool source_ended = false;
};

Connection& of(void* user_data);

// Owns the nghttp2 session of one connection and the streams in it. The session is created with
// `this` as user data, so every nghttp2 callback lands on the members below, and the loops,
// handlers and pulls are all started on the socket's executor.
class Connection {
 public:
  Connection(Socket& socket, const Router& router)
      : socket_(socket), router_(router), wake_(socket.get_executor()), deadline_timer_(socket.get_executor()) {}
  // The session is deleted here whether or not start succeeded, since start can fail after the
  // session exists.
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool start(const std::optional<Http2Upgrade>& upgrade);
  Task<void> read_loop(std::string received);
  Task<void> write_loop();
  Task<void> watch_deadlines();
  void shutdown();
  Task<void> wait_for_tasks();

  bool timed_out() const { return timed_out_; }
  // Tasks that still refer to this connection: the reader, the deadline watch, each chat handler
  // and each pull. wait_for_tasks keeps the connection alive until this reaches zero.
  unsigned tasks = 0;

  // wake_ only ever waits with an expiry of max, so cancelling it is how other tasks tell
  // write_loop or wait_for_tasks to look again.
  void wake() { wake_.cancel(); }

  // nghttp2 callbacks.
  int on_begin_headers(const nghttp2_frame* frame);
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_data(std::int32_t id, std::string_view data);
  int on_stream_close(std::int32_t id, std::uint32_t code);
  ssize_t read_body(H2Stream& stream, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

 private:
  H2Stream* find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  // Used where the stream must outlive its map entry, such as a spawned handler or pull; find
  // serves callbacks that use it only within the call.
  std::shared_ptr<H2Stream> shared(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void on_request_head(H2Stream& stream);
  void on_request_end(H2Stream& stream);
  void answer(H2Stream& stream, Response res);
  void start_chat(const std::shared_ptr<H2Stream>& stream);
  void pull(const std::shared_ptr<H2Stream>& stream);
  void on_pulled(H2Stream& stream, ChunkSource::Pull pull);
  Clock::time_point deadline() const;
  bool stalled_on_window() const;
  void rearm();

  Socket& socket_;
  const Router& router_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  Timer wake_;
  Timer deadline_timer_;
  // Expiry the deadline timer is waiting for; rearm compares against it so the timer is restarted
  // only when a deadline moves earlier.
  Clock::time_point armed_at_ = Clock::time_point::max();
  // Start of the connection, the base of the header timeout before the first request head.
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_read_ = Clock::now();
  // When the last stream closed, the base of the keep-alive timeout.
  Clock::time_point idle_since_ = Clock::now();
  // Finite only while a socket write is in flight.
  Clock::time_point write_deadline_ = Clock::time_point::max();
  // End of the last completed write, the base of the write limit while a window stays shut.
  Clock::time_point last_sent_ = Clock::now();
  // Set by the first request head; until then only the header timeout applies.
  bool served_any_ = false;
  bool closing_ = false;
  // The socket failed or was cut; write_loop stops without writing more.
  bool peer_gone_ = false;
  // read_loop has finished; write_loop then stops once the session has nothing queued.
  bool reading_done_ = false;
  bool timed_out_ = false;
};

// nghttp2 hands back the pointer given to nghttp2_session_server_new2, which is this Connection.
Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

nghttp2_nv nv(std::string_view name, std::string_view value) {
  // nghttp2 copies both (no NO_COPY flag), so views of temporaries do.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Fields that belong to an HTTP/1.1 connection and are malformed in HTTP/2.
bool is_connection_specific(std::string_view lower_name) {
  // Applied to lowercased response names in answer, where such fields are dropped without a log
  // line.
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "te";
}

// Creates the server session with its flood and reset limits and queues the server's SETTINGS; for
// an h2c upgrade it also takes over the HTTP/1.1 request as stream 1. Returns false on any
// failure, leaving a session that was made for the destructor to free.
bool Connection::start(const std::optional<Http2Upgrade>& upgrade) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  // Captureless lambdas convert to the C function pointers nghttp2 expects; each forwards to the
  // member of the Connection found from the user pointer, and those members all return 0.
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        return of(user).on_begin_headers(frame);
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        return of(user).on_header(frame, view(name, namelen), view(value, valuelen));
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) { return of(user).on_frame_recv(frame); });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user) { return of(user).on_data(id, view(data, len)); });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        return of(user).on_stream_close(id, code);
      });

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_max_outbound_ack(option, kMaxOutboundAck);
  nghttp2_option_set_max_settings(option, kMaxSettings);
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
  const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
  // The session keeps its own copies, so the option and callback holders are freed as soon as it
  // is made.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    // Reset so the destructor does not delete a session that was never made.
    session_ = nullptr;
    return false;
  }

  // Queued only; it goes out when write_loop first drains the session.
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindow},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
  // h2c upgrade: the client's settings payload is applied and stream 1 is opened for the request
  // that asked to upgrade, with the HEAD flag telling nghttp2 its answer has no body.
  if (upgrade) {
    const auto& payload = upgrade->settings;
    if (nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                                 upgrade->head ? 1 : 0, nullptr) != 0) {
      return false;
    }
    // The request arrived whole over HTTP/1.1, so it is screened and admitted here like a received
    // head, then ended at once unless that already answered it.
    auto stream = std::make_shared<H2Stream>();
    stream->id = 1;
    stream->request = upgrade->request;
    stream->head = upgrade->head;
    streams_.emplace(1, stream);
    on_request_head(*stream);
    if (!stream->answered && !stream->closed) on_request_end(*stream);
  }
  return true;
}

// Only a request's opening HEADERS makes a stream. rearm runs because an unanswered stream moves
// the read limit from keep-alive to the body timeout.
int Connection::on_begin_headers(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<H2Stream>();
  stream->id = frame->hd.stream_id;
  streams_.emplace(stream->id, std::move(stream));
  rearm();
  return 0;
}

int Connection::on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  H2Stream* stream = find(frame->hd.stream_id);
  // Trailers and unknown streams: their fields are not kept.
  if (stream == nullptr || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // HPACK's own reckoning: 32 bytes of overhead per field.
  stream->header_bytes += name.size() + value.size() + 32;
  // A field `content-type: application/json` counts 12 + 16 + 32 = 60 bytes. Once the sum passes
  // 64 KiB the kept fields are freed and later ones skipped, and on_request_head answers 431.
  if (stream->header_bytes > kMaxHeaderListSize) {
    stream->headers_too_large = true;
    stream->request.headers.clear();
    return 0;
  }
  if (stream->headers_too_large) return 0;
  // Known pseudo-fields fill the request, other pseudo-fields are not kept, and ordinary fields
  // are kept in arrival order.
  if (name == ":method") {
    stream->request.method = value;
    stream->head = value == "HEAD";
  } else if (name == ":path") {
    stream->request.target = value;
  } else if (name == ":authority") {
    stream->authority = value;
  } else if (!name.starts_with(':')) {
    stream->request.headers.emplace_back(name, value);
  }
  return 0;
}

// Runs after a whole frame: a request's HEADERS goes through admission, and END_STREAM on HEADERS
// or DATA ends the request. The answered check keeps a stream refused at its head from starting a
// handler.
int Connection::on_frame_recv(const nghttp2_frame* frame) {
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    auto stream = shared(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) on_request_head(*stream);
    if (ends && !stream->answered && !stream->closed) on_request_end(*stream);
  } else if (frame->hd.type == NGHTTP2_DATA && ends) {
    auto stream = shared(frame->hd.stream_id);
    if (stream && !stream->answered && !stream->closed) on_request_end(*stream);
  }
  return 0;
}

// Keeps body bytes only for streams admitted to the chat route and not yet answered; other bodies
// are consumed by nghttp2 and not kept. Past the limit the kept text is freed and the refusal
// submitted at once, and `answered` then drops the rest.
int Connection::on_data(std::int32_t id, std::string_view data) {
  H2Stream* stream = find(id);
  if (stream == nullptr || !stream->expect_chat || stream->answered) return 0;
  if (stream->body.size() + data.size() > kJsonBodyLimit) {
    std::string().swap(stream->body);
    answer(*stream, rejection_response(length_limit_exceeded()));
    return 0;
  }
  stream->body.append(data);
  return 0;
}

// Either submits an answer at once or marks the stream to keep its body for the chat handler;
// every path does one of the two.
void Connection::on_request_head(H2Stream& stream) {
  served_any_ = true;
  if (stream.headers_too_large) {
    Response res;
    res.status = 431;
    apply_cors(res);
    return answer(stream, std::move(res));
  }
  // :authority stands in for Host. A Host field that names the same is one
  // host; one that names another makes two, which screening refuses.
  auto& headers = stream.request.headers;
  // With no Host field find_header yields no value, which also compares unequal, so the authority
  // is added as Host.
  if (!stream.authority.empty() && find_header(headers, "host") != std::string_view(stream.authority)) {
    headers.emplace_back("host", stream.authority);
  }
  // A refusal from screening is sent as it stands and no route is chosen.
  if (auto refusal = screen_request(headers, 20, router_.access)) return answer(stream, std::move(*refusal));

  HeadFacts facts;
  facts.method = stream.request.method;
  facts.target = stream.request.target;
  facts.content_type = find_header(headers, "content-type");
  if (const auto length = find_header(headers, "content-length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // nghttp2 has refused a length that is not a number.
    if (ec == std::errc{} && end == length->data() + length->size()) facts.content_length = n;
  }
  // admit decides by method, path, content type and length, so OPTIONS on any path gives
  // Preflight; ReadChat only marks the stream, and the handler starts when the request ends.
  const Admission admission = admit(facts);
  switch (admission.step) {
    case Step::Preflight: return answer(stream, preflight_response());
    case Step::Info: return answer(stream, router_.info_response(admission.endpoint));
    case Step::Refuse: return answer(stream, rejection_response(admission.refusal));
    case Step::ReadChat: stream.expect_chat = true; return;
  }
}

// Only a chat request has work left at its end, since the others were answered from their head;
// shared() gives the handler its own reference to the stream.
void Connection::on_request_end(H2Stream& stream) {
  if (!stream.expect_chat) return;
  if (auto shared_stream = shared(stream.id)) start_chat(shared_stream);
}

// Marks the stream answered before the handler runs, so later DATA and END_STREAM cannot start a
// second one. The request and body move into the task, leaving the stream with neither.
void Connection::start_chat(const std::shared_ptr<H2Stream>& stream) {
  stream->answered = true;
  stream->handler_running = true;
  ++tasks;
  rearm();
  // Runs as a task of its own, cancelled (and with it its back-end request)
  // when the client resets the stream or the connection ends.
  net::co_spawn(socket_.get_executor(),
                answer_chat(router_, std::move(stream->request), std::exchange(stream->body, {})),
                net::bind_cancellation_slot(stream->cancel.slot(), [this, stream](std::exception_ptr failure,
                                                                                  Response res) {
                  // Runs whatever the outcome, and the captured shared_ptr keeps the record alive
                  // even after a reset has erased it from streams_.
                  --tasks;
                  stream->handler_running = false;
                  // Nothing is submitted for a closed stream or a closing connection; an exception
                  // from the handler becomes a bare 500 with CORS headers.
                  if (!stream->closed && !closing_) {
                    if (failure) {
                      res = Response{};
                      res.status = 500;
                      apply_cors(res);
                    }
                    answer(*stream, std::move(res));
                  }
                  // Wakes write_loop to send the answer, or wait_for_tasks to see the count drop.
                  wake();
                }));
}

// Submits the status and fields to nghttp2 and, when a body is owed, a data provider that reads it
// through read_body.
void Connection::answer(H2Stream& stream, Response res) {
  stream.answered = true;
  std::vector<nghttp2_nv> fields;
  std::vector<std::string> names;
  // Reserved so no push_back moves the lowercased strings, which the nv entries point into until
  // nghttp2_submit_response copies them.
  names.reserve(res.headers.size() + 1);
  const std::string status = std::to_string(res.status);
  fields.push_back(nv(":status", status));
  for (const auto& [name, value] : res.headers) {
    // HTTP/2 field names must be lowercase, so every check runs on the lowered name.
    std::string lower = to_lower_ascii(name);
    if (!is_http_token(lower) || has_line_break_or_nul(value) || is_connection_specific(lower) ||
        lower == "content-length") {
      // Connection fields and content-length are dropped quietly, since content-length is written
      // below from the body itself; only malformed fields are logged.
      if (!is_connection_specific(lower) && lower != "content-length") {
        logger(LogTarget::Server)->debug("Response header not written: {}: {}", log_safe(name), log_safe(value));
      }
      continue;
    }
    names.push_back(std::move(lower));
    fields.push_back(nv(names.back(), value));
  }
  std::string length;
  nghttp2_data_provider provider{};
  // read_body finds the stream again through source.ptr.
  provider.source.ptr = &stream;
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                              std::uint32_t* flags, nghttp2_data_source* source, void* user) -> ssize_t {
    return of(user).read_body(*static_cast<H2Stream*>(source->ptr), buf, len, flags);
  };
  bool has_body = false;
  // A streamed body goes without content-length; END_STREAM marks its end.
  if (res.stream && !stream.head) {
    stream.source = std::move(res.stream);
    has_body = true;
  } else if (res.stream) {
    // Dropping the source abandons the back-end transfer a HEAD does not need.
    res.stream.reset();
  } else {
    // A whole body gets content-length even for HEAD, announcing the size a GET would get. An
    // empty or HEAD body submits no provider, so the HEADERS frame itself ends the stream.
    length = std::to_string(res.body.size());
    fields.push_back(nv("content-length", length));
    stream.whole = std::move(res.body);
    has_body = !stream.head && !stream.whole.empty();
  }
  // Only streams with body still owed are looked at by stalled_on_window.
  stream.sending = has_body;
  const int rv = nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                         has_body ? &provider : nullptr);
  // A failed submit resets the stream so the client is not left waiting for an answer.
  if (rv != 0) {
    logger(LogTarget::Server)->debug("HTTP/2 answer not submitted: {}", nghttp2_strerror(rv));
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  }
  wake();
}

// Called by nghttp2 for each DATA frame it builds, with `length` bytes of room. A 40 000-byte
// whole body offered 16 384 bytes a call goes out as 16 384, 16 384 and 7 232, the last with EOF,
// after which the text is freed.
ssize_t Connection::read_body(H2Stream& stream, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  if (!stream.source) {
    const std::size_t n = std::min(length, stream.whole.size() - stream.offset);
    std::copy_n(stream.whole.data() + stream.offset, n, buf);
    stream.offset += n;
    if (stream.offset == stream.whole.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream.sending = false;
      std::string().swap(stream.whole);
    }
    return static_cast<ssize_t>(n);
  }
  // Streamed: what is left of the current piece is served first; only once it is used up is the
  // end or a new pull considered.
  if (stream.offset < stream.piece.size()) {
    const std::size_t n = std::min(length, stream.piece.size() - stream.offset);
    std::copy_n(stream.piece.data() + stream.offset, n, buf);
    stream.offset += n;
    return static_cast<ssize_t>(n);
  }
  if (stream.source_ended) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    stream.sending = false;
    return 0;
  }
  // Only pulled when the stream's window has room, so a client that reads
  // slowly slows the back end, as on HTTP/1.1.
  if (!stream.pulling) {
    if (auto shared_stream = shared(stream.id)) pull(shared_stream);
  }
  // DEFERRED stops DATA on this stream until on_pulled calls nghttp2_session_resume_data.
  return NGHTTP2_ERR_DEFERRED;
}

// Runs source->next() in a task counted in tasks; the coroutine holds the stream's shared_ptr, so
// the record outlives a close that erases it.
void Connection::pull(const std::shared_ptr<H2Stream>& stream) {
  stream->pulling = true;
  ++tasks;
  // Sources are ordinary awaitables; each piece is pulled by a task of its own.
  auto next = [](std::shared_ptr<H2Stream> s, Connection* self) -> net::awaitable<void> {
    auto piece = co_await s->source->next();
    self->on_pulled(*s, std::move(piece));
  };
  // The completion ignores a failure and only lowers tasks and wakes the writer.
  net::co_spawn(socket_.get_executor(), next(stream, this), [this](std::exception_ptr) {
    --tasks;
    wake();
  });
}

void Connection::on_pulled(H2Stream& stream, ChunkSource::Pull piece) {
  stream.pulling = false;
  // After a close or during shutdown the session is not touched and the piece is dropped.
  if (stream.closed || closing_) return;
  if (!piece) {
    // The back end broke off: the client must see a broken stream, not an end.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  } else if (!*piece) {
    stream.source_ended = true;
    nghttp2_session_resume_data(session_, stream.id);
  } else {
    // A new piece restarts offset at zero, and resuming DATA makes nghttp2 call read_body again.
    stream.piece = std::move(**piece);
    stream.offset = 0;
    nghttp2_session_resume_data(session_, stream.id);
  }
  wake();
}

// Called by nghttp2 for every stream that ends, whether by answer, reset or session end. The
// shared_ptr is moved out before the erase, so the record lives through this function and any task
// still holding it.
int Connection::on_stream_close(std::int32_t id, std::uint32_t) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  const std::shared_ptr<H2Stream> stream = std::move(it->second);
  streams_.erase(it);
  stream->closed = true;
  // Reset by the client, or cut short: whatever still works for it stops.
  if (stream->handler_running) stream->cancel.emit(net::cancellation_type::terminal);
  if (stream->source && !stream->source_ended) stream->source->cancel();
  // The keep-alive timeout counts from the moment no stream is left.
  if (streams_.empty()) idle_since_ = Clock::now();
  rearm();
  return 0;
}

// Feeds nghttp2 the bytes read before the session began, then reads the socket until the session
// wants no more input, the peer fails or shutdown begins. Each read may queue answers and
// acknowledgements, so write_loop is woken after it.
Task<void> Connection::read_loop(std::string received) {
  if (!received.empty()) {
    const auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(received.data()),
                                            received.size());
    // A failure on the early bytes ends reading at once with GOAWAY queued.
    if (n < 0) {
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      reading_done_ = true;
      co_return;
    }
    wake();
  }
  std::array<std::uint8_t, kReadSize> buffer{};
  while (!closing_ && nghttp2_session_want_read(session_) != 0) {
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(buffer), use_tuple);
    // shutdown cancels the socket, which completes the read with an error; closing_ tells that
    // apart from the peer going away.
    if (closing_) break;
    if (ec) {
      peer_gone_ = true;
      break;
    }
    last_read_ = Clock::now();
    const auto used = nghttp2_session_mem_recv(session_, buffer.data(), n);
    if (used < 0) {
      // Most protocol errors have queued GOAWAY already; the rest (a bad
      // preface, a flood) get one here. Nothing more is read either way.
      logger(LogTarget::Server)->debug("HTTP/2 session ended: {}", nghttp2_strerror(static_cast<int>(used)));
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      break;
    }
    // last_read_ moved and new streams may have opened, so the deadline is checked again.
    rearm();
    wake();
  }
  reading_done_ = true;
  wake();
}

// Within this file the only code that writes to the socket, so writes never overlap.
Task<void> Connection::write_loop() {
  std::string out;
  for (;;) {
    if (closing_ || peer_gone_) co_return;
    out.clear();
    // Gathers frames until at least kWriteBatch bytes or nothing is left; the last frame may push
    // a batch past 64 KiB.
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      // write_deadline_ is finite only while this write is in flight, so deadline() holds a stuck
      // write to the write timeout.
      write_deadline_ = Clock::now() + router_.timeouts.write;
      rearm();
      auto [ec, n] = co_await net::async_write(socket_, net::buffer(out), use_tuple);
      write_deadline_ = Clock::time_point::max();
      if (ec) co_return;
      last_sent_ = Clock::now();
      rearm();
      continue;
    }
    // A session that wants neither to read nor to write is finished, and so is the connection.
    const bool wants = nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
    if (!wants) co_return;
    // With reading over, only what is already queued is still written.
    if (reading_done_) co_return;
    // A wake() that arrives while a write is in flight still takes effect, because the session is
    // polled again before the next wait.
    wake_.expires_at(Clock::time_point::max());
    co_await wake_.async_wait(use_tuple);
  }
}

// Earliest of the read and write limits. Before the first request head the header timeout runs
// from the start; while any stream is unanswered the body timeout runs from the last read; with no
// streams keep-alive runs from the last close; with only answered streams still sending, no read
// limit applies. Example: last_read_ at 10 s with a 30 s body timeout gives 40 s.
Clock::time_point Connection::deadline() const {
  Clock::time_point read = Clock::time_point::max();
  const bool receiving = std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    return !entry.second->answered;
  });
  if (!served_any_) {
    read = started_ + router_.timeouts.header;
  } else if (receiving) {
    read = last_read_ + router_.timeouts.body;
  } else if (streams_.empty()) {
    read = idle_since_ + router_.timeouts.keep_alive;
  }
  Clock::time_point write = write_deadline_;
  // A client that lets its window stay shut stalls like one that stops
  // reading on HTTP/1.1, and is held to the same write limit.
  if (stalled_on_window()) write = std::min(write, last_sent_ + router_.timeouts.write);
  return std::min(read, write);
}

// True when a stream with body still owed has no window left, or when the connection window is
// shut while some stream is sending.
bool Connection::stalled_on_window() const {
  bool any_sending = false;
  for (const auto& [id, stream] : streams_) {
    if (!stream->sending) continue;
    any_sending = true;
    if (nghttp2_session_get_stream_remote_window_size(session_, id) <= 0) return true;
  }
  return any_sending && nghttp2_session_get_remote_window_size(session_) <= 0;
}

// Cancelling the timer wakes watch_deadlines, which rearms at the new deadline; a later deadline
// is found when the current wait ends.
void Connection::rearm() {
  if (deadline() < armed_at_) deadline_timer_.cancel();
}

// On each wake the deadline is computed again, since it may have moved later; only a deadline that
// has passed ends the connection.
Task<void> Connection::watch_deadlines() {
  while (!closing_) {
    armed_at_ = deadline();
    deadline_timer_.expires_at(armed_at_);
    co_await deadline_timer_.async_wait(use_tuple);
    if (closing_) break;
    if (Clock::now() < deadline()) continue;
    // Idle after serving: GOAWAY is queued and the writer gets one more write timeout to send it
    // before the socket is cut.
    if (served_any_ && streams_.empty() && write_deadline_ == Clock::time_point::max()) {
      // Idle: say goodbye properly.
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      wake();
      armed_at_ = Clock::now() + router_.timeouts.write;
      deadline_timer_.expires_at(armed_at_);
      co_await deadline_timer_.async_wait(use_tuple);
      if (closing_) break;
    }
    // Any other expiry, or an idle goodbye that did not finish in time, cuts the connection: the
    // socket is cancelled and the writer told the peer is gone.
    timed_out_ = true;
    error_code ignored;
    socket_.cancel(ignored);
    peer_gone_ = true;
    wake();
    break;
  }
}

// Stops everything still running for the connection: the pending read ends, the watcher stops, and
// each handler and source is cancelled, while `closed` keeps their completions from touching the
// session.
void Connection::shutdown() {
  closing_ = true;
  error_code ignored;
  socket_.cancel(ignored);
  deadline_timer_.cancel();
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    if (stream->handler_running) stream->cancel.emit(net::cancellation_type::terminal);
    if (stream->source && !stream->source_ended) stream->source->cancel();
  }
}

// Woken by each finished task, waits until none refers to the connection; the streams are released
// only then, since those tasks hold references too.
Task<void> Connection::wait_for_tasks() {
  while (tasks > 0) {
    wake_.expires_at(Clock::time_point::max());
    co_await wake_.async_wait(use_tuple);
  }
  streams_.clear();
}

}  // namespace

// Returns false when the session cannot be set up, otherwise whether the connection ended on a
// deadline.
Task<bool> serve_http2(Socket& socket, const Router& router, std::string received,
                       std::optional<Http2Upgrade> upgrade) {
  Connection connection{socket, router};
  if (!connection.start(upgrade)) co_return false;
  const auto executor = socket.get_executor();
  // The reader and the deadline watch are tasks of their own; this one writes.
  connection.tasks += 2;
  // Captures the connection by reference, which wait_for_tasks below keeps alive until every call
  // of `done` has run.
  const auto done = [&connection](std::exception_ptr failure) {
    if (failure) logger(LogTarget::Server)->error("HTTP/2 connection task failed");
    --connection.tasks;
    connection.wake();
  };
  net::co_spawn(executor, connection.read_loop(std::move(received)), done);
  net::co_spawn(executor, connection.watch_deadlines(), done);
  try {
    co_await connection.write_loop();
  } catch (const std::exception& e) {
    logger(LogTarget::Server)->error("HTTP/2 connection failed: {}", e.what());
  }
  // Whether write_loop ended normally or by exception, everything else still running is told to
  // stop.
  connection.shutdown();
  // Every task refers to the connection; it must outlive them all.
  co_await connection.wait_for_tasks();
  co_return connection.timed_out();
}

}  // namespace korvald

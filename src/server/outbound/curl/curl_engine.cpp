#include "server/outbound/curl/curl_engine.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <system_error>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "log.hpp"

namespace korvald::detail {

namespace asio = boost::asio;

namespace {

// Completes a waiter on its own executor. The hop through the io_context
// keeps the consumer from running inside a curl callback or on our strand.
template <class Handler, class Value>
void post_result(asio::io_context& io, Handler handler, Value value) {
  asio::post(io.get_executor(), [h = std::move(handler), v = std::move(value)]() mutable {
    asio::dispatch(asio::append(std::move(h), std::move(v)));
  });
}

template <class Handler, class Value>
void complete(asio::io_context& io, std::optional<Handler>& waiter, Value value) {
  if (!waiter) return;
  Handler h = std::move(*waiter);
  waiter.reset();
  post_result(io, std::move(h), std::move(value));
}

long to_long_ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, LONG_MAX));
}

long to_long_secs(std::chrono::seconds d) {
  return static_cast<long>(std::clamp<std::chrono::seconds::rep>(d.count(), 0, LONG_MAX));
}

std::string scheme_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return {};
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) return {};
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return {};
  std::string out(scheme);
  curl_free(scheme);
  return out;
}

bool has_header(const HeaderList& headers, std::string_view name) { return find_header(headers, name).has_value(); }

}  // namespace

// ---------------------------------------------------------------------------

ClientError classify(CURLcode code, bool after_head, std::string_view detail, long os_errno) {
  ClientError e;
  e.code = static_cast<int>(code);
  e.text = curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.kind = ClientError::Kind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = ClientError::Kind::Timeout;
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      e.kind = ClientError::Kind::Decode;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_READ_ERROR:
      e.kind = ClientError::Kind::Body;
      break;
    default:
      e.kind = after_head ? ClientError::Kind::Body : ClientError::Kind::Other;
      break;
  }
  detail = trim(detail);
  if (!detail.empty() && detail != e.text) e.causes.emplace_back(detail);
  if (os_errno != 0) {
    const int err = static_cast<int>(os_errno);
    e.causes.push_back(fmt::format("{} (os error {})", std::error_code(err, std::system_category()).message(), err));
  }
  return e;
}

Transfer::~Transfer() {
  // The engine cleans up the easy handle on its strand; only a transfer that
  // never reached the multi handle still owns one here.
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

// ---------------------------------------------------------------------------

CurlEngine::CurlEngine(asio::io_context& io, HttpClientSettings settings, ProxyEnvironment proxies)
    : io_(io),
      strand_(asio::make_strand(io.get_executor())),
      timer_(io),
      settings_(settings),
      proxies_(std::move(proxies)) {}

CurlEngine::~CurlEngine() {
  // Nobody else holds the engine now, so no strand handler can run curl
  // concurrently with this.
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    t->easy = nullptr;
    t->state = Transfer::State::Abandoned;
    t->head_waiter.reset();
    t->chunk_waiter.reset();
    t->whole_waiter.reset();
  }
  active_.clear();
  for (CURL* easy : spare_) curl_easy_cleanup(easy);
  spare_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes pooled connections via on_close_socket
  for (auto& [fd, s] : sockets_) s->descriptor.release();  // curl's own descriptors
  sockets_.clear();
}

Result<void, ClientError> CurlEngine::init() {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return other_error("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // curl's default keeps only four idle connections per transfer in flight,
  // so a burst that ends closes most of them and the next one reconnects.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  return {};
}

Result<void, ClientError> CurlEngine::configure(Transfer& t) {
  CURL* e = t.easy;
  const ClientRequest& rq = t.request;

  for (const auto& [name, value] : rq.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // curl would otherwise announce a form body, and wait for 100-continue on
  // large bodies.
  if (!has_header(rq.headers, "content-type")) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  if (!has_header(rq.headers, "expect")) t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (t.header_list == nullptr) return other_error("out of memory building the request headers");

  // Parsing the URL for its scheme only matters when a proxy is set.
  const std::string proxy = proxies_.any() ? proxies_.proxy_for(scheme_of(rq.url)) : std::string();

  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode c) {
    if (rc == CURLE_OK) rc = c;
  };
  set(curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer.data()));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_long_ms(settings_.connect_timeout)));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_long_ms(settings_.total_timeout)));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, to_long_secs(settings_.tcp_keepalive)));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, to_long_secs(settings_.tcp_keepalive)));
  set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, to_long_secs(settings_.pool_idle_timeout)));
  // An explicit empty proxy also stops curl from reading the environment on
  // its own (it ignores HTTP_PROXY in upper case).
  set(curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()));
  if (proxies_.no_proxy) set(curl_easy_setopt(e, CURLOPT_NOPROXY, proxies_.no_proxy->c_str()));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlEngine::on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlEngine::on_write));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlEngine::on_open_socket));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::on_close_socket));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this));

  const auto body_size = static_cast<curl_off_t>(rq.body.size());
  if (rq.method == "POST") {
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body.data()));
  } else if (rq.method == "GET") {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (rq.method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, rq.method.c_str()));
    if (!rq.body.empty()) {
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body.data()));
    }
  }
  if (rc != CURLE_OK) return classify(rc, false, "", 0);
  return {};
}

void CurlEngine::start(const std::shared_ptr<Transfer>& t, HeadHandler handler) {
  t->engine = this;
  t->head_waiter.emplace(std::move(handler));
  auto fail = [&](ClientError e) {
    if (t->easy != nullptr) {
      recycle(t->easy);
      t->easy = nullptr;
    }
    t->state = Transfer::State::Failed;
    t->failure = e;
    complete(io_, t->head_waiter, HeadResult(std::move(e)));
  };

  // curl reads a zero limit as "no limit"; ours means no time at all.
  if (settings_.total_timeout.count() <= 0)
    return fail(classify(CURLE_OPERATION_TIMEDOUT, false, "the total timeout is zero", 0));
  if (!spare_.empty()) {
    t->easy = spare_.back();
    spare_.pop_back();
  } else {
    t->easy = curl_easy_init();
  }
  if (t->easy == nullptr) return fail(other_error("curl_easy_init failed"));
  if (auto r = configure(*t); !r) return fail(r.error());
  if (CURLMcode mc = curl_multi_add_handle(multi_, t->easy); mc != CURLM_OK)
    return fail(other_error(fmt::format("curl_multi_add_handle: {}", curl_multi_strerror(mc))));
  active_.emplace(t->easy, t);

  t->started = std::chrono::steady_clock::now();
}

void CurlEngine::arm_deadline(Transfer& t) {
  // Only a transfer that has paused needs it; a running one is timed by
  // curl, and sparing the rest a timer keeps the reactor's timer quiet.
  if (t.deadline) return;
  using Clock = std::chrono::steady_clock;
  // A limit too far out to add to the clock never comes.
  if (settings_.total_timeout >= Clock::time_point::max() - t.started) return;
  t.deadline.emplace(io_, t.started + std::chrono::duration_cast<Clock::duration>(settings_.total_timeout));
  t.deadline->async_wait(asio::bind_executor(
      strand_, [w = weak_from_this(), wt = t.weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        auto engine = w.lock();
        auto transfer = wt.lock();
        if (engine && transfer) engine->expire(transfer);
      }));
}

void CurlEngine::expire(const std::shared_ptr<Transfer>& t) {
  if (t->state != Transfer::State::Active) return;
  end_with(t, classify(CURLE_OPERATION_TIMEDOUT, t->head_delivered,
                       fmt::format("Operation timed out after {} milliseconds", settings_.total_timeout.count()), 0));
}

void CurlEngine::cancel(const std::shared_ptr<Transfer>& t) {
  if (t->state != Transfer::State::Active) return;
  end_with(t, cancelled_error());
}

void CurlEngine::end_with(const std::shared_ptr<Transfer>& t, ClientError error) {
  // Removing a transfer that is still running closes its connection.
  detach(*t);
  t->state = Transfer::State::Failed;
  t->failure = std::move(error);
  if (!t->head_delivered)
    complete(io_, t->head_waiter, HeadResult(*t->failure));
  else
    wake_readers(*t);
}

bool CurlEngine::over_whole_limit(const Transfer& t) const {
  if (t.buffer.size() > settings_.max_whole_body) return true;
  // An announced length over the limit fails before any more is read.
  curl_off_t announced = -1;
  if (t.easy == nullptr || curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
    return false;
  return announced >= 0 && static_cast<std::uint64_t>(announced) > settings_.max_whole_body;
}

void CurlEngine::pull(const std::shared_ptr<Transfer>& t, ChunkHandler handler) {
  if (t->chunk_waiter || t->whole_waiter) {
    post_result(io_, std::move(handler), ResponseBody::Chunk(other_error("a body read is already pending")));
    return;
  }
  if (!t->buffer.empty()) {
    std::string chunk = std::move(t->buffer);
    t->buffer.clear();
    // May hand the held-back bytes to on_write right away; they land in the
    // buffer just emptied.
    resume(*t);
    post_result(io_, std::move(handler), ResponseBody::Chunk(std::optional<std::string>(std::move(chunk))));
    return;
  }
  t->chunk_waiter.emplace(std::move(handler));
  wake_readers(*t);
}

void CurlEngine::collect(const std::shared_ptr<Transfer>& t, WholeHandler handler) {
  if (t->chunk_waiter || t->whole_waiter) {
    post_result(io_, std::move(handler), WholeBody(other_error("a body read is already pending")));
    return;
  }
  t->whole_waiter.emplace(std::move(handler));
  const bool readable = t->state == Transfer::State::Active || t->state == Transfer::State::Finished;
  if (readable && over_whole_limit(*t)) {
    t->buffer.clear();
    t->buffer.shrink_to_fit();
    if (t->state == Transfer::State::Active) return end_with(t, too_large_error(settings_.max_whole_body));
    // Received to the end already: the connection is sound, only the answer is refused.
    t->state = Transfer::State::Failed;
    t->failure = too_large_error(settings_.max_whole_body);
  }
  resume(*t);
  // The bytes curl held back hand over while resuming, and may pass the limit.
  if (t->too_large && t->state == Transfer::State::Active) return end_with(t, too_large_error(settings_.max_whole_body));
  wake_readers(*t);
}

void CurlEngine::resume(Transfer& t) {
  if (!t.paused || t.easy == nullptr) return;
  t.paused = false;
  if (CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT); rc != CURLE_OK)
    logger(LogTarget::Server)->debug("curl_easy_pause: {}", curl_easy_strerror(rc));
}

void CurlEngine::wake_readers(Transfer& t) {
  switch (t.state) {
    case Transfer::State::Active:
      return;
    case Transfer::State::Finished:
      if (t.whole_waiter) {
        std::string all = std::move(t.buffer);
        t.buffer.clear();
        complete(io_, t.whole_waiter, WholeBody(std::move(all)));
      }
      // A chunk reader waits only once the buffer is empty.
      complete(io_, t.chunk_waiter, ResponseBody::Chunk(std::optional<std::string>()));
      return;
    case Transfer::State::Failed:
      complete(io_, t.whole_waiter, WholeBody(*t.failure));
      complete(io_, t.chunk_waiter, ResponseBody::Chunk(*t.failure));
      return;
    case Transfer::State::Abandoned:
      complete(io_, t.whole_waiter, WholeBody(abandoned_error()));
      complete(io_, t.chunk_waiter, ResponseBody::Chunk(abandoned_error()));
      return;
  }
}

void CurlEngine::abandon(const std::shared_ptr<Transfer>& t) {
  if (t->state == Transfer::State::Active) {
    detach(*t);
    t->state = Transfer::State::Abandoned;
  }
  t->buffer.clear();
  t->buffer.shrink_to_fit();
  complete(io_, t->whole_waiter, WholeBody(abandoned_error()));
  complete(io_, t->chunk_waiter, ResponseBody::Chunk(abandoned_error()));
}

void CurlEngine::detach(Transfer& t) {
  if (t.easy == nullptr) return;
  if (t.deadline) t.deadline->cancel();
  CURL* easy = t.easy;
  curl_multi_remove_handle(multi_, easy);
  recycle(easy);
  t.easy = nullptr;
  active_.erase(easy);  // may drop the last reference but one: callers hold their own
}

void CurlEngine::recycle(CURL* easy) {
  // A fresh handle costs several large allocations; a reset one keeps them.
  if (spare_.size() >= kSpareHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);
  spare_.push_back(easy);
}

void CurlEngine::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  long os_errno = 0;
  curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
  // curl reports a peer that closed inside the response head as a finished
  // transfer; an answer whose head never ended is no answer.
  if (t->head_refusal || (code == CURLE_OK && !t->head_delivered)) {
    detach(*t);
    t->state = Transfer::State::Failed;
    t->failure = classify(CURLE_WEIRD_SERVER_REPLY, false,
                          t->head_refusal.value_or("the back end closed the connection inside the response head"), 0);
    complete(io_, t->head_waiter, HeadResult(*t->failure));
    return;
  }
  detach(*t);
  if (code == CURLE_OK) {
    t->state = Transfer::State::Finished;
  } else {
    t->state = Transfer::State::Failed;
    t->failure = t->too_large ? too_large_error(settings_.max_whole_body)
                              : classify(code, t->head_delivered, t->error_buffer.data(), os_errno);
  }
  if (!t->head_delivered) {
    complete(io_, t->head_waiter, HeadResult(*t->failure));
    return;
  }
  wake_readers(*t);
}

void CurlEngine::header_line(Transfer& t, std::string_view line) {
  // A folded line continues the field before it; trimming first would hide that.
  const bool continues = !line.empty() && (line.front() == ' ' || line.front() == '\t');
  line = trim(line);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim (1xx) answer may precede the final one.
    t.headers.clear();
    t.reason.clear();
    t.content_length.reset();
    const auto code_at = line.find(' ');
    if (code_at == std::string_view::npos) return;
    const auto reason_at = line.find(' ', code_at + 1);
    if (reason_at != std::string_view::npos) t.reason = std::string(trim(line.substr(reason_at + 1)));
    return;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code == 101) {
      t.head_refusal = "the back end switched protocols (101), which this client never asks for";
      return;
    }
    if (code >= 100 && code < 200) return;
    deliver_head(t);
    return;
  }
  if (continues) {
    if (!t.headers.empty()) {
      auto& value = t.headers.back().second;
      value += ' ';
      value += trim(line);
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  t.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  // curl takes the last of several lengths; which one frames the body is
  // anyone's guess, so the answer is refused.
  if (iequals(t.headers.back().first, "content-length")) {
    const std::string& length = t.headers.back().second;
    if (t.content_length && *t.content_length != length)
      t.head_refusal = "the answer's Content-Length is given twice with different values";
    t.content_length = length;
  }
}

void CurlEngine::deliver_head(Transfer& t) {
  if (t.head_delivered) return;
  t.head_delivered = true;
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  ClientResponse r;
  r.status = static_cast<unsigned>(std::clamp(code, 0L, 999L));
  r.reason = std::move(t.reason);
  r.headers = std::move(t.headers);
  r.body = make_body(shared_from_this(), t.shared_from_this());
  complete(io_, t.head_waiter, HeadResult(std::move(r)));
}

std::size_t CurlEngine::body_bytes(Transfer& t, const char* data, std::size_t n) {
  if (!t.head_delivered) deliver_head(t);
  if (n == 0) return 0;
  if (t.whole_waiter) {
    // collect() saw to it that the buffer is within the limit.
    if (t.too_large || n > settings_.max_whole_body - t.buffer.size()) {
      t.too_large = true;
      t.buffer.clear();
      t.buffer.shrink_to_fit();
      return 0;  // curl ends the transfer and closes its connection
    }
    t.buffer.append(data, n);
    return n;
  }
  if (t.chunk_waiter) {
    complete(io_, t.chunk_waiter, ResponseBody::Chunk(std::optional<std::string>(std::string(data, n))));
    return n;
  }
  if (t.buffer.size() >= settings_.body_buffer_limit) {
    // curl keeps these bytes and offers them again after curl_easy_pause.
    t.paused = true;
    arm_deadline(t);
    return CURL_WRITEFUNC_PAUSE;
  }
  t.buffer.append(data, n);
  return n;
}

// --- curl callbacks (always inside a curl call made on the strand) ----------

std::size_t CurlEngine::on_header(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t n = size * count;
  if (!t->head_delivered) t->engine->header_line(*t, std::string_view(data, n));
  return t->head_refusal ? 0 : n;  // anything but n ends the transfer
}

std::size_t CurlEngine::on_write(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  return t->engine->body_bytes(*t, data, size * count);
}

curl_socket_t CurlEngine::on_open_socket(void* clientp, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* self = static_cast<CurlEngine*>(clientp);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (self->adopt(fd, true) == nullptr) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CurlEngine::on_close_socket(void* clientp, curl_socket_t fd) {
  static_cast<CurlEngine*>(clientp)->forget(fd);
  return ::close(fd);
}

int CurlEngine::on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* userp, void* /*socketp*/) {
  static_cast<CurlEngine*>(userp)->watch(fd, what);
  return 0;
}

int CurlEngine::on_timer(CURLM* /*multi*/, long timeout_ms, void* userp) {
  auto* self = static_cast<CurlEngine*>(userp);
  if (timeout_ms <= 0) {
    self->timer_armed_ = false;
    self->timer_.cancel();
    // curl forbids calling back into the multi handle from here, so a zero
    // timeout goes through the io_context too: as a plain post, since a
    // timer would cost a kernel round trip on every transfer.
    if (timeout_ms == 0) {
      asio::post(self->strand_, [w = self->weak_from_this()] {
        if (auto engine = w.lock()) engine->on_timeout();
      });
    }
    return 0;
  }
  const auto expiry = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // curl repeats its timeout on most calls; re-arming the same deadline
  // would only churn the reactor's timer.
  if (self->timer_armed_ && self->timer_.expiry() <= expiry &&
      expiry - self->timer_.expiry() < std::chrono::milliseconds(1))
    return 0;
  self->timer_armed_ = true;
  self->timer_.expires_at(expiry);
  self->timer_.async_wait(asio::bind_executor(self->strand_, [w = self->weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto engine = w.lock()) {
      engine->timer_armed_ = false;
      engine->on_timeout();
    }
  }));
  return 0;
}

// --- sockets ----------------------------------------------------------------

CurlEngine::Socket* CurlEngine::adopt(curl_socket_t fd, bool owned) {
  if (auto it = sockets_.find(fd); it != sockets_.end()) {
    // A number curl reused after closing a socket it never reported removed.
    it->second->descriptor.release();
    sockets_.erase(it);
  }
  auto s = std::make_unique<Socket>(io_);
  s->generation = next_generation_++;
  s->owned = owned;
  boost::system::error_code ec;
  s->descriptor.assign(fd, ec);
  if (ec) {
    logger(LogTarget::Server)->debug("cannot watch socket {}: {}", fd, ec.message());
    s->descriptor.release();
    return nullptr;
  }
  return sockets_.emplace(fd, std::move(s)).first->second.get();
}

void CurlEngine::forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  it->second->descriptor.release();  // cancels its waits; curl closes the number itself
  sockets_.erase(it);
}

void CurlEngine::watch(curl_socket_t fd, int what) {
  auto it = sockets_.find(fd);
  Socket* s = it == sockets_.end() ? nullptr : it->second.get();
  if (what == CURL_POLL_REMOVE) {
    if (s == nullptr) return;
    if (!s->owned) return forget(fd);
    // An idle pooled connection: stop waiting so an idle client holds no
    // work on the io_context.
    s->interest = 0;
    boost::system::error_code ec;
    s->descriptor.cancel(ec);
    return;
  }
  if (s == nullptr) s = adopt(fd, false);
  if (s == nullptr) return;
  s->interest = ((what & CURL_POLL_IN) != 0 ? CURL_CSELECT_IN : 0) | ((what & CURL_POLL_OUT) != 0 ? CURL_CSELECT_OUT : 0);
  arm(fd, *s);
}

void CurlEngine::arm(curl_socket_t fd, Socket& s) {
  auto wait = [&](asio::posix::descriptor_base::wait_type type, int direction) {
    s.descriptor.async_wait(
        type, asio::bind_executor(strand_, [w = weak_from_this(), fd, gen = s.generation, direction](boost::system::error_code ec) {
          if (auto engine = w.lock()) engine->on_ready(fd, gen, direction, ec);
        }));
  };
  if ((s.interest & CURL_CSELECT_IN) != 0 && !s.reading) {
    s.reading = true;
    wait(asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
  }
  if ((s.interest & CURL_CSELECT_OUT) != 0 && !s.writing) {
    s.writing = true;
    wait(asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
  }
}

void CurlEngine::on_ready(curl_socket_t fd, std::uint64_t generation, int direction, boost::system::error_code ec) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end() || it->second->generation != generation) return;
  Socket& s = *it->second;
  (direction == CURL_CSELECT_IN ? s.reading : s.writing) = false;
  if (ec == asio::error::operation_aborted) {
    arm(fd, s);  // cancelled by a removal that interest may since have undone
    return;
  }
  if ((s.interest & direction) == 0) return;
  socket_action(fd, ec ? (direction | CURL_CSELECT_ERR) : direction);
  // curl may have closed the socket, or the number may belong to a new one.
  it = sockets_.find(fd);
  if (it != sockets_.end() && it->second->generation == generation) arm(fd, *it->second);
}

void CurlEngine::on_timeout() { socket_action(CURL_SOCKET_TIMEOUT, 0); }

void CurlEngine::socket_action(curl_socket_t fd, int events) {
  int running = 0;
  if (CURLMcode mc = curl_multi_socket_action(multi_, fd, events, &running); mc != CURLM_OK)
    logger(LogTarget::Server)->debug("curl_multi_socket_action: {}", curl_multi_strerror(mc));
  drain_messages();
}

void CurlEngine::drain_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode code = msg->data.result;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    finish(t, code);
  }
}

}  // namespace korvald::detail

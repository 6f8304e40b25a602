// GCC 12 flags null dereferences inside Asio's executors once they are
// inlined here; the pointers involved are never null on these paths.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "server/http_client.hpp"

#include <limits>
#include <mutex>
#include <stdexcept>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "server/curl_engine.hpp"

namespace korvald {

namespace asio = boost::asio;

namespace {

// ASCII-only folding: bytes outside A to Z compare as they are. Unequal lengths return before the
// loop.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only quote and backslash are escaped, so a"b becomes "a\"b"; every other byte, control bytes
// included, is copied raw.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

// A linear scan in wire order, so a repeated header yields its earliest value. The view points
// into headers, which must outlive it.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

ClientRequest ClientRequest::post_json(std::string url, std::string body) {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// Other breaks out to the final return, which also covers any value outside the enum.
std::string_view kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::Connect:
      return "Connect";
    case ClientError::Kind::Timeout:
      return "Timeout";
    case ClientError::Kind::Body:
      return "Body";
    case ClientError::Kind::Decode:
      return "Decode";
    case ClientError::Kind::Other:
      break;
  }
  return "Other";
}

// The doubled braces in the format string print as literal braces.
std::string ClientError::debug() const {
  std::string out = fmt::format("ClientError {{ kind: {}, curl_code: {}, text: ", kind_name(kind), curl_code);
  append_quoted(out, text);
  out += ", causes: [";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, causes[i]);
  }
  out += "] }";
  return out;
}

std::string error_chain(const ClientError& e) {
  std::string out = e.text;
  for (const std::string& cause : e.causes) {
    out += " → ";
    out += cause;
  }
  return out;
}

// Only the text reaches the exception; kind, causes, curl code and the location are dropped.
void throw_exception_from_error(const ClientError& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

HttpClientSettings HttpClientSettings::with_total_timeout_secs(std::uint64_t secs) {
  HttpClientSettings s;
  // The cap is the largest seconds count whose millisecond count still fits the duration's rep, so
  // the conversion cannot overflow. For example, 30 seconds gives 30000 ms.
  constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  s.total_timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, max_secs)));
  return s;
}

// --- ResponseBody --------------------------------------------------------------

ResponseBody::ResponseBody(std::shared_ptr<detail::CurlEngine> engine, std::shared_ptr<detail::Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

// A body destroyed before its end hands its transfer back to the engine.
ResponseBody::~ResponseBody() { abandon(); }

// Self-assignment is skipped, since abandon would otherwise drop this handle's own transfer. The
// current transfer is abandoned before the other's is taken, as the destructor would do.
ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
  if (this != &other) {
    abandon();
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

// Both pointers are moved out first, so the handle is empty at once and a second call does
// nothing. The engine is reached only through its strand, and the posted lambda keeps both the
// engine and the transfer alive until it runs.
void ResponseBody::abandon() {
  if (!engine_ || !transfer_) return;
  auto engine = std::move(engine_);
  auto t = std::move(transfer_);
  const auto& strand = engine->strand();
  asio::post(strand, [engine = std::move(engine), t = std::move(t)] { engine->abandon(t); });
}

namespace {

// Runs `op(engine, handler)` on the engine's strand and awaits the handler's
// value: at once when the strand is free and this thread runs the engine's
// loop; the value always comes back through the loop.
template <class Value, class Op>
asio::awaitable<Value> on_engine(const std::shared_ptr<detail::CurlEngine>& engine, Op op) {
  // async_initiate hands over the coroutine's completion handler. Type-erasing it into
  // any_completion_handler gives op one fixed handler type, whatever awaitable handler it came
  // from.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Value)>(
      [engine, op = std::move(op)](auto handler) mutable {
        asio::dispatch(engine->strand(), [engine, op = std::move(op),
                                          h = asio::any_completion_handler<void(Value)>(std::move(handler))]() mutable {
          op(*engine, std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<ResponseBody::Chunk> ResponseBody::next() {
  // An empty handle, whether default-built, moved from or abandoned, reports the end at once as a
  // successful nullopt.
  if (!engine_ || !transfer_) co_return Chunk(std::optional<std::string>());
  // Named rather than a temporary inside the co_await: built with GCC 12,
  // the temporary form freed the awaited result twice.
  auto pending =
      on_engine<Chunk>(engine_, [t = transfer_](detail::CurlEngine& e, detail::ChunkHandler h) { e.pull(t, std::move(h)); });
  co_return co_await std::move(pending);
}

asio::awaitable<Result<std::string, ClientError>> ResponseBody::read_all() {
  // An empty handle yields an empty string as success.
  if (!engine_ || !transfer_) co_return std::string();
  // One wake-up at the end instead of a round trip per chunk.
  // Named for the same reason as in next().
  auto pending = on_engine<detail::WholeBody>(
      engine_, [t = transfer_](detail::CurlEngine& e, detail::WholeHandler h) { e.collect(t, std::move(h)); });
  co_return co_await std::move(pending);
}

// --- HttpClient ------------------------------------------------------------------

namespace {

using Engines = std::vector<std::shared_ptr<detail::CurlEngine>>;

// Matches the engine whose io_context owns the executor. Any executor that is not a plain
// io_context executor falls back to the first engine, which always exists because create rejects
// an empty span.
const std::shared_ptr<detail::CurlEngine>& engine_for(const Engines& engines, const asio::any_io_executor& executor) {
  if (const auto* loop = executor.target<asio::io_context::executor_type>()) {
    for (const auto& engine : engines)
      if (&engine->io() == &loop->context()) return engine;
  }
  return engines.front();
}

asio::awaitable<Result<ClientResponse, ClientError>> send_request(std::shared_ptr<const Engines> engines,
                                                                  ClientRequest request) {
  // The engine comes from the coroutine's own executor, so the exchange stays on the caller's
  // loop.
  const std::shared_ptr<detail::CurlEngine>& engine = engine_for(*engines, co_await asio::this_coro::executor);
  // The transfer is shared because the engine and the eventual ResponseBody both hold it.
  auto t = std::make_shared<detail::Transfer>(std::move(request));
  // Named for the same reason as in ResponseBody::next().
  auto pending =
      on_engine<detail::HeadResult>(engine, [t](detail::CurlEngine& e, detail::HeadHandler h) { e.start(t, std::move(h)); });
  co_return co_await std::move(pending);
}

// call_once runs curl_global_init once per process. The static result makes every later call
// report the same outcome, so a first failure is never retried.
Result<void, ClientError> global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return detail::classify(result, false, "curl_global_init failed", 0);
  return {};
}

}  // namespace

Result<HttpClient, ClientError> HttpClient::create(std::span<asio::io_context* const> loops,
                                                   HttpClientSettings settings) {
  // Rejecting an empty span keeps the engine vector non-empty, which engine_for and settings rely
  // on through front().
  if (loops.empty()) return detail::other_error("an HTTP client needs at least one event loop");
  if (auto r = global_init(); !r) return r.error();
  // The environment is read once here and shared by every engine, so later changes to it do not
  // reach this client.
  const detail::ProxyEnvironment proxies = detail::ProxyEnvironment::from_environment();
  auto engines = std::make_shared<Engines>();
  for (asio::io_context* loop : loops) {
    auto engine = std::make_shared<detail::CurlEngine>(*loop, settings, proxies);
    // One engine failing init fails the whole creation; the engines built so far go with the local
    // vector.
    if (auto r = engine->init(); !r) return r.error();
    engines->push_back(std::move(engine));
  }
  return HttpClient(std::move(engines));
}

Result<HttpClient, ClientError> HttpClient::create(asio::io_context& io, HttpClientSettings settings) {
  asio::io_context* const loops[] = {&io};
  return create(loops, settings);
}

asio::awaitable<Result<ClientResponse, ClientError>> HttpClient::send(ClientRequest request) const {
  // send_request takes engines_ by value, so its frame keeps the pools alive until the request
  // completes, even if this client is destroyed first.
  return send_request(engines_, std::move(request));
}

// Every engine was built from the same settings, so the first one stands for all.
const HttpClientSettings& HttpClient::settings() const { return engines_->front()->settings(); }

}  // namespace korvald

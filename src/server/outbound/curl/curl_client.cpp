#include "server/outbound/curl/curl_client.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/outbound/curl/curl_engine.hpp"

namespace korvald {

namespace asio = boost::asio;

namespace {

// Runs `op(engine, transfer, handler)` on the engine's strand and awaits the
// handler's value: at once when the strand is free and this thread runs the
// engine's loop; the value always comes back through the loop. A cancelled
// wait ends the transfer: nobody wants its answer any more.
template <class Value, class Op>
asio::awaitable<Value> on_engine(const std::shared_ptr<detail::CurlEngine>& engine,
                                 const std::shared_ptr<detail::Transfer>& transfer, Op op) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Value)>(
      [engine, transfer, op = std::move(op)](auto handler) mutable {
        asio::any_completion_handler<void(Value)> erased(std::move(handler));
        // The erased handler takes over the caller's slot, so the canceller
        // goes into the slot it offers in turn.
        if (auto slot = erased.get_cancellation_slot(); slot.is_connected()) {
          slot.assign([engine, weak = std::weak_ptr<detail::Transfer>(transfer)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            asio::post(engine->strand(), [engine, weak] {
              if (auto t = weak.lock()) engine->cancel(t);
            });
          });
        }
        asio::dispatch(engine->strand(), [engine, transfer, op = std::move(op), h = std::move(erased)]() mutable {
          op(*engine, transfer, std::move(h));
        });
      },
      asio::use_awaitable);
}

// True when the awaiting coroutine was cancelled before this call began.
asio::awaitable<bool> cancelled_already() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

class CurlBody final : public ResponseBody::Source {
 public:
  CurlBody(std::shared_ptr<detail::CurlEngine> engine, std::shared_ptr<detail::Transfer> transfer)
      : engine_(std::move(engine)), transfer_(std::move(transfer)) {}
  CurlBody(const CurlBody&) = delete;
  CurlBody& operator=(const CurlBody&) = delete;

  ~CurlBody() override { cancel(); }

  void cancel() override {
    if (!engine_) return;
    // The strand is taken before the capture moves the engine out.
    const auto strand = engine_->strand();
    asio::post(strand, [engine = std::move(engine_), t = std::move(transfer_)] { engine->abandon(t); });
  }

  asio::awaitable<ResponseBody::Chunk> next() override {
    if (!engine_) co_return detail::abandoned_error();
    if (co_await cancelled_already()) co_return give_up();
    // Named rather than a temporary inside the co_await: built with GCC 12,
    // the temporary form freed the awaited result twice.
    auto pending = on_engine<ResponseBody::Chunk>(
        engine_, transfer_,
        [](detail::CurlEngine& e, const std::shared_ptr<detail::Transfer>& transfer, detail::ChunkHandler h) {
          e.pull(transfer, std::move(h));
        });
    co_return co_await std::move(pending);
  }

  asio::awaitable<Result<std::string, ClientError>> read_all() override {
    if (!engine_) co_return detail::abandoned_error();
    if (co_await cancelled_already()) co_return give_up();
    // One wake-up at the end instead of a round trip per chunk. Named for
    // the same reason as in next().
    auto pending = on_engine<detail::WholeBody>(
        engine_, transfer_,
        [](detail::CurlEngine& e, const std::shared_ptr<detail::Transfer>& transfer, detail::WholeHandler h) {
          e.collect(transfer, std::move(h));
        });
    co_return co_await std::move(pending);
  }

 private:
  ClientError give_up() {
    cancel();
    return detail::cancelled_error();
  }

  std::shared_ptr<detail::CurlEngine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
};

using Engines = std::vector<std::shared_ptr<detail::CurlEngine>>;

class CurlClient final : public HttpClient::Engine {
 public:
  explicit CurlClient(Engines engines) : engines_(std::move(engines)) {}

  asio::awaitable<Result<ClientResponse, ClientError>> send(ClientRequest request) const override {
    const std::shared_ptr<detail::CurlEngine>& engine = engine_for(co_await asio::this_coro::executor);
    if (co_await cancelled_already()) co_return detail::cancelled_error();
    auto t = std::make_shared<detail::Transfer>(std::move(request));
    // Named for the same reason as in CurlBody::next().
    auto pending = on_engine<detail::HeadResult>(
        engine, t, [](detail::CurlEngine& e, const std::shared_ptr<detail::Transfer>& transfer, detail::HeadHandler h) {
          e.start(transfer, std::move(h));
        });
    co_return co_await std::move(pending);
  }

  const HttpClientSettings& settings() const override { return engines_.front()->settings(); }

 private:
  const std::shared_ptr<detail::CurlEngine>& engine_for(const asio::any_io_executor& executor) const {
    if (const auto* loop = executor.target<asio::io_context::executor_type>()) {
      for (const auto& engine : engines_)
        if (&engine->io() == &loop->context()) return engine;
    }
    return engines_.front();
  }

  Engines engines_;
};

Result<void, ClientError> global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return detail::classify(result, false, "curl_global_init failed", 0);
  return {};
}

}  // namespace

namespace detail {

ResponseBody make_body(std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> transfer) {
  return ResponseBody(std::make_unique<CurlBody>(std::move(engine), std::move(transfer)));
}

}  // namespace detail

Result<HttpClient, ClientError> make_curl_client(std::span<asio::io_context* const> loops, HttpClientSettings settings) {
  return make_curl_client(loops, settings, ProxyEnvironment::from_environment());
}

Result<HttpClient, ClientError> make_curl_client(std::span<asio::io_context* const> loops, HttpClientSettings settings,
                                                 const ProxyEnvironment& proxies) {
  if (loops.empty()) return detail::other_error("an HTTP client needs at least one event loop");
  if (auto r = global_init(); !r) return r.error();
  Engines engines;
  for (asio::io_context* loop : loops) {
    auto engine = std::make_shared<detail::CurlEngine>(*loop, settings, proxies);
    if (auto r = engine->init(); !r) return r.error();
    engines.push_back(std::move(engine));
  }
  return HttpClient(std::make_shared<const CurlClient>(std::move(engines)));
}

Result<HttpClient, ClientError> make_curl_client(asio::io_context& io, HttpClientSettings settings) {
  asio::io_context* const loops[] = {&io};
  return make_curl_client(loops, settings);
}

}  // namespace korvald

#pragma once

// What the client tests share: a proxy-free environment, a mock back end, and
// event loops run one thread each, as the server runs them.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/outbound/client.hpp"
#include "server/outbound/http_client.hpp"
#include "support/mock_backend.hpp"

namespace korvald::client_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::MockBackend;
using test::MockPart;
using test::MockResponse;
using Clock = std::chrono::steady_clock;

inline constexpr std::array<const char*, 8> kProxyVariables = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                        "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears the proxy variables for the lifetime of the guard, so the machine's
// own settings cannot steer a test's requests, and restores them afterwards.
class ProxyEnvironmentGuard {
 public:
  ProxyEnvironmentGuard() {
    for (const char* name : kProxyVariables) {
      const char* v = std::getenv(name);
      saved_.push_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ProxyEnvironmentGuard() {
    for (std::size_t i = 0; i < kProxyVariables.size(); ++i) {
      if (saved_[i])
        ::setenv(kProxyVariables[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kProxyVariables[i]);
    }
  }
  ProxyEnvironmentGuard(const ProxyEnvironmentGuard&) = delete;
  ProxyEnvironmentGuard& operator=(const ProxyEnvironmentGuard&) = delete;

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::optional<std::string>> saved_;
};

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(byte(gen));
  return out;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

inline double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using Loops = std::span<asio::io_context* const>;

// One POST sent from `loop`, run on a thread of its own for at most 10 s:
// the whole body, the error's debug text, or nullopt when it never ended.
inline std::optional<std::string> fetch_on_loop(asio::io_context& loop, const HttpClient& client, const std::string& url) {
  std::promise<std::string> done;
  auto result = done.get_future();
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<std::string> {
        auto r = co_await client.send(ClientRequest::post_json(url, "{}"));
        if (!r) co_return r.error().debug();
        auto all = co_await r->body.read_all();
        co_return all ? *all : all.error().debug();
      },
      [&](std::exception_ptr e, std::string body) {
        if (e)
          done.set_exception(e);
        else
          done.set_value(std::move(body));
      });
  std::thread runner([&] { loop.run_for(std::chrono::seconds(10)); });
  const bool finished = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  loop.stop();
  runner.join();
  if (!finished) return std::nullopt;
  return result.get();
}

class ClientFixture : public ::testing::Test {
 protected:
  static constexpr unsigned kLoops = 4;

  ClientFixture() {
    for (unsigned i = 0; i < kLoops; ++i) loop_ptrs_[i] = &loops_[i];
  }

  virtual Result<HttpClient, ClientError> create(Loops loops, HttpClientSettings settings) {
    return make_http_client(loops, std::move(settings));
  }

  HttpClient make_client(HttpClientSettings settings = {}) {
    auto r = create(loop_ptrs_, std::move(settings));
    if (!r) throw std::runtime_error("client creation failed: " + r.error().debug());
    return std::move(*r);
  }

  // Runs the tasks spread over `threads` event loops, one thread each, as the
  // server runs them, and returns their results; fails the test if they have
  // not all finished in time.
  template <class T>
  std::vector<T> run_all(std::vector<asio::awaitable<T>> tasks, unsigned threads = 2,
                         std::chrono::seconds limit = 30s) {
    threads = std::clamp(threads, 1U, kLoops);
    std::vector<std::shared_ptr<std::promise<T>>> promises;
    std::vector<std::future<T>> futures;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      auto p = std::make_shared<std::promise<T>>();
      futures.push_back(p->get_future());
      asio::co_spawn(loops_[i % threads], std::move(tasks[i]), [p](std::exception_ptr e, T value) {
        if (e)
          p->set_exception(e);
        else
          p->set_value(std::move(value));
      });
      promises.push_back(std::move(p));
    }
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) {
      loops_[i].restart();
      pool.emplace_back([this, i] { loops_[i].run(); });
    }
    const auto deadline = Clock::now() + limit;
    bool finished = true;
    for (auto& f : futures) finished = finished && f.wait_until(deadline) == std::future_status::ready;
    for (unsigned i = 0; i < threads; ++i) loops_[i].stop();
    for (auto& t : pool) t.join();
    if (!finished) throw std::runtime_error("the test's requests did not finish in time");
    std::vector<T> results;
    for (auto& f : futures) results.push_back(f.get());
    return results;
  }

  template <class T>
  T run(asio::awaitable<T> task, unsigned threads = 1) {
    std::vector<asio::awaitable<T>> tasks;
    tasks.push_back(std::move(task));
    return std::move(run_all(std::move(tasks), threads).front());
  }

  // How a send ended and how long it took to.
  struct TimedSend {
    std::optional<ClientError> error;
    double elapsed;
  };

  TimedSend timed_send(const HttpClient& client, const std::string& url) {
    return run([&]() -> asio::awaitable<TimedSend> {
      const auto start = Clock::now();
      auto r = co_await client.send(ClientRequest::post_json(url, "{}"));
      co_return TimedSend{r ? std::nullopt : std::optional<ClientError>(r.error()), seconds_since(start)};
    }());
  }

  static constexpr std::size_t kSmallBuffer = 4096;

  // Queues `body` as the next answer and returns a client that pauses a
  // transfer once kSmallBuffer bytes wait for the consumer.
  HttpClient client_that_pauses_on(const std::string& body) {
    MockResponse r;
    r.body = body;
    backend_.enqueue(r);
    HttpClientSettings settings;
    settings.body_buffer_limit = kSmallBuffer;
    return make_client(settings);
  }

  ProxyEnvironmentGuard env_;  // first, so no client below sees the machine's proxies
  std::array<asio::io_context, kLoops> loops_;
  std::array<asio::io_context*, kLoops> loop_ptrs_{};
  MockBackend backend_;
};

}  // namespace korvald::client_test

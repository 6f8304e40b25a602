#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "error.hpp"
#include "pipeline.hpp"
#include "server/outbound/client.hpp"
#include "server/stats/stats.hpp"

namespace boost::asio {
class io_context;
}

namespace korvald {

// A value behind its own reader-writer lock. The lock is held only while the
// given function runs, so it can never be held across a suspension point
// unless the function itself suspends (it must not).
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  T snapshot() const {
    return read([](const T& v) { return v; });
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// Shared by every handler through one std::shared_ptr. `config` and
// `pipeline` are read-only after start; the two cells are the only mutable
// state and no code path holds both locks at once.
struct AppState {
  Config config;
  Pipeline pipeline;
  // Every back-end request, local and remote, goes through this one pool.
  HttpClient client;
  std::shared_ptr<Locked<std::uint64_t>> requests_processed;
  std::shared_ptr<Locked<Stats>> stats;

  // The client runs on the given loops, which must outlive the state (and
  // every copy of the client it hands out). A client that cannot be built is a
  // configuration error carrying the client's text.
  static Result<std::shared_ptr<AppState>, Error> create(Config config, std::span<boost::asio::io_context* const> loops);
  static Result<std::shared_ptr<AppState>, Error> create(Config config, boost::asio::io_context& io);

  // Adds one to requests_processed and returns the new count.
  std::uint64_t count_request() const;

  // The /stats document: the counter under its lock, then the store under
  // its own, never both at once.
  std::string stats_json() const;
};

}  // namespace korvald

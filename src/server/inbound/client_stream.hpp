#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "server/inbound/connection.hpp"

namespace korvald {

// The accepted socket as the HTTP session reads and writes it: every read
// and write is bounded in time, so a client that stalls cannot hold the
// connection. One timer serves the connection's whole life and is re-armed
// only when it fires or a bound moves earlier, never per read or write.
//
// By default each read or write must complete within its own limit from
// its start (a stalled transfer, not a long one, is cut); read_within puts
// one fixed deadline on all reads instead. Time with no read or write
// pending (a handler at work, a streamed source waiting) is never bounded.
// Once a bound passes, the pending operation and every later one complete
// with net::error::timed_out.
class ClientStream {
 public:
  using executor_type = ConnectionExecutor;
  using Clock = std::chrono::steady_clock;

  ClientStream(Socket& socket, Clock::duration read_limit, Clock::duration write_limit);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& socket() noexcept { return socket_; }

  // Reads from now on must all be done within `limit` of now.
  void read_within(Clock::duration limit);
  // Back to a limit for each read and write of its own.
  void per_operation();
  bool timed_out() const noexcept;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto&& handler, const MutableBuffers& b) {
          begin(Direction::Read);
          socket_.async_read_some(b, wrap(std::forward<decltype(handler)>(handler)));
          if (timed_out()) cancel();
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto&& handler, const ConstBuffers& b) {
          begin(Direction::Write);
          socket_.async_write_some(b, wrap(std::forward<decltype(handler)>(handler)));
          if (timed_out()) cancel();
        },
        token, buffers);
  }

  struct State;

  // Completes an operation: counts it done and reports a passed bound.
  template <class Handler>
  struct Bounded {
    State* state;
    Handler handler;
    void operator()(boost::system::error_code ec, std::size_t n) {
      if (finish(*state)) ec = boost::asio::error::timed_out;
      std::move(handler)(ec, n);
    }
  };

 private:
  enum class Direction { Read, Write };

  // True when the bound has passed.
  static bool finish(State& state) noexcept;
  void begin(Direction direction);
  void cancel() noexcept;

  template <class Handler>
  Bounded<std::decay_t<Handler>> wrap(Handler&& handler) {
    return {state_.get(), std::forward<Handler>(handler)};
  }

  Socket& socket_;
  // Shared with the timer's pending wait, which may run after the stream is gone.
  std::shared_ptr<State> state_;
};

}  // namespace korvald

namespace boost::asio {

// The wrapped handler keeps the executor, allocator and cancellation slot of
// the one it wraps.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, korvald::ClientStream::Bounded<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const korvald::ClientStream::Bounded<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const korvald::ClientStream::Bounded<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio

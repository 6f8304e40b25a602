#include "server/inbound/client_stream.hpp"

#include <boost/asio/wait_traits.hpp>

namespace korvald {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = ClientStream::Clock;

struct ClientStream::State {
  explicit State(Socket& s, Clock::duration read, Clock::duration write)
      : socket(&s), timer(s.get_executor()), read_limit(read), write_limit(write) {}

  Socket* socket;  // null once the stream is gone
  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, ConnectionExecutor> timer;
  Clock::duration read_limit;
  Clock::duration write_limit;
  // The bound of the operations now pending.
  Clock::time_point deadline = Clock::time_point::max();
  bool fixed = false;  // read_within: `deadline` does not move per operation
  unsigned pending = 0;
  bool expired = false;
  // The timer fires no later than the bound; when it fires early it is
  // re-armed then, which is cheaper than moving it on every operation.
  bool armed = false;
  Clock::time_point armed_at;
  // Tells the current wait from one superseded by a re-arm.
  std::uint64_t generation = 0;
};

namespace {

void arm(const std::shared_ptr<ClientStream::State>& state);

void on_timer(const std::shared_ptr<ClientStream::State>& state, std::uint64_t generation) {
  ClientStream::State& s = *state;
  if (generation != s.generation) return;
  s.armed = false;
  // With nothing pending the next operation starts a new bound.
  if (s.socket == nullptr || s.pending == 0) return;
  if (Clock::now() < s.deadline) return arm(state);
  s.expired = true;
  error_code ignored;
  s.socket->cancel(ignored);
}

void arm(const std::shared_ptr<ClientStream::State>& state) {
  ClientStream::State& s = *state;
  s.armed = true;
  s.armed_at = s.deadline;
  const std::uint64_t generation = ++s.generation;
  s.timer.expires_at(s.deadline);
  s.timer.async_wait([state, generation](const error_code& ec) {
    if (!ec) on_timer(state, generation);
  });
}

}  // namespace

ClientStream::ClientStream(Socket& socket, Clock::duration read_limit, Clock::duration write_limit)
    : socket_(socket), state_(std::make_shared<State>(socket, read_limit, write_limit)) {}

ClientStream::~ClientStream() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void ClientStream::read_within(Clock::duration limit) {
  state_->fixed = true;
  state_->deadline = Clock::now() + limit;
}

void ClientStream::per_operation() { state_->fixed = false; }

bool ClientStream::timed_out() const noexcept { return state_->expired; }

void ClientStream::begin(Direction direction) {
  State& s = *state_;
  if (s.pending++ == 0 && !s.fixed) {
    s.deadline = Clock::now() + (direction == Direction::Write ? s.write_limit : s.read_limit);
  }
  if (!s.armed || s.deadline < s.armed_at) arm(state_);
}

bool ClientStream::finish(State& state) noexcept {
  --state.pending;
  return state.expired;
}

void ClientStream::cancel() noexcept {
  error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace korvald

#pragma once

// Runs the accept loop and connection handling in-process on 127.0.0.1 with
// an ephemeral port, on two event loops with one thread each, like the real
// server: connections are handed to the loops in turn.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/app_state.hpp"
#include "server/inbound/connection.hpp"
#include "server/inbound/router.hpp"
#include "support/mock_backend.hpp"

namespace korvald::test {

class LoopbackServer {
 public:
  // Back ends default to refused loopback ports, so a request that reaches
  // forwarding fails at once instead of leaving the machine.
  static Config loopback_config() {
    Config config;
    const auto refused = std::to_string(MockBackend::refused_port());
    config.server.upstream_url = "http://127.0.0.1:" + refused + "/v1";
    config.llm.endpoint = "http://127.0.0.1:" + refused + "/v1/chat/completions";
    return config;
  }

  explicit LoopbackServer(Config config = loopback_config()) {
    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    net::io_context* const loops[] = {loops_[0].get(), loops_[1].get()};
    auto state = AppState::create(std::move(config), loops);
    state_ = state.value();
    router_ = std::make_shared<const Router>(state_);
    acceptor_->open(tcp::v4());
    acceptor_->bind(tcp::endpoint{net::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_->listen();
    net::co_spawn(*loops_[0], accept_loop(*acceptor_, router_, {loops_[0].get(), loops_[1].get()}),
                  [](std::exception_ptr, boost::system::error_code) {});
    // The second loop has nothing to do until a connection arrives.
    for (auto& loop : loops_) work_.push_back(net::make_work_guard(*loop));
    for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
  }
  ~LoopbackServer() {
    // A connection still being served holds the router, and through it the
    // client whose pools live on both loops; destroying the loops under it
    // would free one pool's timers before the other loop lets go of them.
    // Tests close their clients, so waiting (bounded) for the sessions to
    // end leaves only this server and the accept loop holding the router.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (router_.use_count() > 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) t.join();
    // The pending accept on the first loop holds a socket made for the
    // second: the first loop must go before the second, and the client's
    // pools (in the state) before both.
    router_.reset();
    state_.reset();
    acceptor_.reset();
    work_.clear();
    loops_[0].reset();
    loops_[1].reset();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return acceptor_->local_endpoint().port(); }
  AppState& state() { return *state_; }
  const Router& router() const { return *router_; }

 private:
  std::array<std::unique_ptr<boost::asio::io_context>, 2> loops_{std::make_unique<boost::asio::io_context>(1),
                                                                  std::make_unique<boost::asio::io_context>(1)};
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<Acceptor> acceptor_{std::in_place, *loops_[0]};
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const Router> router_;
  std::vector<std::thread> threads_;
};

}  // namespace korvald::test

#pragma once

// Runs the accept loop and connection handling in-process on 127.0.0.1 with
// an ephemeral port, on two threads like the real server.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/app_state.hpp"
#include "server/connection.hpp"
#include "server/router.hpp"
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
    auto state = AppState::create(std::move(config), ioc_);
    state_ = state.value();
    router_ = std::make_shared<const Router>(state_);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint{net::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    net::co_spawn(ioc_, accept_loop(acceptor_, router_), [](std::exception_ptr, boost::system::error_code) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~LoopbackServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  AppState& state() { return *state_; }
  const Router& router() const { return *router_; }

 private:
  boost::asio::io_context ioc_{2};
  Acceptor acceptor_{ioc_};
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const Router> router_;
  std::vector<std::thread> threads_;
};

}  // namespace korvald::test

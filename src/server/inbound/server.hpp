#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "error.hpp"
#include "server/app_state.hpp"

namespace korvald {

// An IP literal and a port: 127.0.0.1:8080 or [::1]:8080. Host names are
// refused with the validation error "Invalid bind address: {}".
Result<boost::asio::ip::tcp::endpoint, ConfigError> parse_bind_address(std::string_view text);

// Owns the runtime, the application state and the listening address. `run`
// logs the start line, binds and serves until serving fails. The runtime is
// one event loop per CPU, each run by its own thread; the state's HTTP client
// keeps a pool on every loop, so the state must not outlive the server.
class Server {
 public:
  static Result<Server, Error> create(Config config);
  Result<void, Error> run();

  const std::shared_ptr<AppState>& state() const { return state_; }
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }

 private:
  using Loops = std::vector<std::unique_ptr<boost::asio::io_context>>;
  Server(Loops loops, std::shared_ptr<AppState> state, boost::asio::ip::tcp::endpoint addr)
      : loops_(std::move(loops)), state_(std::move(state)), addr_(addr) {}
  // Declared first so that they are destroyed last, after the client in state_.
  Loops loops_;
  std::shared_ptr<AppState> state_;
  boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace korvald

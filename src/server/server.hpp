#pragma once

#include <memory>
#include <string>
#include <string_view>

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
// logs the start line, binds and serves until serving fails. The state's
// HTTP client runs on the server's io_context, so the state must not outlive
// the server.
class Server {
 public:
  static Result<Server, Error> create(Config config);
  Result<void, Error> run();

  const std::shared_ptr<AppState>& state() const { return state_; }
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }

 private:
  Server(std::unique_ptr<boost::asio::io_context> io, unsigned threads, std::shared_ptr<AppState> state,
         boost::asio::ip::tcp::endpoint addr)
      : io_(std::move(io)), threads_(threads), state_(std::move(state)), addr_(addr) {}
  // Declared first so that it is destroyed last, after the client in state_.
  std::unique_ptr<boost::asio::io_context> io_;
  unsigned threads_ = 1;
  std::shared_ptr<AppState> state_;
  boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace korvald

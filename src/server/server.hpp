#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "error.hpp"
#include "server/app_state.hpp"

namespace korvald {

// An IP literal and a port: 127.0.0.1:8080 or [::1]:8080. Host names are
// refused with the validation error "Invalid bind address: {}".
Result<boost::asio::ip::tcp::endpoint, ConfigError> parse_bind_address(std::string_view text);

// Owns the application state and the listening address. `run` logs the
// start line, binds and serves until serving fails.
class Server {
 public:
  static Result<Server, Error> create(Config config);
  Result<void, Error> run();

  const std::shared_ptr<AppState>& state() const { return state_; }
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }

 private:
  Server(std::shared_ptr<AppState> state, boost::asio::ip::tcp::endpoint addr)
      : state_(std::move(state)), addr_(addr) {}
  std::shared_ptr<AppState> state_;
  boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace korvald

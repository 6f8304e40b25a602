#pragma once

#include "config/config.hpp"
#include "error.hpp"

namespace korvald {

// Owns the application state and the listening address. `run` logs the
// start line, binds and serves until serving fails.
class Server {
 public:
  static Result<Server, Error> create(Config config);
  Result<void, Error> run();
};

}  // namespace korvald

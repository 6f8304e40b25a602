#include "server/server.hpp"

// Placeholder until the HTTP server lands: start-up ends after its log lines.
namespace korvald {
Result<Server, Error> Server::create(Config) { return Server{}; }
Result<void, Error> Server::run() { return {}; }
}  // namespace korvald

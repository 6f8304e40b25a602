/*
 * Parses the listening address and runs the server. create builds one single-threaded io_context
 * per hardware thread before the application state, because the state's HTTP client is handed
 * those loops. run binds the acceptor on the first loop, holds every loop open with a work guard,
 * spawns the accept loop there, runs the other loops on worker threads and the first on the
 * calling thread. When the accept coroutine ends, its completion handler records any failure and
 * stops every loop, which lets run join the workers and return.
 */
#include "server/inbound/server.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "server/inbound/connection.hpp"
#include "server/inbound/router.hpp"

namespace korvald {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A leading '[' selects the IPv6 form, where ':' must follow ']' directly. Otherwise the last ':'
// splits host from port and the host must be IPv4, so "::1:8080" fails as an invalid IP address
// instead of being read as IPv6.
Result<tcp::endpoint, ConfigError> parse_bind_address(std::string_view text) {
  const auto refuse = [&](std::string_view why) {
    return ConfigError::validation(fmt::format(
        "Invalid bind address: {} is not a socket address ({}); expected IP:PORT such as 127.0.0.1:8080 or "
        "[::1]:8080",
        quoted(text), why));
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return refuse("missing ']'");
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return refuse("missing port");
    port = rest.substr(1);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return refuse("missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }

  // The port must be nonempty, all ASCII digits and fit an unsigned short: "8080" passes, "70000"
  // fails with result_out_of_range, and "80a" fails the digit test.
  const bool digits_only =
      !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  unsigned short port_number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (!digits_only || ec != std::errc{} || end != port.data() + port.size()) return refuse("invalid port");

  error_code parse_error;
  const std::string host_text(host);
  net::ip::address address;
  if (text.starts_with('[')) {
    address = net::ip::make_address_v6(host_text, parse_error);
  } else {
    address = net::ip::make_address_v4(host_text, parse_error);
  }
  if (parse_error) return refuse("invalid IP address");
  return tcp::endpoint(address, port_number);
}

namespace {

std::vector<net::io_context*> views_of(const std::vector<std::unique_ptr<net::io_context>>& loops) {
  std::vector<net::io_context*> views;
  for (const auto& loop : loops) views.push_back(loop.get());
  return views;
}

}  // namespace

Result<Server, Error> Server::create(Config config) {
  auto addr = parse_bind_address(config.server.bind);
  if (!addr) return Error::config(addr.error());
  // One loop per CPU rather than one loop shared by all threads: handing
  // work between threads at every step of a relayed request cost about 40%
  // more CPU per request. The loops exist before the state because the
  // shared HTTP client runs on them.
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  Loops loops;
  // The hint 1 tells Asio that each context is run by a single thread.
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<net::io_context>(1));
  auto state = AppState::create(std::move(config), views_of(loops));
  if (!state) return state.error();
  return Server(std::move(loops), std::move(*state), *addr);
}

namespace {

// Boost system and generic codes are rebuilt in std::system_category with the same value; any
// other category goes through Boost's own conversion to std::error_code.
std::error_code to_std(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return {ec.value(), std::system_category()};
  }
  return ec;
}

// Handlers catch their own failures; this keeps a worker alive if one slips out.
void run_worker(net::io_context& ioc) {
  // run returns when the loop is stopped or out of work. An exception escaping a handler unwinds
  // out of run, is logged, and the loop is entered again.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logger(LogTarget::Server)->error("Worker caught: {}", e.what());
    } catch (...) {
      logger(LogTarget::Server)->error("Worker caught an unknown exception");
    }
  }
}

}  // namespace

Result<void, Error> Server::run() {
  const auto router = std::make_shared<const Router>(state_);
  logger(LogTarget::Server)->info("Starting KORVALD proxy server on {}", state_->config.server.bind);

  net::io_context& ioc = *loops_.front();
  const std::vector<net::io_context*> loops = views_of(loops_);

  Acceptor acceptor{ioc};
  error_code ec;
  acceptor.open(addr_.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr_, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return Error::io(to_std(ec));

  // The other loops have nothing to do until connections arrive.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> idle;
  // Without a guard, a loop with no pending work would return from run at once and its thread
  // would end.
  for (net::io_context* loop : loops) idle.push_back(net::make_work_guard(*loop));

  std::optional<std::string> failure;
  // failure is captured by reference and read only after every worker has been joined. A normal
  // return of the accept loop leaves it empty, and stopping all loops ends run either way.
  net::co_spawn(ioc, accept_loop(acceptor, router, loops), [&](const std::exception_ptr& thrown, error_code result) {
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
    } else if (result) {
      failure = result.message();
    }
    for (net::io_context* loop : loops) loop->stop();
  });

  std::vector<std::thread> workers;
  // create always makes at least one loop, so size() - 1 cannot wrap.
  workers.reserve(loops.size() - 1);
  for (std::size_t i = 1; i < loops.size(); ++i) workers.emplace_back([loop = loops[i]] { run_worker(*loop); });
  run_worker(ioc);
  for (auto& worker : workers) worker.join();

  if (failure) return Error::io_other("Server error: " + *failure);
  return {};
}

}  // namespace korvald

/*
 * Runs the program: parses arguments, loads the configuration, installs logging, raises the
 * open-file limit, then creates and runs the server until it returns. Argument parsing chooses its
 * own exit code; a failed load, server creation or run prints the error's debug form to stderr and
 * returns kExitError, and a log file that cannot be opened returns kExitLogFile. Configuration
 * notices are held until logging exists, then logged under the config target.
 */
#include "main/app.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/version.hpp"
#include "config/config.hpp"
#include "log.hpp"
#include "main/args.hpp"
#include "main/logging.hpp"
#include "server/inbound/server.hpp"

namespace korvald {

namespace {

// Every stream holds two descriptors (client and back end), and the usual
// soft limit of 1024 would cap the proxy near 500 streams; the hard limit
// is what the administrator actually allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, limit keeps the old values, so the debug line reports the limit actually
    // in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  logger(LogTarget::Main)->debug("Descriptor limit: {} (hard {})", limit.rlim_cur, limit.rlim_max);
}

int fail(const std::string& debug_form) {
  fmt::print(stderr, "Error: {}\n", debug_form);
  std::fflush(stderr);
  return kExitError;
}

}  // namespace

int run_app(int argc, const char* const* argv) {
  const ArgsOutcome parsed = parse_args(argc, argv, std::cout, std::cerr);
  if (!parsed.args) return parsed.exit_code;
  const Args& args = *parsed.args;

  // Loading runs before the logger exists; its notices are logged below.
  std::vector<std::string> notices;
  auto loaded = Config::load(args.config, &notices);
  if (!loaded) return fail(loaded.error().debug());
  Config config = std::move(*loaded);

  LoggingOptions options;
  // A log level given on the command line overrides the configured one.
  options.directives = args.log_level.value_or(config.logging.level);
  options.colour = colour_enabled(std::getenv("NO_COLOR"));
  if (config.logging.file) options.file = *config.logging.file;
  LoggingHandle logging;
  try {
    logging = install_logging(options);
  } catch (const LogFileError& e) {
    fmt::print(stderr, "Failed to initialise the log file: {}\n", e.what());
    return kExitLogFile;
  }

  const auto main_log = logger(LogTarget::Main);
  main_log->info("Starting KORVALD v{}", kVersion);
  // Notices are logged only now, after install_logging, so they reach the configured sinks rather
  // than the discarding logger.
  for (const std::string& notice : notices) logger(LogTarget::Config)->info("{}", notice);
  main_log->info("Configuration loaded from: {}", quoted(args.config.string()));
  raise_descriptor_limit();

  auto server = Server::create(std::move(config));
  if (!server) return fail(server.error().debug());
  if (auto served = server->run(); !served) return fail(served.error().debug());
  return 0;
}

}  // namespace korvald

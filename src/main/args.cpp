#include "main/args.hpp"

#include "base/version.hpp"
#include "main/app.hpp"

#include <ostream>
#include <string>

// GCC 12 reports a false null dereference inside CLI11's inlined string
// helpers at -O2; the diagnostic is scoped to this one header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

namespace korvald {

ArgsOutcome parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
               "korvald"};
  Args args;
  std::string config = args.config.string();
  std::string log_level;
  app.add_option("-c,--config", config, "Configuration file path")->type_name("CONFIG")->capture_default_str();
  auto* level_option =
      app.add_option("-l,--log-level", log_level, "Log level (trace, debug, info, warn, error)")->type_name("LOG_LEVEL");
  // Re-created after the options so that help lists the options first.
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("korvald ").append(kVersion), "Print version");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return ArgsOutcome{std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::ParseError& e) {
    // CLI11's own failure codes are spread over many numbers; callers and
    // scripts only need "usage error".
    err << e.what() << "\nUsage: " << app.get_name() << " [OPTIONS]\nRun with --help for more information.\n"
        << std::flush;
    return ArgsOutcome{std::nullopt, kExitUsage};
  }

  args.config = config;
  if (level_option->count() > 0) args.log_level = log_level;
  return ArgsOutcome{std::move(args), 0};
}

}  // namespace korvald

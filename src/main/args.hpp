#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace korvald {

struct Args {
  std::filesystem::path config = "korvald.yaml";
  std::optional<std::string> log_level;
};

// Either the parsed arguments, or the status to exit with after help,
// version or a usage error has been printed.
struct ArgsOutcome {
  std::optional<Args> args;
  int exit_code = 0;
};

ArgsOutcome parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace korvald

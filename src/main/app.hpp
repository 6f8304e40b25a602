#pragma once

namespace korvald {

// Exit statuses besides 0 (served and stopped, or help/version printed).
inline constexpr int kExitError = 1;        // "Error: " line on standard error
inline constexpr int kExitUsage = 2;        // command-line usage error
inline constexpr int kExitLogFile = 3;      // the log file could not be initialised

// The whole process after `main`: command line, configuration, logging,
// server. Returns the exit status.
int run_app(int argc, const char* const* argv);

}  // namespace korvald

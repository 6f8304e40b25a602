#pragma once

// Runs a program as a child process for tests: arguments, environment,
// working directory, captured standard output and error, and waits that
// always end (by timeout, then by SIGKILL in the destructor).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvald::test {

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;
  // Overrides on top of the parent's environment (unless inherit_env is
  // false); nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  bool inherit_env = true;
  std::filesystem::path cwd;  // empty: the parent's working directory
};

struct ExitStatus {
  int code = -1;    // exit code when the process exited normally, else -1
  int signal = 0;   // terminating signal, else 0
  bool exited() const { return signal == 0 && code >= 0; }
};

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when the process cannot be started (a missing
  // program shows up as exit code 127 instead).
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills and reaps a process that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Reads whatever output is available right now, without waiting.
  void poll_output();
  // Everything read so far (call poll_output or a wait first for fresh data).
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads output until `done(out, err)` holds, the process ends, or the
  // timeout passes. Returns whether `done` held.
  bool wait_for_output(const std::function<bool(const std::string& out, const std::string& err)>& done,
                       std::chrono::milliseconds timeout);
  // Waits for the process to end, reading its output meanwhile; nullopt
  // when it is still running after `timeout`. After the exit, output still
  // in the pipes is collected (bounded by the same deadline).
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // Sends `signal` if still running, then reaps it (bounded wait).
  ExitStatus kill(int signal = 9);
  bool running();

 private:
  // Reads available output for at most `budget`; false when both pipes are closed.
  bool read_some(std::chrono::milliseconds budget);
  bool try_reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ExitStatus> status_;
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // the process was killed after the timeout
};

// Starts, waits up to `timeout`, kills on timeout.
RunResult run_process(const ProcessOptions& options, std::chrono::milliseconds timeout);

// A fresh directory under the system temporary directory, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to a file relative to the directory, creating parents.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace korvald::test

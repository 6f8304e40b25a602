/*
 * Starts a program with fork and execve, capturing its standard output and error through two
 * non-blocking pipes that the parent drains into the out_ and err_ strings. The exit status is
 * reaped once with waitpid and cached in status_, which try_reap, wait, kill and the destructor
 * all consult first, so the child is never waited on twice. Every wait alternates short
 * poll-bounded reads with non-blocking reaping until a deadline. run_process wraps one Process
 * with a timeout and a kill, and TempDir and read_file cover the files a test gives the child or
 * reads back.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

// The parent's environment, walked by build_env when options.inherit_env is set.
extern char** environ;

namespace korvald::test {

namespace {

// Reports the current errno, so callers that close descriptors first save errno and restore it
// before calling this.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Merges in a std::map, so the result is sorted by name and each name appears once; an override of
// nullopt erases the variable. Example: parent PATH=/bin with env {PATH: nullopt, A: "1"} gives
// just "A=1".
std::vector<std::string> build_env(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  if (options.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      // Splits at the first '=', so "X=a=b" becomes name X and value "a=b"; entries without '='
      // are dropped.
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into the strings' own buffers, so `strings` must stay alive and unchanged
// until execve; the trailing nullptr is the terminator execve needs.
std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A signalled child keeps code -1 and an exited one keeps signal 0, which is what
// ExitStatus::exited tests.
ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

}  // namespace

Process::Process(const ProcessOptions& options) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_strings{options.program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = build_env(options);
  std::vector<char*> argv = c_array(argv_strings);
  std::vector<char*> envp = c_array(env_strings);
  const std::string cwd = options.cwd.string();

  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  // Close-on-exec keeps the pipe ends out of the executed program; the dup2 copies onto
  // descriptors 1 and 2 do not carry the flag, so only those survive execve.
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) throw_errno("pipe2");
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    errno = saved;
    throw_errno("pipe2");
  }

  pid_ = ::fork();
  if (pid_ < 0) {
    const int saved = errno;
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    errno = saved;
    throw_errno("fork");
  }
  if (pid_ == 0) {
    // Standard input comes from /dev/null so the child never blocks reading it; if that open
    // fails, the parent's standard input stays.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // 126 marks a failed chdir and 127 a failed execve; _exit leaves the parent's copied stdio
    // buffers and exit handlers alone.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With the write ends closed in the parent, read returns 0 once the child and anything it
  // started have closed theirs.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  if (!status_) kill();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Returns true on a poll timeout or error, so only both descriptors being -1 means no more output;
// poll skips an entry whose fd is negative.
bool Process::read_some(std::chrono::milliseconds budget) {
  std::array<pollfd, 2> fds{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(budget.count()));
  if (ready <= 0) return true;
  std::array<char, 65536> buffer{};
  // Reads until EAGAIN, since a single readiness may cover more than one 64 KiB buffer.
  const auto drain = [&buffer](int& fd, std::string& into) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {  // end of file: the writer side is closed
        ::close(fd);
        // Set to -1 so later polls skip it and the destructor does not close it again.
        fd = -1;
      }
      return;  // EAGAIN or closed
    }
  };
  if (fds[0].fd >= 0 && fds[0].revents != 0) drain(out_fd_, out_);
  if (fds[1].fd >= 0 && fds[1].revents != 0) drain(err_fd_, err_);
  return out_fd_ >= 0 || err_fd_ >= 0;
}

void Process::poll_output() { read_some(std::chrono::milliseconds(0)); }

// Returns false both while the child runs and when waitpid fails.
bool Process::try_reap() {
  if (status_) return true;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decode(raw);
    return true;
  }
  return false;
}

bool Process::running() { return !try_reap(); }

bool Process::wait_for_output(const std::function<bool(const std::string&, const std::string&)>& done,
                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The condition is tested before any read, so output already collected can satisfy it at once;
    // reads last at most 50 ms so the deadline holds.
    if (done(out_, err_)) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!read_some(std::min(left, std::chrono::milliseconds(50)))) {
      // Both pipes closed: once the process is gone nothing more will come.
      if (try_reap()) return done(out_, err_);
      ::usleep(10'000);
    }
  }
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Reads for up to 20 ms between reaping attempts.
    const bool open = read_some(std::chrono::milliseconds(20));
    if (try_reap()) {
      // Collect what is left in the pipes; stop early if something else
      // (a grandchild) keeps them open without writing.
      bool still_open = open;
      while (still_open && Clock::now() < deadline) {
        const std::size_t before = out_.size() + err_.size();
        still_open = read_some(std::chrono::milliseconds(50));
        if (out_.size() + err_.size() == before) break;
      }
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Sleeps only when both pipes are closed; otherwise read_some's poll already waited.
    if (!open) ::usleep(10'000);
  }
}

ExitStatus Process::kill(int signal) {
  if (!try_reap()) {
    ::kill(pid_, signal);
    int raw = 0;
    // SIGKILL cannot be ignored, so this wait ends; another signal might be,
    // so give it a bounded grace period before escalating.
    for (int i = 0; i < 500 && !status_; ++i) {
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = decode(raw);
        break;
      }
      ::usleep(10'000);
    }
    if (!status_) {
      ::kill(pid_, SIGKILL);
      if (::waitpid(pid_, &raw, 0) == pid_) status_ = decode(raw);
    }
  }
  poll_output();
  // A default ExitStatus (code -1, signal 0) when waitpid never succeeded.
  return status_.value_or(ExitStatus{});
}

RunResult run_process(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(options);
  RunResult result;
  if (auto status = p.wait(timeout)) {
    result.status = *status;
  } else {
    result.timed_out = true;
    // Uses the default signal 9 on timeout; the output read so far is still returned.
    result.status = p.kill();
  }
  result.out = p.out();
  result.err = p.err();
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvald-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in `pattern` in place with a unique name.
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, const std::string& content) const {
  const std::filesystem::path target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file << content;
  // The stream state is checked only after writing, so open and write failures both land here;
  // create_directories throws on its own.
  if (!file) throw std::runtime_error("cannot write " + target.string());
  return target;
}

// No error is reported: a file that cannot be read gives whatever was read, possibly nothing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace korvald::test

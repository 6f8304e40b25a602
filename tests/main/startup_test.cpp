// Runs the real binary in a scratch working directory. Once the server
// serves, the process never exits by itself: every test waits (bounded) for
// it either to exit or to accept on its port, then kills it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace korvald {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::ProcessOptions;
using test::TempDir;

using Env = std::map<std::string, std::optional<std::string>>;

// Bounds both the wait for a server to accept and the wait for a command to end by itself.
constexpr auto kStartTimeout = 15s;
// Matches the UTC timestamp that starts each log line: date, time and six fractional digits.
const std::string kTs = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// Owns one IPv4 TCP socket descriptor and closes it on destruction; copying is deleted so it is
// closed only once. If socket() fails, fd_ is -1 and nothing is closed.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Binds to port 0 to learn a free port; `listen_too` leaves it listening.
std::uint16_t bound_port(const Socket& s, bool listen_too) {
  sockaddr_in addr = loopback(0);
  // Any failure returns 0, which callers treat as no port.
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (listen_too && ::listen(s.fd(), 4) != 0) return 0;
  socklen_t len = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The socket closes on return, leaving the learned port unbound so the server can bind it.
std::uint16_t free_port() {
  const Socket s;
  return bound_port(s, false);
}

bool accepts(std::uint16_t port) {
  const Socket s;
  ::fcntl(s.fd(), F_SETFL, O_NONBLOCK);
  sockaddr_in addr = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd(), POLLOUT, 0};
  // Writable within 200 ms means the attempt finished; SO_ERROR then tells whether it succeeded.
  if (::poll(&p, 1, 200) != 1) return false;
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
  return error == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each newline, a last line without one is still kept, and empty text gives no
  // lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string today_utc() {
  // Today's date in UTC as YYYY-MM-DD, the suffix of dated log files; the 16-byte buffer holds the
  // ten characters and the terminator.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

struct Outcome {
  std::optional<test::ExitStatus> exited;  // nullopt: still serving when stopped
  std::string out;
  std::string err;
};

class StartupTest : public ::testing::Test {
 protected:
  // Every run uses the scratch directory as both working directory and HOME.
  ProcessOptions options(std::vector<std::string> args, const Env& env = {}) const {
    ProcessOptions o;
    o.program = KORVALD_BINARY;
    o.args = std::move(args);
    o.cwd = dir().path();
    // Keep the per-user configuration file out of reach, and lines plain
    // unless a test asks for colour.
    o.env = {{"HOME", dir().path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"NO_COLOR", "1"}};
    // Entries from env replace the defaults by key. A nullopt value leaves the variable unset,
    // which the colour test's unset case uses for NO_COLOR.
    for (const auto& [k, v] : env) o.env[k] = v;
    return o;
  }

  // A configuration that binds a free loopback port, plus `extra` sections.
  void write_config(const std::string& name, const std::string& extra = "") {
    // port_ is remembered so run can tell when the server is accepting.
    port_ = free_port();
    dir().write(name, "server:\n  bind: 127.0.0.1:" + std::to_string(port_) + "\n" + extra);
  }

  // Runs until the process exits or serves on port_, then stops it.
  Outcome run(std::vector<std::string> args, const Env& env = {}) {
    Process p(options(std::move(args), env));
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    Outcome o;
    while (std::chrono::steady_clock::now() < deadline) {
      // Polls in 50 ms steps. An exit ends the loop with its status; otherwise the port is probed,
      // but only if write_config set port_. Tests that write their own file therefore wait for
      // exit or the deadline.
      if (auto status = p.wait(50ms)) {
        o.exited = status;
        break;
      }
      if (port_ != 0 && accepts(port_)) break;
    }
    if (!o.exited) {
      // Serving (or hung): everything of start-up has been written already.
      p.wait(200ms);
      const test::ExitStatus killed = p.kill();
      // The message covers the case where the deadline passed without the process exiting or the
      // port answering.
      EXPECT_EQ(killed.signal, 9) << "did not start serving within the timeout";
    }
    // Output is read after the process has ended, so everything it wrote is captured.
    o.out = p.out();
    o.err = p.err();
    return o;
  }

  // Runs a command that must end by itself.
  test::RunResult run_to_end(std::vector<std::string> args) {
    // A timeout is recorded as a failure, but the partial result is still returned.
    test::RunResult r = test::run_process(options(std::move(args)), kStartTimeout);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  const TempDir& dir() const { return *dir_; }
  // A new, empty working directory for the next case of a table.
  void fresh_dir() {
    // emplace destroys the previous TempDir before making a new one; port_ is reset so run never
    // probes a port from an earlier case.
    dir_.emplace();
    port_ = 0;
  }

  // Constructed in place, so each test starts with a directory without calling fresh_dir.
  std::optional<TempDir> dir_{std::in_place};
  std::uint16_t port_ = 0;
};

// ---- command line ----

TEST_F(StartupTest, HelpListsOptionsTextsAndDefault) {
  for (const std::string flag : {"-h", "--help"}) {
    const auto r = run_to_end({flag});
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.err, "");
    // Each option must be shown with its value name, along with the default config path and the
    // level names.
    for (const std::string expected :
         {"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
          "-c,--config CONFIG", "korvald.yaml", "Configuration file path", "-l,--log-level LOG_LEVEL",
          "Log level (trace, debug, info, warn, error)", "-h,--help", "-V,--version", "korvald"}) {
      EXPECT_NE(r.out.find(expected), std::string::npos) << flag << " lacks " << expected << "\n" << r.out;
    }
  }
}

TEST_F(StartupTest, VersionPrintsNameAndVersion) {
  for (const std::string flag : {"-V", "--version"}) {
    const auto r = run_to_end({flag});
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, "korvald 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// No configuration exists here, so a status of 2 (not 1) also shows that the
// command line is checked before anything else.
TEST_F(StartupTest, UsageErrorsExitTwoBeforeLoading) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"-c"}, {"--log-level"}, {"serve"}, {"-c", "a.yaml", "extra"}}) {
    const auto r = run_to_end(args);
    EXPECT_EQ(r.status.code, 2) << args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: korvald [OPTIONS]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
  }
}

// ---- "Error: " forms from configuration loading ----

struct ErrorCase {
  // One configuration-loading failure: files to write, directories to create, arguments and the
  // expected stderr.
  std::string label;
  std::map<std::string, std::string> files;
  // Paths created as directories, for the case where the config path names a directory.
  std::vector<std::string> dirs;
  std::vector<std::string> args;
  std::string expected;  // whole stderr, or its start when `prefix_only`
  bool prefix_only = false;
};

TEST_F(StartupTest, ConfigurationErrorsPrintDebugFormAndExitOne) {
  // Errors print as Variant("message"), with the message quoted and escaped. In the quoted-path
  // case the path's quotes become \" inside the message and \\\" once the message is quoted again.
  // In the validation case both fields are empty, yet only server.bind is reported, so validation
  // stops at the first failure.
  const std::vector<ErrorCase> cases{
      {"not found", {}, {}, {}, R"(Error: NotFound("Configuration file not found: \"korvald.yaml\". Create one from config/default.yaml"))" "\n"},
      {"not found, quoted path", {}, {}, {"-c", "my \"odd\" path.yaml"},
       R"(Error: NotFound("Configuration file not found: \"my \\\"odd\\\" path.yaml\". Create one from config/default.yaml"))" "\n"},
      {"directory", {}, {"confdir"}, {"-c", "confdir"}, "Error: FileRead(", true},
      {"syntax", {{"bad.yaml", "server: [unclosed\n"}}, {}, {"-c", "bad.yaml"}, "Error: Parse(", true},
      {"validation order", {{"v.yaml", "server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n"}}, {}, {"-c", "v.yaml"},
       "Error: Validation(\"server.bind must not be empty\")\n"},
  };
  for (const ErrorCase& c : cases) {
    fresh_dir();
    for (const auto& [name, content] : c.files) dir().write(name, content);
    for (const std::string& d : c.dirs) std::filesystem::create_directories(dir().path() / d);
    const auto r = run_to_end(c.args);
    EXPECT_EQ(r.status.code, 1) << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    if (c.prefix_only) {
      // rfind at position 0 tests that stderr starts with the expected text; the line count
      // confirms the error is a single line.
      EXPECT_EQ(r.err.rfind(c.expected, 0), 0U) << c.label << ": " << r.err;
      EXPECT_EQ(lines_of(r.err).size(), 1U) << c.label << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.expected) << c.label;
    }
  }
}

// ---- start-up lines ----

TEST_F(StartupTest, StartupLinesNameTheRequestedPathAndTheFallbackUsed) {
  // Only config/default.yaml exists, so the default korvald.yaml is missing and the fallback is
  // used.
  write_config("config/default.yaml");
  const Outcome o = run({});
  EXPECT_EQ(o.err, "");
  const auto lines = lines_of(o.out);
  ASSERT_GE(lines.size(), 3U) << o.out;
  // Two spaces follow the timestamp because INFO is right-aligned in five; the capture group is
  // the thread number, at least two digits.
  const std::string head = "^" + kTs + R"(  INFO ThreadId\((\d{2,})\) )";
  std::smatch m1;
  std::smatch m2;
  std::smatch m3;
  ASSERT_TRUE(std::regex_match(lines[0], m1, std::regex(head + R"(korvald: Starting KORVALD v0\.1\.0$)"))) << lines[0];
  ASSERT_TRUE(std::regex_match(
      lines[1], m2, std::regex(head + R"(korvald::config: Using default configuration from: "config/default\.yaml"$)")))
      << lines[1];
  // The path asked for, even though another file was used.
  ASSERT_TRUE(std::regex_match(lines[2], m3, std::regex(head + R"(korvald: Configuration loaded from: "korvald\.yaml"$)")))
      << lines[2];
  // All three start-up lines come from the same thread.
  EXPECT_EQ(m1[1], m2[1]);
  EXPECT_EQ(m1[1], m3[1]);
  // UTC: the date is today's (or yesterday's right after midnight).
  const std::string date = lines[0].substr(0, 10);
  // ISO dates compare correctly as strings, so < means an earlier day.
  EXPECT_TRUE(date == today_utc() || date < today_utc()) << date;
  // The server's own start line is checked only if it was written before the process was stopped.
  if (lines.size() > 3) {
    EXPECT_NE(lines[3].find("Starting KORVALD proxy server on 127.0.0.1:" + std::to_string(port_)), std::string::npos)
        << lines[3];
  }
}

TEST_F(StartupTest, QuotedPathOfAnExistingFileAndNoNotice) {
  // The path holds a space and quotes, and the file exists, so no fallback is involved.
  write_config("sub dir/my \"conf\".yaml");
  const Outcome o = run({"--config", "sub dir/my \"conf\".yaml"});
  const auto lines = lines_of(o.out);
  ASSERT_GE(lines.size(), 2U) << o.out << o.err;
  EXPECT_NE(lines[0].find("korvald: Starting KORVALD v0.1.0"), std::string::npos);
  // Quotes inside the logged path appear escaped with backslashes.
  EXPECT_NE(lines[1].find(R"(korvald: Configuration loaded from: "sub dir/my \"conf\".yaml")"), std::string::npos)
      << lines[1];
  // The korvald::config notice appears only when a fallback file is used.
  EXPECT_EQ(o.out.find("korvald::config"), std::string::npos) << o.out;
}

// ---- level filter ----

struct FilterCase {
  std::string label;
  std::optional<std::string> config_level;  // logging.level in the file
  std::vector<std::string> args;
  // Whether the INFO start line is expected on stdout.
  bool start_lines;
};

TEST_F(StartupTest, LevelFromCommandLineOrConfiguration) {
  // A valid command-line list replaces the file's level, and an invalid list from either source
  // falls back to info. An empty list enables nothing, and a directive for korvald::server alone
  // leaves the korvald target off.
  const std::vector<FilterCase> cases{
      {"default info", std::nullopt, {}, true},
      {"warn hides info", "warn", {}, false},
      {"command line overrides", "warn", {"-l", "debug"}, true},
      {"invalid means info", "warn", {"--log-level", "korvald=loud"}, true},
      {"invalid in file means info", "korvald=loud", {}, true},
      {"off", "off", {}, false},
      {"empty list", "\"\"", {}, false},
      {"empty on command line", "info", {"-l", ""}, false},
      {"other target only", std::nullopt, {"-l", "korvald::server=info"}, false},
      {"target covers its own lines", "off", {"-l", "korvald=info"}, true},
  };
  for (const FilterCase& c : cases) {
    fresh_dir();
    // Without a level the file has no logging section; the "" case writes a quoted empty string as
    // the level.
    write_config("korvald.yaml", c.config_level ? "logging:\n  level: " + *c.config_level + "\n" : "");
    std::vector<std::string> args{"-c", "korvald.yaml"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = run(args);
    // stderr stays empty even for an invalid level, so the fallback to info is silent.
    EXPECT_EQ(o.err, "") << c.label;
    if (c.start_lines) {
      EXPECT_NE(o.out.find(" INFO ThreadId("), std::string::npos) << c.label << ": " << o.out;
      EXPECT_NE(o.out.find("korvald: Starting KORVALD v0.1.0"), std::string::npos) << c.label << ": " << o.out;
    } else {
      EXPECT_EQ(o.out.find("Starting KORVALD v0.1.0"), std::string::npos) << c.label << ": " << o.out;
    }
  }
}

// ---- colour ----

TEST_F(StartupTest, NoColorDecidesEscapesInBothOutputs) {
  struct Case {
    std::string label;
    std::optional<std::string> no_color;
    bool escapes;
  };
  for (const Case& c : {Case{"set", "1", false}, Case{"empty", "", true}, Case{"unset", std::nullopt, true}}) {
    fresh_dir();
    // A log file is configured so escapes can be checked in the file as well as on stdout.
    write_config("korvald.yaml", "logging:\n  file: colour.log\n");
    // Overrides the NO_COLOR=1 default from options for this case; nullopt removes it.
    const Outcome o = run({}, {{"NO_COLOR", c.no_color}});
    ASSERT_NE(o.out.find("Starting KORVALD v0.1.0"), std::string::npos) << c.label << ": " << o.out << o.err;
    std::string file;
    // The file's date suffix is not fixed, so the directory is scanned for any colour.log.* file.
    // The scan retries every 10 ms, up to 200 times, until the configuration line arrives.
    for (int i = 0; i < 200 && file.find("Configuration loaded from") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      for (const auto& entry : std::filesystem::directory_iterator(dir().path())) {
        if (entry.path().filename().string().rfind("colour.log.", 0) == 0) file = test::read_file(entry.path());
      }
    }
    ASSERT_NE(file.find("Configuration loaded from"), std::string::npos) << c.label;
    EXPECT_EQ(o.out.find('\x1b') != std::string::npos, c.escapes) << c.label << ": " << o.out;
    EXPECT_EQ(file.find('\x1b') != std::string::npos, c.escapes) << c.label << ": " << file;
    // stderr carries no escapes, whatever NO_COLOR says.
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << c.label;
  }
}

// ---- log file ----

TEST_F(StartupTest, LogFileCreatesDirectoryAndWritesDatedFileWithoutThreadIds) {
  write_config("korvald.yaml", "logging:\n  file: logs/proxy.log\n");
  // The date is taken before start-up and today's is tried if that file is missing, so a run
  // crossing UTC midnight still passes.
  const std::string day_before = today_utc();
  const Outcome o = run({});
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(std::filesystem::is_directory(dir().path() / "logs"));
  std::filesystem::path path = dir().path() / ("logs/proxy.log." + day_before);
  if (!std::filesystem::exists(path)) path = dir().path() / ("logs/proxy.log." + today_utc());
  ASSERT_TRUE(std::filesystem::exists(path)) << path;

  // The background writer may lag behind a killed process only by what it
  // had not taken yet; start-up lines are long written by then.
  std::string file;
  for (int i = 0; i < 200 && lines_of(file).size() < 2; ++i) {
    file = test::read_file(path);
    if (lines_of(file).size() < 2) std::this_thread::sleep_for(10ms);
  }
  const auto file_lines = lines_of(file);
  ASSERT_GE(file_lines.size(), 2U) << file;
  EXPECT_TRUE(std::regex_match(file_lines[0], std::regex("^" + kTs + "  INFO korvald: Starting KORVALD v0\\.1\\.0$")))
      << file_lines[0];
  EXPECT_TRUE(std::regex_match(file_lines[1],
                               std::regex("^" + kTs + R"(  INFO korvald: Configuration loaded from: "korvald\.yaml"$)")))
      << file_lines[1];
  // File lines omit the thread number that stdout lines carry.
  EXPECT_EQ(file.find("ThreadId"), std::string::npos);
  // The same lines also went to standard output, with thread ids.
  const auto out_lines = lines_of(o.out);
  ASSERT_GE(out_lines.size(), 2U);
  EXPECT_NE(out_lines[0].find("ThreadId("), std::string::npos);
  // The first 27 characters are the timestamp, e.g. 2026-03-01T09:15:02.123456Z; both outputs must
  // show the same one.
  EXPECT_EQ(out_lines[0].substr(0, 27), file_lines[0].substr(0, 27));  // one event, one timestamp
}

TEST_F(StartupTest, LogFileAppendsToExistingFile) {
  write_config("korvald.yaml", "logging:\n  file: app.log\n");
  const std::string day = today_utc();
  // A line already in today's file must stay first, which shows the writer appends rather than
  // truncates.
  dir().write("app.log." + day, "kept from before\n");
  run({});
  std::string file;
  // Retries until the background writer has written the configuration line, for at most about two
  // seconds.
  for (int i = 0; i < 200 && file.find("Configuration loaded from") == std::string::npos; ++i) {
    file = test::read_file(dir().path() / ("app.log." + day));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(file.rfind("kept from before\n", 0), 0U) << file;
  EXPECT_NE(file.find("Configuration loaded from"), std::string::npos) << file;
}

TEST_F(StartupTest, UnopenableLogFileStopsBeforeServing) {
  // A regular file stands where the log directory must be created, so opening the log fails.
  dir().write("blocker", "not a directory");
  write_config("korvald.yaml", "logging:\n  file: blocker/proxy.log\n");
  const Outcome o = run({});
  ASSERT_TRUE(o.exited.has_value()) << "kept running: " << o.out;
  EXPECT_NE(o.exited->code, 0);
  // Nothing reaches stdout, not even the start line, and the port never accepts.
  EXPECT_NE(o.err.find("Failed to initialise the log file"), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(accepts(port_));
}

// ---- "Error: " forms from the server ----

TEST_F(StartupTest, InvalidBindAddressIsANestedValidationError) {
  // Written directly, so port_ stays 0 and run waits for an exit instead of probing;
  // localhost:8080 is rejected as a bind address.
  dir().write("korvald.yaml", "server:\n  bind: localhost:8080\n");
  const Outcome o = run({});
  ASSERT_TRUE(o.exited.has_value());
  EXPECT_EQ(o.exited->code, 1);
  // The server's validation error is wrapped in Config(...) and printed on one line, after the
  // configuration was logged as loaded.
  EXPECT_EQ(o.err.rfind(R"(Error: Config(Validation("Invalid bind address: )", 0), 0U) << o.err;
  EXPECT_EQ(lines_of(o.err).size(), 1U) << o.err;
  EXPECT_NE(o.out.find("Configuration loaded from"), std::string::npos) << o.out;
}

TEST_F(StartupTest, PortInUseIsAnIoErrorAfterTheStartLine) {
  // holder keeps a listening socket on the port for the whole test, so the server's bind fails.
  const Socket holder;
  const std::uint16_t port = bound_port(holder, true);
  ASSERT_NE(port, 0);
  // Written directly so port_ stays 0: probing the held port would succeed against holder and end
  // run early.
  dir().write("korvald.yaml", "server:\n  bind: 127.0.0.1:" + std::to_string(port) + "\n");
  const Outcome o = run({});
  ASSERT_TRUE(o.exited.has_value());
  EXPECT_EQ(o.exited->code, 1);
  // The error follows the server's start line on stdout, so the bind is attempted after that line
  // is logged.
  EXPECT_EQ(o.err.rfind("Error: Io(Os { code: 98, kind: AddrInUse, message: ", 0), 0U) << o.err;
  EXPECT_NE(o.out.find("Starting KORVALD proxy server on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << o.out;
}

// ---- resources ----

// Each stream holds two descriptors; a soft limit below the hard one would
// cap the proxy long before the machine does.
TEST_F(StartupTest, SoftDescriptorLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;  // inherited by the child
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  write_config("korvald.yaml");
  // Runs at debug level, where the descriptor limit line is expected.
  const Outcome o = run({"--log-level", "debug"});
  // The limit is restored before any check, so a failure does not leave this process lowered.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(o.exited.has_value()) << o.err;
  // Both printed values must equal the hard limit, showing the soft limit was raised from 256.
  EXPECT_NE(o.out.find("Descriptor limit: " + std::to_string(saved.rlim_max) + " (hard " +
                       std::to_string(saved.rlim_max) + ")"),
            std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace korvald

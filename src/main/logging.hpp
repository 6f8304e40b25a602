#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/common.h>

namespace korvald {

using Level = spdlog::level::level_enum;
using TimePoint = std::chrono::system_clock::time_point;

// A comma-separated list of directives: "level", "target=level" or a bare
// "target" (every level). A directive for a target also covers the targets
// below it (korvald covers korvald::server); the most specific one wins and,
// between equals, the later one. Targets no directive covers log nothing.
class LevelFilter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
    bool operator==(const Directive&) const = default;
  };

  // nullopt when the text is not a valid directive list.
  static std::optional<LevelFilter> parse(std::string_view text);
  // Falls back to "info" when the text does not parse.
  static LevelFilter parse_or_info(std::string_view text);

  Level level_for(std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// NO_COLOR turns colour off only with a non-empty, valid UTF-8 value.
bool colour_enabled(const char* no_color);

struct LogLine {
  TimePoint time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::optional<std::uint64_t> thread;  // console lines only
};

// "2026-03-01T09:15:02.123456Z  INFO ThreadId(01) korvald: message\n"
std::string format_log_line(const LogLine& line, bool colour);
std::string utc_timestamp(TimePoint time);
std::string utc_date(TimePoint time);  // YYYY-MM-DD
// Small sequential number of the calling thread, stable for its lifetime.
std::uint64_t current_thread_number();

class LogFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends lines to `prefix` + "." + UTC date from its own thread, switching
// to the new day's file at the first write after UTC midnight. Pushing never
// waits for the disk: when the queue is full, new lines are dropped.
class RollingFileWriter {
 public:
  using Clock = std::function<TimePoint()>;
  static constexpr std::size_t kDefaultCapacity = 128'000;

  // Opens today's file, creating missing parent directories; throws
  // LogFileError when that fails.
  RollingFileWriter(std::filesystem::path prefix, Clock clock, std::size_t capacity = kDefaultCapacity);
  ~RollingFileWriter();
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

  // false when the line was dropped (queue full or writer stopped).
  bool push(std::string line);
  // Waits until every line pushed so far has been written.
  void flush();
  // Writes what is queued, then ends the writer thread.
  void stop();

  std::filesystem::path path_for(TimePoint time) const;
  std::uint64_t dropped() const;

 private:
  void run();
  void write_batch(const std::deque<std::string>& batch);
  int open_file(const std::filesystem::path& path, std::string* error) const;

  const std::filesystem::path prefix_;
  const Clock clock_;
  const std::size_t capacity_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool busy_ = false;
  std::uint64_t dropped_ = 0;

  // Owned by the writer thread once it runs.
  int fd_ = -1;
  std::string date_;

  std::thread thread_;
};

struct LoggingOptions {
  std::string directives;
  bool colour = true;
  std::optional<std::filesystem::path> file;
};

// Keeps the file writer alive; on destruction it writes what is queued.
class LoggingHandle {
 public:
  LoggingHandle() = default;
  explicit LoggingHandle(std::shared_ptr<RollingFileWriter> writer) : writer_(std::move(writer)) {}
  LoggingHandle(LoggingHandle&&) noexcept = default;
  LoggingHandle& operator=(LoggingHandle&& other) noexcept;
  LoggingHandle(const LoggingHandle&) = delete;
  LoggingHandle& operator=(const LoggingHandle&) = delete;
  ~LoggingHandle();

 private:
  std::shared_ptr<RollingFileWriter> writer_;
};

// Registers the loggers of every target with spdlog (console on standard
// output, plus the rolling file when configured). Throws LogFileError.
LoggingHandle install_logging(const LoggingOptions& options);

}  // namespace korvald

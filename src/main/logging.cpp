/*
 * Sets up the process's logging on spdlog. A directive list is parsed into a level for each
 * target, every line is formatted in one fixed layout, and each line goes to standard output and,
 * when configured, to a daily file. install_logging builds a ConsoleSink and, optionally, a
 * FileSink over a shared RollingFileWriter, then registers one logger per target at the level
 * LevelFilter gives that target. Console lines are written by the thread that logs; file lines are
 * queued and written by the writer's own thread. Destroying the returned LoggingHandle drains and
 * stops the writer, and file lines pushed after that are counted as dropped.
 */
#include "main/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "log.hpp"

namespace korvald {

namespace {

// Directives have always shed every C-locale space, vertical tab and form
// feed included, which the shared blank set lacks; a value from the
// environment may carry them.
constexpr std::string_view kDirectiveBlanks = " \t\n\v\f\r";

// Names are matched with iequals against the six entries. "error" maps to Level::err, and "off" is
// accepted as a level. Any other word gives nullopt, which LevelFilter::parse reads as a bare
// target.
std::optional<Level> parse_level(std::string_view text) {
  struct Name {
    std::string_view name;
    Level level;
  };
  static constexpr std::array<Name, 6> kNames{{{"trace", Level::trace},
                                               {"debug", Level::debug},
                                               {"info", Level::info},
                                               {"warn", Level::warn},
                                               {"error", Level::err},
                                               {"off", Level::off}}};
  for (const Name& n : kNames) {
    if (iequals(text, n.name)) return n.level;
  }
  return std::nullopt;
}

// Module-path prefix: korvald covers korvald::server but not korvald_x.
bool covers(std::string_view directive_target, std::string_view target) {
  // An empty directive target is the global directive and covers every target.
  if (directive_target.empty()) return true;
  // The directive must be a prefix of the target. For "korvald" against "korvald_x" the prefix
  // matches, but the rest "_x" fails the check below.
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.substr(0, 2) == "::";
}

// Labels are five characters wide, so INFO and WARN carry a leading space and the columns after
// the label line up. The default branch also labels critical and off as ERROR.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    default: return "ERROR";
  }
}

// The escape codes use ANSI SGR foreground colours: magenta, blue, green, yellow, and red for
// everything else. kReset must follow each one.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// The time is floored to whole seconds before conversion, so the fractional part never rounds the
// calendar second up.
std::tm utc_tm(TimePoint time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

// The views point into msg's buffers, so the LogLine must be used before the sink returns.
LogLine to_line(const spdlog::details::log_msg& msg, std::optional<std::uint64_t> thread) {
  return LogLine{msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                 std::string_view(msg.payload.data(), msg.payload.size()), thread};
}

// Standard output, written synchronously with one write(2) per line, so that
// nothing is lost when the process is killed. Request threads log at once;
// Linux keeps each such write whole (pipes up to PIPE_BUF, files and
// terminals always), so only longer lines take the lock that keeps them from
// interleaving.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  // Flushes anything buffered in stdio first, so earlier printf output is not overtaken by the raw
  // write(2) calls below.
  explicit ConsoleSink(bool colour) : colour_(colour) { std::fflush(stdout); }
  void log(const spdlog::details::log_msg& msg) override {
    // The number is taken on the calling thread, so it names the thread that logged, not a writer
    // thread.
    const std::string line = format_log_line(to_line(msg, current_thread_number()), colour_);
    // Lines up to PIPE_BUF go out as one write that the kernel keeps whole, so they skip the
    // mutex.
    if (line.size() <= PIPE_BUF) {
      write_all(line);
      return;
    }
    const std::lock_guard lock(mutex_);
    write_all(line);
  }
  void flush() override {}
  // The layout is fixed.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Loops over partial writes, retrying on EINTR. Any other failure or a zero-byte write abandons
  // the rest of the line.
  static void write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report it; the line is dropped
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const bool colour_;
  // Taken only for lines longer than PIPE_BUF, so it orders long lines against each other but not
  // against short ones.
  std::mutex mutex_;
};

class FileSink final : public spdlog::sinks::sink {
 public:
  FileSink(std::shared_ptr<RollingFileWriter> writer, bool colour) : writer_(std::move(writer)), colour_(colour) {}
  // push never waits for the disk; its false result on a full queue is ignored here, and the
  // writer counts the drop.
  void log(const spdlog::details::log_msg& msg) override {
    writer_->push(format_log_line(to_line(msg, std::nullopt), colour_));
  }
  // Never called by our loggers (no flush level is set); would block on disk.
  void flush() override { writer_->flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Shared with install_logging's LoggingHandle, which decides when the writer stops; this sink
  // only pushes.
  std::shared_ptr<RollingFileWriter> writer_;
  const bool colour_;
};

}  // namespace

// Splits on commas, trims each piece and skips empty ones. A piece with '=' needs a non-empty
// target and a known level, or the whole text is rejected. Without '=', a level name becomes a
// global directive and any other word a target at trace. An empty text gives no directives, so
// every target is off.
std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  std::size_t start = 0;
  // Uses <= so the piece after the last comma, or the whole text when there is no comma, is still
  // handled.
  while (start <= text.size()) {
    // With no further comma the piece runs to the end of the text, and start then moves past the
    // end, which ends the loop.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trim(text.substr(start, comma - start), kDirectiveBlanks);
    start = comma + 1;
    if (piece.empty()) continue;

    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(piece)) {
        filter.directives_.push_back({"", *level});
      } else {
        filter.directives_.push_back({std::string(piece), Level::trace});
      }
      continue;
    }
    const std::string_view target = trim(piece.substr(0, eq), kDirectiveBlanks);
    const auto level = parse_level(trim(piece.substr(eq + 1), kDirectiveBlanks));
    // For example, "=debug" and "korvald=loud" both fail the whole parse rather than being
    // skipped.
    if (target.empty() || !level) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

LevelFilter LevelFilter::parse_or_info(std::string_view text) {
  if (auto parsed = parse(text)) return *parsed;
  // "info" always parses, so the dereference cannot fail.
  return *parse("info");
}

// Picks the covering directive with the longest target, and the later one among equal lengths
// because of >=. With "info,korvald::server=debug", "korvald::server" gets debug and
// "korvald::config" gets info. With no covering directive the result stays off.
Level LevelFilter::level_for(std::string_view target) const {
  Level level = Level::off;
  std::size_t best = 0;
  bool found = false;
  for (const Directive& d : directives_) {
    if (covers(d.target, target) && (!found || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

// Colour stays on when the value is absent or empty; otherwise the result is the negation of
// is_valid_utf8 on it.
bool colour_enabled(const char* no_color) {
  if (no_color == nullptr || *no_color == '\0') return true;
  return !is_valid_utf8(no_color);
}

// Produces "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC. For 09:15:02.123456 the cached prefix ends
// "T09:15:02" and the suffix is ".123456Z".
std::string utc_timestamp(TimePoint time) {
  const auto second = std::chrono::floor<std::chrono::seconds>(time);
  // Busy threads write many lines a second; the calendar part is the costly
  // half of a line and changes only once a second.
  thread_local std::optional<std::chrono::sys_seconds> cached_second;
  thread_local std::string cached_prefix;
  // The cache is thread_local, so no locking is needed and each thread rebuilds the prefix at most
  // once per second it logs in.
  if (cached_second != second) {
    const std::tm tm = utc_tm(time);
    cached_prefix = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = second;
  }
  // time minus its floored second lies in [0, 1s), so the count always fits the six zero-padded
  // digits.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - second);
  std::string out;
  out.reserve(cached_prefix.size() + 9);
  out += cached_prefix;
  fmt::format_to(std::back_inserter(out), ".{:06}Z", micros.count());
  return out;
}

std::string utc_date(TimePoint time) {
  const std::tm tm = utc_tm(time);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::uint64_t current_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  // Each thread takes the next number on its first call and keeps it. Numbers are never reused
  // while the process runs.
  thread_local const std::uint64_t number = next.fetch_add(1);
  return number;
}

// Builds timestamp, level, optional "ThreadId(NN) ", target, ':', message and a newline. Thread 1
// prints as "01", and numbers above 99 widen the field. With colour, only the level and the target
// get escape codes, each followed by a reset.
std::string format_log_line(const LogLine& line, bool colour) {
  std::string out = utc_timestamp(line.time);
  out += ' ';
  if (colour) {
    out += level_colour(line.level);
    out += level_label(line.level);
    out += kReset;
  } else {
    out += level_label(line.level);
  }
  out += ' ';
  if (line.thread) out += fmt::format("ThreadId({:02}) ", *line.thread);
  if (colour) out += kDim;
  out += line.target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += line.message;
  out += '\n';
  return out;
}

// ---- RollingFileWriter ----

RollingFileWriter::RollingFileWriter(std::filesystem::path prefix, Clock clock, std::size_t capacity)
    : prefix_(std::move(prefix)), clock_(std::move(clock)), capacity_(capacity) {
  // The first file is opened on the calling thread, so a failure surfaces as LogFileError from the
  // constructor instead of inside the writer thread.
  const TimePoint now = clock_();
  std::string error;
  fd_ = open_file(path_for(now), &error);
  // Throwing here happens before thread_ is started, so no thread is left running over a
  // half-built object.
  if (fd_ < 0) throw LogFileError(error);
  date_ = utc_date(now);
  // Started last, so run sees fd_ and date_ already set and the worker is their only user from
  // here on.
  thread_ = std::thread([this] { run(); });
}

// stop drains the queue and joins before fd_ is closed, so no write is in flight on a closed
// descriptor. A second stop after LoggingHandle's is harmless, because the thread is no longer
// joinable.
RollingFileWriter::~RollingFileWriter() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

// For prefix "logs/korvald" and a UTC date in March the path is "logs/korvald.YYYY-MM-DD". The
// date always comes from utc_date, so the day is a UTC day.
std::filesystem::path RollingFileWriter::path_for(TimePoint time) const {
  std::filesystem::path path = prefix_;
  path += ".";
  path += utc_date(time);
  return path;
}

// Creates missing parent directories, then opens for appending, so a restart on the same day
// continues the existing file. Returns -1 with the message in *error when either step fails.
int RollingFileWriter::open_file(const std::filesystem::path& path, std::string* error) const {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      *error = fmt::format("{}: {}", parent.string(), ec.message());
      return -1;
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) *error = fmt::format("{}: {}", path.string(), std::strerror(errno));
  return fd;
}

bool RollingFileWriter::push(std::string line) {
  {
    const std::lock_guard lock(mutex_);
    // Lines are refused once stop has begun and when the queue holds capacity_ lines; each refusal
    // counts in dropped_.
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
  }
  // Notified after the lock is released, so the woken writer does not immediately block on the
  // mutex.
  wake_.notify_one();
  return true;
}

void RollingFileWriter::flush() {
  std::unique_lock lock(mutex_);
  // busy_ covers a batch already taken off the queue but not yet written, so an empty queue alone
  // would return too early.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

// run keeps writing while lines remain, so join returns only after everything queued before
// stopping_ was set has been written.
void RollingFileWriter::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t RollingFileWriter::dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

void RollingFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Waits for work or for stop. When both hold, it keeps writing batches until the queue is
    // empty.
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The wait only returns with an empty queue when stopping_ is set, so this is the only exit.
    if (queue_.empty()) break;  // stopping, nothing left
    std::deque<std::string> batch;
    // The whole queue is taken at once and written with the mutex released, so pushers never wait
    // on the disk.
    batch.swap(queue_);
    busy_ = true;
    lock.unlock();
    write_batch(batch);
    lock.lock();
    busy_ = false;
    // Wakes every flush caller to recheck the empty and not-busy condition.
    idle_.notify_all();
  }
  // A flush that starts waiting after the last batch is woken by this final notification.
  idle_.notify_all();
}

// The date is checked once per batch, so lines queued just before midnight can land in the new
// day's file.
void RollingFileWriter::write_batch(const std::deque<std::string>& batch) {
  const TimePoint now = clock_();
  // If the new file cannot be opened, date_ stays old, so the switch is retried on the next batch.
  if (std::string date = utc_date(now); date != date_) {
    // When the new file cannot be opened, keep the old one rather than lose lines.
    std::string error;
    const int fd = open_file(path_for(now), &error);
    if (fd >= 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      date_ = std::move(date);
    }
  }
  std::string data;
  // Concatenated so the batch goes out in as few write calls as possible and the lines stay in
  // queue order.
  for (const std::string& line : batch) data += line;
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report it; the console still has the line
    written += static_cast<std::size_t>(n);
  }
}

// ---- installation ----

LoggingHandle& LoggingHandle::operator=(LoggingHandle&& other) noexcept {
  if (this != &other) {
    // The writer being replaced is stopped first, which drains its queue, before this handle takes
    // over the other one.
    if (writer_) writer_->stop();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

// Stops the writer even while FileSinks in spdlog's registry still hold it. Their later pushes are
// refused and counted as dropped.
LoggingHandle::~LoggingHandle() {
  if (writer_) writer_->stop();
}

LoggingHandle install_logging(const LoggingOptions& options) {
  // The thread that installs logging (the main thread) is ThreadId(01).
  current_thread_number();

  // A directive text that does not parse falls back to "info" silently rather than failing
  // start-up.
  const LevelFilter filter = LevelFilter::parse_or_info(options.directives);
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<ConsoleSink>(options.colour)};
  std::shared_ptr<RollingFileWriter> writer;
  if (options.file) {
    // Can throw LogFileError before any logger is registered, leaving the previous registrations
    // untouched.
    writer = std::make_shared<RollingFileWriter>(*options.file, [] { return std::chrono::system_clock::now(); });
    sinks.push_back(std::make_shared<FileSink>(writer, options.colour));
  }
  for (const LogTarget target : {LogTarget::Main, LogTarget::Config, LogTarget::Server}) {
    const char* name = target_name(target);
    auto log = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    // Each logger's level is fixed here from its target name; later directive changes need another
    // install_logging.
    log->set_level(filter.level_for(name));
    // spdlog's register_logger throws when the name is already registered, so an earlier logger of
    // the same name is removed first.
    spdlog::drop(name);
    spdlog::register_logger(log);
  }
  return LoggingHandle(std::move(writer));
}

}  // namespace korvald

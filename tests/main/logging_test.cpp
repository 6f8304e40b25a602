/*
 * Unit tests for the logging layer. They cover parsing comma-separated target=level directives
 * into a LevelFilter and its per-target lookup, the NO_COLOR decision, the exact layout of console
 * and file lines, and per-thread numbering. They also cover RollingFileWriter with its dated
 * files, bounded queue and background writer, and install_logging, which registers spdlog loggers
 * per target. The rolling-file tests inject a TestClock, so a day boundary and a stalled writer
 * can be staged at will.
 */
#include "main/logging.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/process.hpp"

namespace korvald {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;

// Builds a UTC time point from a calendar date plus an offset within the day; at(2026, 3, 1, 9h)
// is 2026-03-01T09:00:00Z.
TimePoint at(int y, unsigned m, unsigned d, std::chrono::microseconds since_midnight) {
  const auto day = std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  return TimePoint{day} + since_midnight;
}

// ---- filter directives ----

struct Expect {
  std::string target;
  Level level;
};

struct FilterCase {
  std::string directives;
  std::vector<Expect> expect;
};

// Lets gtest name each parameterised case by its directive text instead of printing the struct's
// bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << '"' << c.directives << '"'; }

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, LevelPerTarget) {
  const FilterCase& c = GetParam();
  // parse returns nullopt for an invalid list, so the ASSERT stops before the dereference below.
  const auto filter = LevelFilter::parse(c.directives);
  ASSERT_TRUE(filter.has_value()) << c.directives;
  for (const Expect& e : c.expect) {
    EXPECT_EQ(filter->level_for(e.target), e.level) << "directives '" << c.directives << "' target " << e.target;
  }
}

// Level names match regardless of case, and error maps to Level::err. A target directive matches
// that target and targets below it joined by ::, so neither korvald_x nor the shorter korv counts
// as korvald.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    ::testing::Values(
        FilterCase{"info", {{"korvald", Level::info}, {"korvald::server", Level::info}, {"other", Level::info}}},
        FilterCase{"DEBUG", {{"korvald", Level::debug}}},
        FilterCase{"Warn", {{"korvald::config", Level::warn}}},
        FilterCase{"error", {{"korvald", Level::err}}},
        FilterCase{"off", {{"korvald", Level::off}}},
        // Nothing enables anything.
        FilterCase{"", {{"korvald", Level::off}, {"korvald::server", Level::off}}},
        FilterCase{" , ,", {{"korvald", Level::off}}},
        // A target directive covers the targets below it, not look-alikes.
        FilterCase{"korvald=debug",
                   {{"korvald", Level::debug}, {"korvald::server", Level::debug}, {"korvald_x", Level::off},
                    {"other", Level::off}}},
        FilterCase{"korv=debug", {{"korvald", Level::off}}},
        // The most specific directive wins, whatever the order.
        FilterCase{"korvald::server=error,korvald=debug",
                   {{"korvald::server", Level::err}, {"korvald", Level::debug}, {"korvald::config", Level::debug}}},
        FilterCase{"warn,korvald::server=trace",
                   {{"korvald", Level::warn}, {"korvald::server", Level::trace}, {"korvald::config", Level::warn}}},
        // Between equals the later one wins.
        FilterCase{"info,warn", {{"korvald", Level::warn}}},
        FilterCase{"korvald=off,korvald=info", {{"korvald", Level::info}}},
        // A bare target enables every level for it.
        FilterCase{"korvald::config", {{"korvald::config", Level::trace}, {"korvald", Level::off}}},
        FilterCase{" info , korvald::server = ERROR ", {{"korvald", Level::info}, {"korvald::server", Level::err}}},
        // Vertical tab and form feed count as blanks too, as every C-locale space does.
        FilterCase{"\vwarn\f,\tkorvald::server\v=\fdebug\n",
                   {{"korvald", Level::warn}, {"korvald::server", Level::debug}}}));

TEST(FilterParseTest, InvalidListsFallBackToInfo) {
  // Each list has a bad level name, a missing target or level, or a second equals sign. One bad
  // entry rejects the whole list, as the last case shows with a valid info before it.
  for (const std::string text : {"korvald=loud", "=debug", "korvald=debug=trace", "korvald=", "info,korvald=verbose"}) {
    EXPECT_FALSE(LevelFilter::parse(text).has_value()) << text;
    // parse_or_info replaces a rejected list with info for every target, unlike the empty list,
    // which is valid and enables nothing.
    const LevelFilter fallback = LevelFilter::parse_or_info(text);
    EXPECT_EQ(fallback.level_for("korvald"), Level::info) << text;
    EXPECT_EQ(fallback.level_for("korvald::server"), Level::info) << text;
  }
}

TEST(FilterParseTest, EmptyTextIsValidAndEnablesNothing) {
  const LevelFilter filter = LevelFilter::parse_or_info("");
  EXPECT_TRUE(filter.directives().empty());
  EXPECT_EQ(filter.level_for("korvald"), Level::off);
}

// ---- colour decision ----

TEST(ColourTest, NoColorNeedsANonEmptyUtf8Value) {
  struct Case {
    const char* value;
    bool colour;
  };
  // Colour stays on when NO_COLOR is unset or empty and goes off for a plain value such as "1", or
  // even "0", since only presence counts, not meaning; the remaining byte cases show that some
  // non-empty values still leave colour on.
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"0", false},
                        Case{"\xc3\xa9", false}, Case{"\xff", true}, Case{"\xc3", true}, Case{"\xed\xa0\x80", true}}) {
    EXPECT_EQ(colour_enabled(c.value), c.colour) << (c.value ? c.value : "(unset)");
  }
}

// ---- line layout ----

TEST(LineFormatTest, ConsoleLineLayout) {
  // The last field, 1, is the thread number, padded to two digits as ThreadId(01). Two spaces
  // follow the timestamp because INFO is right-aligned in five.
  const LogLine line{at(2026, 3, 1, 9h + 15min + 2s + 123456us), Level::info, "korvald", "Starting KORVALD v0.1.0", 1};
  EXPECT_EQ(format_log_line(line, false), "2026-03-01T09:15:02.123456Z  INFO ThreadId(01) korvald: Starting KORVALD v0.1.0\n");
}

TEST(LineFormatTest, FileLineHasNoThreadAndWideThreadNumbersAreKept) {
  // Without a thread number the ThreadId part is left out entirely, as file lines need. 123 shows
  // that two digits is a minimum width, not a cut.
  LogLine line{at(2026, 3, 1, 0us), Level::warn, "korvald::server", "fallback", std::nullopt};
  EXPECT_EQ(format_log_line(line, false), "2026-03-01T00:00:00.000000Z  WARN korvald::server: fallback\n");
  line.thread = 123;
  EXPECT_EQ(format_log_line(line, false), "2026-03-01T00:00:00.000000Z  WARN ThreadId(123) korvald::server: fallback\n");
}

TEST(LineFormatTest, LevelsAreUpperCaseRightAlignedInFive) {
  const std::vector<std::pair<Level, std::string>> cases{{Level::trace, "TRACE"}, {Level::debug, "DEBUG"},
                                                         {Level::info, " INFO"},  {Level::warn, " WARN"},
                                                         {Level::err, "ERROR"},   {Level::critical, "ERROR"}};
  for (const auto& [level, label] : cases) {
    const std::string text = format_log_line({at(2026, 1, 2, 0us), level, "korvald", "m", std::nullopt}, false);
    // Offset 28 is where the level starts: the timestamp 2026-01-02T00:00:00.000000Z is 27
    // characters and one space follows it. The six characters are the five-wide label plus the
    // space after it; critical shares the ERROR label.
    EXPECT_EQ(text.substr(28, 6), label + " ") << text;
  }
}

TEST(LineFormatTest, TimestampTruncatesToMicroseconds) {
  // Fractions below a microsecond are dropped, not rounded: 999999999 ns prints .999999, and one
  // nanosecond before midnight of 2027-01-01 is still dated 2026-12-31.
  EXPECT_EQ(utc_timestamp(at(2026, 12, 31, 23h + 59min + 59s + 5us)), "2026-12-31T23:59:59.000005Z");
  EXPECT_EQ(utc_timestamp(at(2026, 12, 31, 23h + 59min + 59s) + 999999999ns), "2026-12-31T23:59:59.999999Z");
  EXPECT_EQ(utc_date(at(2027, 1, 1, 0us) - 1ns), "2026-12-31");
  EXPECT_EQ(utc_date(at(2027, 1, 1, 0us)), "2027-01-01");
}

// Consecutive lines, as one thread writes them: within a second, across a
// second, a day and a year boundary, and back to an earlier time (a clock
// step), each must show its own time.
TEST(LineFormatTest, TimestampFollowsEachLinesOwnTime) {
  const std::vector<std::pair<TimePoint, std::string>> cases{
      {at(2026, 12, 31, 23h + 59min + 58s + 1us), "2026-12-31T23:59:58.000001Z"},
      {at(2026, 12, 31, 23h + 59min + 58s + 2us), "2026-12-31T23:59:58.000002Z"},
      {at(2026, 12, 31, 23h + 59min + 59s), "2026-12-31T23:59:59.000000Z"},
      {at(2027, 1, 1, 0us), "2027-01-01T00:00:00.000000Z"},
      {at(2026, 12, 31, 23h + 59min + 59s + 7us), "2026-12-31T23:59:59.000007Z"},
      {at(2026, 3, 1, 12h), "2026-03-01T12:00:00.000000Z"},
  };
  // Each time is formatted on its own, so a date or second from the previous line must not carry
  // over into the next, including the step backwards.
  for (const auto& [time, expected] : cases) EXPECT_EQ(utc_timestamp(time), expected);
}

TEST(LineFormatTest, ColourWrapsLevelAndTargetOnly) {
  // Thread 7 and a message with quotes check that the message is written verbatim, not escaped.
  const LogLine line{at(2026, 3, 1, 1s), Level::err, "korvald::config", "bad \"x\"", 7};
  const std::string coloured = format_log_line(line, true);
  EXPECT_NE(coloured, format_log_line(line, false));
  // Red wraps the level and dim wraps the target with its colon; the reset comes before the
  // message text.
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[2mkorvald::config:\x1b[0m bad \"x\""), std::string::npos) << coloured;
  // Without the escapes it is exactly the plain line.
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), format_log_line(line, false));
}

TEST(ThreadNumberTest, StablePerThreadAndDistinctAcrossThreads) {
  // Two calls on the same thread must agree, and a fresh thread gets a different, non-zero number.
  const std::uint64_t mine = current_thread_number();
  EXPECT_EQ(current_thread_number(), mine);
  std::uint64_t other = 0;
  // join comes before reading other, so the thread's write is visible to the comparison.
  std::thread([&other] { other = current_thread_number(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_GT(other, 0U);
}

// ---- rolling file ----

// A clock the test sets, and can hold inside the writer thread.
class TestClock {
 public:
  explicit TestClock(TimePoint start) : now_(start) {}
  // Returns the callable the writer uses as its clock. While hold_ is set, a call marks held_,
  // wakes wait_until_held and blocks for up to ten seconds until release. The wait gives up
  // mutex_, so set and release can run meanwhile.
  RollingFileWriter::Clock fn() {
    return [this] {
      std::unique_lock lock(mutex_);
      if (hold_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [this] { return !hold_; });
        held_ = false;
      }
      return now_;
    };
  }
  void set(TimePoint t) {
    const std::lock_guard lock(mutex_);
    now_ = t;
  }
  void hold() {
    const std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Returns false if no clock call arrived within ten seconds; callers assert on it.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return held_; });
  }
  // hold_ is cleared under the lock and the notify follows, so the blocked clock call sees the new
  // value when it wakes.
  void release() {
    {
      const std::lock_guard lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_;
  // hold_ asks the next clock call to block; held_ reports that a call is blocked right now.
  bool hold_ = false;
  bool held_ = false;
};

TEST(RollingFileTest, CreatesParentsAndAppendsToTodaysFile) {
  TempDir dir;
  TestClock clock(at(2026, 3, 1, 10h));
  const auto expected = dir.path() / "logs/deep/proxy.log.2026-03-01";
  // A file for today already exists, so the writer must append to it, and the missing logs/deep
  // directories must be created.
  dir.write("logs/deep/proxy.log.2026-03-01", "earlier\n");
  {
    RollingFileWriter writer(dir.path() / "logs/deep/proxy.log", clock.fn());
    // path_for appends a dot and the UTC date of its argument to the prefix.
    EXPECT_EQ(writer.path_for(at(2026, 3, 1, 0us)), expected);
    EXPECT_TRUE(writer.push("one\n"));
    EXPECT_TRUE(writer.push("two\n"));
    // flush waits until queued lines reach the file, so the read below sees them.
    writer.flush();
    EXPECT_EQ(read_file(expected), "earlier\none\ntwo\n");
    EXPECT_TRUE(writer.push("three\n"));
  }  // destruction writes what is queued
  EXPECT_EQ(read_file(expected), "earlier\none\ntwo\nthree\n");
}

TEST(RollingFileTest, CreatesFileEvenBeforeTheFirstLine) {
  TempDir dir;
  TestClock clock(at(2026, 3, 1, 10h));
  RollingFileWriter writer(dir.path() / "a.log", clock.fn());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a.log.2026-03-01"));
}

TEST(RollingFileTest, SwitchesToTheNewDayAtTheFirstWriteAfterUtcMidnight) {
  TempDir dir;
  TestClock clock(at(2026, 3, 1, 23h + 59min + 59s + 999999us));
  RollingFileWriter writer(dir.path() / "k.log", clock.fn());
  // Each write reads the clock, so the switch follows the clock and not the date at construction.
  // The first write after 00:00 UTC goes to the new day's file, and later ones stay there.
  writer.push("before\n");
  writer.flush();
  clock.set(at(2026, 3, 2, 1us));
  writer.push("after\n");
  writer.flush();
  clock.set(at(2026, 3, 2, 5h));
  writer.push("later\n");
  writer.flush();
  EXPECT_EQ(read_file(dir.path() / "k.log.2026-03-01"), "before\n");
  EXPECT_EQ(read_file(dir.path() / "k.log.2026-03-02"), "after\nlater\n");
}

TEST(RollingFileTest, FullQueueDropsNewLinesAndKeepsOlderOnes) {
  TempDir dir;
  TestClock clock(at(2026, 3, 1, 10h));
  // The third argument, 3, bounds how many lines may wait in the queue.
  RollingFileWriter writer(dir.path() / "q.log", clock.fn(), 3);
  clock.hold();
  ASSERT_TRUE(writer.push("first\n"));  // taken by the writer, which then stalls in the clock
  ASSERT_TRUE(clock.wait_until_held());
  // With first already taken by the stalled writer, these three fill the queue. 4 and 5 are
  // rejected and counted by dropped(), and the queued lines are kept.
  EXPECT_TRUE(writer.push("1\n"));
  EXPECT_TRUE(writer.push("2\n"));
  EXPECT_TRUE(writer.push("3\n"));
  EXPECT_FALSE(writer.push("4\n"));
  EXPECT_FALSE(writer.push("5\n"));
  EXPECT_EQ(writer.dropped(), 2U);
  clock.release();
  writer.flush();
  // After release and flush the queue is empty, so a push succeeds again.
  EXPECT_TRUE(writer.push("6\n"));  // room again once drained
  writer.flush();
  EXPECT_EQ(read_file(dir.path() / "q.log.2026-03-01"), "first\n1\n2\n3\n6\n");
}

TEST(RollingFileTest, LinesAfterStopAreDropped) {
  TempDir dir;
  TestClock clock(at(2026, 3, 1, 10h));
  RollingFileWriter writer(dir.path() / "s.log", clock.fn());
  writer.push("kept\n");
  // Lines queued before stop still reach the file; after it push returns false.
  writer.stop();
  EXPECT_FALSE(writer.push("lost\n"));
  EXPECT_EQ(read_file(dir.path() / "s.log.2026-03-01"), "kept\n");
}

TEST(RollingFileTest, UnopenableFileIsAnError) {
  TempDir dir;
  // A regular file named blocker sits where the writer needs a directory, so the constructor
  // throws and the message names the path.
  dir.write("blocker", "a file where a directory is needed");
  TestClock clock(at(2026, 3, 1, 10h));
  try {
    RollingFileWriter writer(dir.path() / "blocker/proxy.log", clock.fn());
    FAIL() << "expected LogFileError";
  } catch (const LogFileError& e) {
    EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos) << e.what();
  }
}

// ---- installation ----

TEST(InstallLoggingTest, RegistersEveryTargetWithItsFilteredLevel) {
  TempDir dir;
  const auto prefix = dir.path() / "inst.log";
  // The date is taken before install, and the current date is tried if that file reads empty, so a
  // run crossing UTC midnight still finds its lines.
  const std::string day_before = utc_date(std::chrono::system_clock::now());
  {
    LoggingHandle handle =
        install_logging({"korvald=warn,korvald::server=debug,korvald::config=off", false, prefix});
    ASSERT_NE(spdlog::get("korvald"), nullptr);
    EXPECT_EQ(spdlog::get("korvald")->level(), Level::warn);
    EXPECT_EQ(spdlog::get("korvald::server")->level(), Level::debug);
    EXPECT_EQ(spdlog::get("korvald::config")->level(), Level::off);
    // korvald is at warn, so this info line must not reach the file.
    spdlog::get("korvald")->info("hidden");
    spdlog::get("korvald::server")->debug("seen {}", 42);
  }
  std::string text = read_file(prefix.string() + "." + day_before);
  if (text.empty()) text = read_file(prefix.string() + "." + utc_date(std::chrono::system_clock::now()));
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  // File lines carry no ThreadId, and the five-wide DEBUG leaves only one space after the
  // timestamp.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\S+Z DEBUG korvald::server: seen 42\n$)"))) << text;
  // Removes the loggers from spdlog's global registry so later tests do not find them already
  // registered.
  spdlog::drop_all();
}

}  // namespace
}  // namespace korvald

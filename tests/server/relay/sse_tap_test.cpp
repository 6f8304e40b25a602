#include "server/relay/sse_tap.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log.hpp"
#include "support/log_capture.hpp"

namespace korvald {

void PrintTo(const StreamUsage& u, std::ostream* os) {
  *os << "{" << u.prompt_tokens << "/" << u.completion_tokens << "}";
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string usage_json(std::string_view prompt, std::string_view completion) {
  return fmt::format(R"({{"id":"x","choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{}}}}})", prompt,
                     completion);
}

std::string usage_line(std::uint64_t prompt, std::uint64_t completion) {
  return "data: " + usage_json(std::to_string(prompt), std::to_string(completion)) + "\n";
}

// A data line reporting 10/5, padded to exactly `length` bytes before its LF.
std::string padded_usage_line(std::size_t length) {
  const std::string head = R"(data: {"usage":{"prompt_tokens":10,"completion_tokens":5},"pad":")";
  const std::string tail = R"("})";
  return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

// ---- the line scanner ----

struct ScanCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<StreamUsage> expected;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScannerTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScannerTest, FindsUsageOfCompleteDataLines) {
  const ScanCase& c = GetParam();
  SseUsageScanner scanner;
  std::vector<StreamUsage> found;
  for (const std::string& chunk : c.chunks) {
    for (const StreamUsage& u : scanner.feed(chunk)) found.push_back(u);
    EXPECT_LE(scanner.pending(), SseUsageScanner::kMaxPendingLine);
  }
  EXPECT_EQ(found, c.expected);
}

const StreamUsage k10_5{10, 5};
const std::string kLine = usage_line(10, 5);
const std::string kPayload = usage_json("10", "5");
const std::string kOverlong = padded_usage_line(70'000);
const std::string kDropped = padded_usage_line(80'000);

INSTANTIATE_TEST_SUITE_P(
    Lines, ScannerTest,
    ::testing::Values(
        ScanCase{"one_line", {kLine}, {k10_5}},
        ScanCase{"no_space_after_colon", {"data:" + kPayload + "\n"}, {k10_5}},
        ScanCase{"only_one_space_removed", {"data:  " + kPayload + "\n"}, {k10_5}},
        ScanCase{"capital_field_name", {"Data: " + kPayload + "\n"}, {}},
        ScanCase{"leading_blank", {" data: " + kPayload + "\n"}, {}},
        ScanCase{"other_field", {"event: " + kPayload + "\n"}, {}},
        ScanCase{"crlf", {"data: " + kPayload + "\r\n"}, {k10_5}},
        ScanCase{"cr_and_lf_in_separate_chunks", {"data: " + kPayload + "\r", "\n"}, {k10_5}},
        ScanCase{"bare_cr_ends_nothing", {"data: " + kPayload + "\rdata: " + kPayload + "\r"}, {}},
        ScanCase{"bare_cr_joins_lines", {"data: " + kPayload + "\rdata: " + kPayload + "\n"}, {}},
        ScanCase{"line_split_across_chunks",
                 {kLine.substr(0, 9), kLine.substr(9, 30), kLine.substr(39, kLine.size() - 40), "\n"},
                 {k10_5}},
        ScanCase{"one_byte_chunks",
                 [] {
                   std::vector<std::string> bytes;
                   for (char ch : kLine + kLine) bytes.emplace_back(1, ch);
                   return bytes;
                 }(),
                 {k10_5, k10_5}},
        ScanCase{"last_line_without_lf", {kLine, "data: " + kPayload}, {k10_5}},
        ScanCase{"each_line_counts", {kLine + "\n" + kLine + kLine}, {k10_5, k10_5, k10_5}},
        ScanCase{"zero_and_zero", {usage_line(0, 0)}, {}},
        ScanCase{"one_zero_is_enough", {usage_line(0, 7)}, {{0, 7}}},
        ScanCase{"prompt_only", {R"(data: {"usage":{"prompt_tokens":10}})" "\n"}, {}},
        ScanCase{"completion_only", {R"(data: {"usage":{"completion_tokens":5}})" "\n"}, {}},
        ScanCase{"no_usage", {R"(data: {"choices":[{"delta":{"content":"hi"}}]})" "\n"}, {}},
        ScanCase{"usage_null", {R"(data: {"usage":null})" "\n"}, {}},
        ScanCase{"payload_not_an_object", {R"(data: [{"usage":{"prompt_tokens":1,"completion_tokens":1}}])" "\n"}, {}},
        ScanCase{"fraction", {"data: " + usage_json("12.0", "5") + "\n"}, {}},
        ScanCase{"exponent", {"data: " + usage_json("10", "1e3") + "\n"}, {}},
        ScanCase{"negative", {"data: " + usage_json("-1", "5") + "\n"}, {}},
        ScanCase{"string", {"data: " + usage_json(R"("10")", "5") + "\n"}, {}},
        ScanCase{"bool", {"data: " + usage_json("true", "5") + "\n"}, {}},
        // "-0" is zero; it neither counts as a token nor spoils the other field.
        ScanCase{"negative_zero_reads_as_zero", {"data: " + usage_json("-0", "5") + "\n"}, {{0, 5}}},
        ScanCase{"largest_64_bit", {"data: " + usage_json("18446744073709551615", "1") + "\n"},
                 {{18446744073709551615u, 1}}},
        ScanCase{"beyond_64_bits", {"data: " + usage_json("18446744073709551616", "1") + "\n"}, {}},
        ScanCase{"done_marker", {"data: [DONE]\n", kLine, "data: [DONE]\n"}, {k10_5}},
        ScanCase{"invalid_json", {"data: {\"usage\":\n", "data: " + kPayload + "}\n", kLine}, {k10_5}},
        ScanCase{"json_split_over_two_data_lines",
                 {"data: {\"usage\":{\"prompt_tokens\":10,\ndata: \"completion_tokens\":5}}\n"},
                 {}},
        ScanCase{"large_complete_line_in_one_chunk", {kOverlong + "\n" + kLine}, {k10_5, k10_5}},
        ScanCase{"held_line_completed_beyond_limit",
                 {kOverlong.substr(0, 60'000), kOverlong.substr(60'000) + "\n"},
                 {k10_5}},
        ScanCase{"held_line_at_limit_kept", {padded_usage_line(65'536), "\n"}, {k10_5}},
        ScanCase{"held_line_over_limit_dropped", {padded_usage_line(65'537), "\n"}, {}},
        // The tail of a dropped line is read as a line of its own; here it is
        // no data line, so only the next line counts.
        ScanCase{"overlong_line_dropped_and_later_lines_read",
                 {kDropped.substr(0, 30'000), kDropped.substr(30'000, 40'000),
                  kDropped.substr(70'000) + "\n" + usage_line(2, 1)},
                 {{2, 1}}},
        // However the pieces fall, the tail of a dropped line never counts,
        // even when it reads like a usage line of its own.
        ScanCase{"tail_of_dropped_line_not_counted",
                 {std::string(70'000, 'x'), usage_line(9, 9) + usage_line(2, 1)},
                 {{2, 1}}}),
    [](const ::testing::TestParamInfo<ScanCase>& row) { return row.param.name; });

TEST(ScannerBuffer, KeepsOnlyTheUnfinishedLine) {
  SseUsageScanner scanner;
  EXPECT_EQ(scanner.feed(kLine + "data: {").size(), 1u);
  EXPECT_EQ(scanner.pending(), std::string("data: {").size());
  EXPECT_TRUE(scanner.feed(std::string(SseUsageScanner::kMaxPendingLine, 'x')).empty());
  EXPECT_EQ(scanner.pending(), 0u);
}

// ---- the stream tap ----

ClientError client_error(ClientError::Kind kind, std::string text, std::vector<std::string> causes = {}) {
  ClientError e;
  e.kind = kind;
  e.text = std::move(text);
  e.causes = std::move(causes);
  return e;
}

// What the scripted back end does at each pull; after the script, the end.
using Step = std::variant<std::string, ClientError>;

struct Script {
  std::deque<Step> steps;
  std::vector<const char*> handed_out;  // data() of each chunk as it left the source
  int pulls = 0;
  bool cancelled = false;
};

class ScriptedSource final : public ResponseBody::Source {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  asio::awaitable<ResponseBody::Chunk> next() override {
    ++script_->pulls;
    if (script_->steps.empty()) co_return std::optional<std::string>();
    Step step = std::move(script_->steps.front());
    script_->steps.pop_front();
    if (auto* error = std::get_if<ClientError>(&step)) co_return std::move(*error);
    std::string bytes = std::move(std::get<std::string>(step));
    script_->handed_out.push_back(bytes.data());
    co_return std::optional<std::string>(std::move(bytes));
  }

  asio::awaitable<Result<std::string, ClientError>> read_all() override {
    co_return client_error(ClientError::Kind::Other, "read_all is not scripted");
  }

  void cancel() override { script_->cancelled = true; }

 private:
  std::shared_ptr<Script> script_;
};

// Runs `task` on a private loop; fails when it does not finish in time.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    thrown = e;
    result = std::move(value);
  });
  io.run_for(5s);
  if (thrown) std::rethrow_exception(thrown);
  if (!result) throw std::runtime_error("the coroutine did not finish in time");
  return std::move(*result);
}

// Everything the tap hands on: pulls until the end or a failure, then
// `repeats` more.
std::vector<ChunkSource::Pull> drain(ChunkSource& tap, int repeats = 0) {
  return run([&tap, repeats]() -> asio::awaitable<std::vector<ChunkSource::Pull>> {
    std::vector<ChunkSource::Pull> pulls;
    for (int extra = -1; extra < repeats;) {
      pulls.push_back(co_await tap.next());
      if (!pulls.back() || !*pulls.back()) ++extra;
    }
    co_return pulls;
  }());
}

std::vector<std::string> chunks_of(const std::vector<ChunkSource::Pull>& pulls) {
  std::vector<std::string> out;
  for (const auto& p : pulls) {
    if (p && *p) out.push_back(**p);
  }
  return out;
}

class SseTapTest : public ::testing::Test {
 protected:
  std::unique_ptr<SseTapStream> make_tap(std::deque<Step> steps, bool is_local = false,
                                         std::optional<std::string> profile = std::nullopt) {
    script_ = std::make_shared<Script>();
    script_->steps = std::move(steps);
    return std::make_unique<SseTapStream>(ResponseBody(std::make_unique<ScriptedSource>(script_)), stats_, "m",
                                          is_local, std::move(profile));
  }

  Stats stats() const { return stats_->snapshot(); }

  test::LogCapture log_{target_name(LogTarget::Server)};
  std::shared_ptr<Locked<Stats>> stats_ = std::make_shared<Locked<Stats>>();
  std::shared_ptr<Script> script_;
};

TEST_F(SseTapTest, HandsOnTheSameBytesInOrderWithoutCopying) {
  const std::vector<std::string> sent = {usage_line(3, 4), std::string(100'000, 'a'), "\n",
                                         "data: [DONE]\n\n"};
  auto tap = make_tap({sent[0], sent[1], sent[2], sent[3]});
  const auto pulls = drain(*tap);

  EXPECT_EQ(chunks_of(pulls), sent);
  ASSERT_EQ(pulls.size(), sent.size() + 1);
  ASSERT_TRUE(pulls.back().has_value());
  EXPECT_FALSE(pulls.back()->has_value());
  // A large chunk keeps its buffer on the way through.
  ASSERT_EQ(script_->handed_out.size(), sent.size());
  EXPECT_EQ(pulls[1]->value().data(), script_->handed_out[1]);
}

struct CountCase {
  std::string name;
  bool is_local;
  std::optional<std::string> profile;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class SseTapCountTest : public SseTapTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(SseTapCountTest, AddsEveryUsageLineToTheRightCounters) {
  const CountCase& c = GetParam();
  // An entry that exists already is added to, not replaced.
  stats_->write([](Stats& s) { s.models["m"].requests = 1; });

  // 7/3 split across two chunks, then two lines of 10/5 in one chunk.
  const std::string split = usage_line(7, 3);
  auto tap = make_tap({split.substr(0, 20), split.substr(20) + "data: {}\n", usage_line(10, 5) + usage_line(10, 5)},
                      c.is_local, c.profile);
  drain(*tap);

  Stats expected;
  ModelStats& model = expected.models["m"];
  model.requests = 1;
  model.input_tokens = 27;
  model.output_tokens = 13;
  if (c.is_local) {
    expected.llm_stream_input_tokens = 27;
    expected.llm_stream_output_tokens = 13;
  } else {
    expected.remote_stream_input_tokens = 27;
    expected.remote_stream_output_tokens = 13;
  }
  if (c.profile) {
    expected.profiles[*c.profile].input_tokens = 27;
    expected.profiles[*c.profile].output_tokens = 13;
  }
  EXPECT_EQ(stats(), expected);
}

INSTANTIATE_TEST_SUITE_P(Routes, SseTapCountTest,
                         ::testing::Values(CountCase{"remote_with_profile", false, "team"},
                                           CountCase{"remote_without_profile", false, std::nullopt},
                                           CountCase{"local", true, std::nullopt}),
                         [](const ::testing::TestParamInfo<CountCase>& row) { return row.param.name; });

TEST_F(SseTapTest, EndLogsOnceAndCountsNothing) {
  auto tap = make_tap({std::string(40, 'a'), std::string(2, 'b')});
  const auto pulls = drain(*tap, 2);

  ASSERT_EQ(pulls.size(), 5u);
  for (std::size_t i = 2; i < pulls.size(); ++i) {
    ASSERT_TRUE(pulls[i].has_value());
    EXPECT_FALSE(pulls[i]->has_value());
  }
  EXPECT_EQ(stats(), Stats{});
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"(Stream complete \(model=m elapsed=\d+\.\ds bytes=42\))")))
      << lines[0].text;
}

TEST_F(SseTapTest, FailureMidStreamLogsAndCountsOnce) {
  const ClientError timeout = client_error(ClientError::Kind::Timeout, "Operation timed out", {"no data"});
  auto tap = make_tap({std::string(400, 'a'), std::string(600, 'b'), timeout}, false, "team");
  const auto pulls = drain(*tap, 2);

  ASSERT_EQ(pulls.size(), 5u);
  for (std::size_t i = 2; i < pulls.size(); ++i) {
    ASSERT_FALSE(pulls[i].has_value());
    EXPECT_EQ(pulls[i].error().text, "Operation timed out");
  }
  Stats expected;
  expected.stream_mid_errors = 1;
  EXPECT_EQ(stats(), expected);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_TRUE(std::regex_match(lines[0].text,
                               std::regex(R"(Stream mid-response disconnect \(model=m elapsed=\d+\.\ds bytes=1000 )"
                                          R"(connect=false timeout=true\): Operation timed out → no data)")))
      << lines[0].text;
}

TEST_F(SseTapTest, ConnectFailureBeforeAnyByteSaysSo) {
  auto tap = make_tap({client_error(ClientError::Kind::Connect, "Couldn't connect")});
  drain(*tap);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("bytes=0 connect=true timeout=false): Couldn't connect"), std::string::npos)
      << lines[0].text;
}

class SseTapCancelTest : public SseTapTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SseTapCancelTest, OutcomeAfterCancelIsNeitherLoggedNorCounted) {
  const bool fails = GetParam();
  std::deque<Step> steps = {usage_line(10, 5)};
  if (fails) steps.push_back(client_error(ClientError::Kind::Other, "aborted"));
  auto tap = make_tap(std::move(steps));

  const auto first = run([&]() -> asio::awaitable<std::vector<ChunkSource::Pull>> {
    std::vector<ChunkSource::Pull> pulls;
    pulls.push_back(co_await tap->next());
    tap->cancel();
    pulls.push_back(co_await tap->next());
    co_return pulls;
  }());

  EXPECT_TRUE(script_->cancelled);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].has_value(), !fails);
  Stats expected;
  expected.remote_stream_input_tokens = 10;
  expected.remote_stream_output_tokens = 5;
  expected.models["m"].input_tokens = 10;
  expected.models["m"].output_tokens = 5;
  EXPECT_EQ(stats(), expected);
  EXPECT_TRUE(log_.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, SseTapCancelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) { return row.param ? "failure" : "end"; });

TEST_F(SseTapTest, DroppedBeforeTheEndLogsAndCountsNothingMore) {
  auto tap = make_tap({std::string(10, 'a'), client_error(ClientError::Kind::Other, "never reached")});
  const auto first = run([&]() -> asio::awaitable<bool> { co_return (co_await tap->next()).has_value(); }());
  EXPECT_TRUE(first);
  tap.reset();
  EXPECT_EQ(script_->pulls, 1);
  EXPECT_EQ(stats(), Stats{});
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace korvald

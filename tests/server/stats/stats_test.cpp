/*
 * Pins down how each Stats recording method changes the counters. Each method is applied to an
 * empty store, and the whole store is compared through its equality operator with one built field
 * by field, so any stray change to another counter fails too. Parameterized suites cover ordinary
 * traffic, saturation at UINT64_MAX and the filtering rules of record_rate_limits. Two plain tests
 * check the local counters and how rate-limit values persist. PrintTo renders a failing store as
 * its stats document so failures are readable.
 */
#include "server/stats/stats.hpp"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/stats/info.hpp"

namespace korvald {

// Failures print the store as its /stats document.
void PrintTo(const Stats& stats, std::ostream* os) { *os << to_sorted_json(stats_document(0, Config{}, stats)); }

namespace {

// Arguments run requests, stream requests, input tokens, output tokens; both helpers share this
// order so expected entries read alike.
ModelStats model_stats(std::uint64_t requests, std::uint64_t stream, std::uint64_t in, std::uint64_t out) {
  ModelStats m;
  m.requests = requests;
  m.stream_requests = stream;
  m.input_tokens = in;
  m.output_tokens = out;
  return m;
}

ProfileStats profile_stats(std::uint64_t requests, std::uint64_t stream, std::uint64_t in, std::uint64_t out) {
  ProfileStats p;
  p.requests = requests;
  p.stream_requests = stream;
  p.input_tokens = in;
  p.output_tokens = out;
  return p;
}

// name becomes the test-name suffix through the lambda given to each instantiation, so it must be
// unique and valid as a gtest name. expected is a factory, so each run builds its own store.
struct RecordCase {
  std::string name;
  std::function<void(Stats&)> apply;
  std::function<Stats()> expected;
};

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

// Because whole stores are compared, the expected side must list every counter the call touches,
// including model and profile entries, and nothing else.
TEST_P(RecordTest, ChangesExactlyItsOwnCounters) {
  Stats stats;
  GetParam().apply(stats);
  EXPECT_EQ(stats, GetParam().expected());
}

INSTANTIATE_TEST_SUITE_P(
    Stats, RecordTest,
    ::testing::Values(
        RecordCase{"llm_without_profile",
                   [](Stats& s) { s.record_llm("qwen", std::nullopt, 10, 3); },
                   [] {
                     // A missing profile creates no profile entry, while the model entry is still
                     // created and counts a plain request.
                     Stats e;
                     e.llm_requests = 1;
                     e.llm_input_tokens = 10;
                     e.llm_output_tokens = 3;
                     e.models["qwen"] = model_stats(1, 0, 10, 3);
                     return e;
                   }},
        RecordCase{"remote_with_profile",
                   [](Stats& s) { s.record_remote("gpt", "team", 7, 2); },
                   [] {
                     Stats e;
                     e.remote_requests = 1;
                     e.remote_input_tokens = 7;
                     e.remote_output_tokens = 2;
                     e.models["gpt"] = model_stats(1, 0, 7, 2);
                     e.profiles["team"] = profile_stats(1, 0, 7, 2);
                     return e;
                   }},
        RecordCase{"bypass_counts_remote_tokens_but_not_remote_requests",
                   [](Stats& s) { s.record_bypass("gpt", "team", 5, 4); },
                   [] {
                     // Bypass traffic raises bypass_requests instead of remote_requests. Its
                     // tokens still go into the remote token totals, and the model and profile
                     // entries still count it as a request.
                     Stats e;
                     e.bypass_requests = 1;
                     e.remote_input_tokens = 5;
                     e.remote_output_tokens = 4;
                     e.models["gpt"] = model_stats(1, 0, 5, 4);
                     e.profiles["team"] = profile_stats(1, 0, 5, 4);
                     return e;
                   }},
        RecordCase{"remote_stream_adds_no_tokens",
                   [](Stats& s) { s.record_stream("gpt", "team"); },
                   [] {
                     Stats e;
                     // Starting a stream only counts it; its tokens arrive later through
                     // record_stream_usage.
                     e.remote_stream_requests = 1;
                     e.models["gpt"] = model_stats(0, 1, 0, 0);
                     e.profiles["team"] = profile_stats(0, 1, 0, 0);
                     return e;
                   }},
        RecordCase{"llm_stream_without_profile",
                   [](Stats& s) { s.record_llm_stream("qwen", std::nullopt); },
                   [] {
                     Stats e;
                     e.llm_stream_requests = 1;
                     e.models["qwen"] = model_stats(0, 1, 0, 0);
                     return e;
                   }},
        RecordCase{"bump_profile_by_kind",
                   [](Stats& s) {
                     s.bump_profile("p", false, 1, 2);
                     s.bump_profile("p", true, 3, 4);
                   },
                   [] {
                     // The bool picks the counter: false adds to requests and true to
                     // stream_requests. Tokens add either way, giving 1 + 3 = 4 input and 2 + 4 =
                     // 6 output.
                     Stats e;
                     e.profiles["p"] = profile_stats(1, 1, 4, 6);
                     return e;
                   }},
        RecordCase{"stream_usage_of_local_stream",
                   [](Stats& s) {
                     s.record_llm_stream("qwen", "dev");
                     s.record_stream_usage("qwen", "dev", true, 11, 5);
                   },
                   [] {
                     Stats e;
                     // With the local flag true, usage goes to the llm stream token counters and
                     // the entries, and no request counter moves a second time.
                     e.llm_stream_requests = 1;
                     e.llm_stream_input_tokens = 11;
                     e.llm_stream_output_tokens = 5;
                     e.models["qwen"] = model_stats(0, 1, 11, 5);
                     e.profiles["dev"] = profile_stats(0, 1, 11, 5);
                     return e;
                   }},
        RecordCase{"stream_usage_of_upstream_stream_creates_entries",
                   [](Stats& s) { s.record_stream_usage("gpt", "new", false, 8, 1); },
                   [] {
                     Stats e;
                     // Usage for a stream that was never started still creates model and profile
                     // entries with zero request counts. The false flag routes the tokens to the
                     // remote stream counters.
                     e.remote_stream_input_tokens = 8;
                     e.remote_stream_output_tokens = 1;
                     e.models["gpt"] = model_stats(0, 0, 8, 1);
                     e.profiles["new"] = profile_stats(0, 0, 8, 1);
                     return e;
                   }},
        RecordCase{"mid_stream_error",
                   [](Stats& s) { s.record_stream_mid_error(); },
                   [] {
                     Stats e;
                     e.stream_mid_errors = 1;
                     return e;
                   }},
        RecordCase{"accumulates_per_model_and_profile_with_empty_names",
                   [](Stats& s) {
                     s.record_remote("", "", 1, 1);
                     s.record_remote("", std::nullopt, 2, 2);
                     s.record_llm("", "", 3, 3);
                   },
                   [] {
                     // An empty string is a real key, while nullopt skips the profile. The model
                     // entry sums all three calls: 3 requests and 1 + 2 + 3 = 6 tokens each way.
                     // The profile sums only the first and third calls: 2 requests and 1 + 3 = 4.
                     Stats e;
                     e.remote_requests = 2;
                     e.remote_input_tokens = 3;
                     e.remote_output_tokens = 3;
                     e.llm_requests = 1;
                     e.llm_input_tokens = 3;
                     e.llm_output_tokens = 3;
                     e.models[""] = model_stats(3, 0, 6, 6);
                     e.profiles[""] = profile_stats(2, 0, 4, 4);
                     return e;
                   }},
        RecordCase{"model_names_are_case_sensitive",
                   [](Stats& s) {
                     s.record_remote("GPT", std::nullopt, 1, 0);
                     s.record_remote("gpt", std::nullopt, 1, 0);
                   },
                   [] {
                     // Names that differ only in case get separate entries.
                     Stats e;
                     e.remote_requests = 2;
                     e.remote_input_tokens = 2;
                     e.models["GPT"] = model_stats(1, 0, 1, 0);
                     e.models["gpt"] = model_stats(1, 0, 1, 0);
                     return e;
                   }}),
    [](const auto& param_info) { return param_info.param.name; });

// Back ends report any usage they like; twice the largest count must not wrap
// round to a small one.
INSTANTIATE_TEST_SUITE_P(
    Saturation, RecordTest,
    ::testing::Values(
        RecordCase{"llm_tokens",
                   [](Stats& s) {
                     s.record_llm("m", "p", UINT64_MAX, UINT64_MAX);
                     s.record_llm("m", "p", UINT64_MAX, 1);
                   },
                   [] {
                     // Input is UINT64_MAX twice and output UINT64_MAX plus 1; both stop at the
                     // maximum in the totals, the model and the profile. The request count simply
                     // reaches 2.
                     Stats e;
                     e.llm_requests = 2;
                     e.llm_input_tokens = UINT64_MAX;
                     e.llm_output_tokens = UINT64_MAX;
                     e.models["m"] = model_stats(2, 0, UINT64_MAX, UINT64_MAX);
                     e.profiles["p"] = profile_stats(2, 0, UINT64_MAX, UINT64_MAX);
                     return e;
                   }},
        RecordCase{"remote_tokens",
                   [](Stats& s) {
                     s.record_remote("m", "p", UINT64_MAX - 1, 0);
                     s.record_remote("m", "p", 2, UINT64_MAX);
                   },
                   [] {
                     // Input reaches UINT64_MAX - 1 + 2, one past the maximum, and is held there;
                     // output lands exactly on the maximum.
                     Stats e;
                     e.remote_requests = 2;
                     e.remote_input_tokens = UINT64_MAX;
                     e.remote_output_tokens = UINT64_MAX;
                     e.models["m"] = model_stats(2, 0, UINT64_MAX, UINT64_MAX);
                     e.profiles["p"] = profile_stats(2, 0, UINT64_MAX, UINT64_MAX);
                     return e;
                   }},
        RecordCase{"bypass_tokens",
                   [](Stats& s) {
                     s.record_bypass("m", "p", UINT64_MAX, 7);
                     s.record_bypass("m", "p", 1, 0);
                   },
                   [] {
                     // Only the input overflows, by 1; output stays 7 + 0.
                     Stats e;
                     e.bypass_requests = 2;
                     e.remote_input_tokens = UINT64_MAX;
                     e.remote_output_tokens = 7;
                     e.models["m"] = model_stats(2, 0, UINT64_MAX, 7);
                     e.profiles["p"] = profile_stats(2, 0, UINT64_MAX, 7);
                     return e;
                   }},
        RecordCase{"stream_usage_from_either_side",
                   [](Stats& s) {
                     s.record_stream_usage("m", "p", true, UINT64_MAX, UINT64_MAX);
                     s.record_stream_usage("m", "p", false, UINT64_MAX, 3);
                   },
                   [] {
                     Stats e;
                     // The local and remote sides keep separate totals, but the model and profile
                     // entries add both. Input UINT64_MAX twice and output UINT64_MAX + 3 both
                     // stop at the maximum there.
                     e.llm_stream_input_tokens = UINT64_MAX;
                     e.llm_stream_output_tokens = UINT64_MAX;
                     e.remote_stream_input_tokens = UINT64_MAX;
                     e.remote_stream_output_tokens = 3;
                     e.models["m"] = model_stats(0, 0, UINT64_MAX, UINT64_MAX);
                     e.profiles["p"] = profile_stats(0, 0, UINT64_MAX, UINT64_MAX);
                     return e;
                   }},
        RecordCase{"request_counters_at_the_maximum",
                   [](Stats& s) {
                     // Every request counter starts at the maximum, so one more call of each
                     // recorder must leave it there instead of wrapping to 0.
                     s.llm_requests = s.remote_requests = s.bypass_requests = UINT64_MAX;
                     s.remote_stream_requests = s.llm_stream_requests = s.stream_mid_errors = UINT64_MAX;
                     s.models["m"] = model_stats(UINT64_MAX, UINT64_MAX, 0, 0);
                     s.profiles["p"] = profile_stats(UINT64_MAX, UINT64_MAX, 0, 0);
                     s.record_llm("m", "p", 0, 0);
                     s.record_remote("m", "p", 0, 0);
                     s.record_bypass("m", "p", 0, 0);
                     s.record_stream("m", "p");
                     s.record_llm_stream("m", "p");
                     s.record_stream_mid_error();
                   },
                   [] {
                     // Model and profile receive three plain and two stream increments here, and
                     // all of them stay at the maximum.
                     Stats e;
                     e.llm_requests = e.remote_requests = e.bypass_requests = UINT64_MAX;
                     e.remote_stream_requests = e.llm_stream_requests = e.stream_mid_errors = UINT64_MAX;
                     e.models["m"] = model_stats(UINT64_MAX, UINT64_MAX, 0, 0);
                     e.profiles["p"] = profile_stats(UINT64_MAX, UINT64_MAX, 0, 0);
                     return e;
                   }}),
    [](const auto& param_info) { return param_info.param.name; });

// None of these recorders changes the local counters, so both stay zero after this mix of plain,
// bypass and stream calls.
TEST(StatsTest, LocalCountersStayZeroWhateverTrafficPasses) {
  Stats s;
  s.record_llm("a", "p", 1, 1);
  s.record_remote("b", "p", 1, 1);
  s.record_bypass("c", "p", 1, 1);
  s.record_stream("d", "p");
  s.record_llm_stream("e", "p");
  s.record_stream_usage("e", "p", true, 9, 9);
  EXPECT_EQ(s.local_requests, 0U);
  EXPECT_EQ(s.local_input_tokens_estimated, 0U);
}

// expected uses the same transparent-comparator map type as ModelStats::rate_limits, so the two
// compare directly with EXPECT_EQ.
struct RateLimitCase {
  std::string name;
  std::vector<HeaderPair> headers;
  std::map<std::string, std::string, std::less<>> expected;
};

class RateLimitTest : public ::testing::TestWithParam<RateLimitCase> {};

TEST_P(RateLimitTest, KeepsQualifyingHeaders) {
  Stats s;
  s.record_rate_limits("gpt", GetParam().headers);
  // The entry exists even when no header qualifies, as the other_names_ignored case shows.
  ASSERT_EQ(s.models.count("gpt"), 1U);
  EXPECT_EQ(s.models.at("gpt").rate_limits, GetParam().expected);
  // Only the rate-limit map changes; the entry's counters stay zero.
  ModelStats counters = s.models.at("gpt");
  // Clearing the map and comparing with a default ModelStats shows that recording rate limits
  // leaves every counter at zero.
  counters.rate_limits.clear();
  EXPECT_EQ(counters, ModelStats{});
}

// Names are lower-cased and kept only when they start with x-ratelimit- including its dash, or
// with x-request-limit with no dash needed. So x-request-limitless passes while x-ratelimit and
// x-ratelimits-x do not. A value holding DEL, a NUL or a byte above 0x7f drops only that header,
// while tab, space and the empty value are kept. Names with control bytes, spaces or CR are
// dropped. A later valid value replaces an earlier one, but an invalid one leaves it in place.
INSTANTIATE_TEST_SUITE_P(
    Stats, RateLimitTest,
    ::testing::Values(
        RateLimitCase{"lower_cases_names",
                      {{"x-ratelimit-remaining-requests", "99"}, {"X-RateLimit-Reset", "1s"}},
                      {{"x-ratelimit-remaining-requests", "99"}, {"x-ratelimit-reset", "1s"}}},
        RateLimitCase{"request_limit_prefix_without_dash",
                      {{"X-Request-Limit", "10"}, {"x-request-limitless", "a"}},
                      {{"x-request-limit", "10"}, {"x-request-limitless", "a"}}},
        RateLimitCase{"other_names_ignored",
                      {{"ratelimit-remaining", "5"},
                       {"x-ratelimit", "5"},
                       {"content-type", "application/json"},
                       {"x-ratelimits-x", "1"}},
                      {}},
        RateLimitCase{"non_visible_bytes_skip_only_that_value",
                      {{"x-ratelimit-a", "caf\xc3\xa9"},
                       {"x-ratelimit-b", "bad\x7f"},
                       {"x-ratelimit-c", std::string_view("nul\0", 4)},
                       {"x-ratelimit-d", "tab\there ~"},
                       {"x-ratelimit-e", ""}},
                      {{"x-ratelimit-d", "tab\there ~"}, {"x-ratelimit-e", ""}}},
        RateLimitCase{"names_that_are_not_tokens_skipped",
                      {{"x-ratelimit-\x01" "bad", "1"},
                       {"x-ratelimit-a b", "2"},
                       {"x-ratelimit-c\r", "3"},
                       {"x-ratelimit-d", "4"}},
                      {{"x-ratelimit-d", "4"}}},
        RateLimitCase{"last_valid_value_wins",
                      {{"x-ratelimit-reset", "1s"},
                       {"X-RATELIMIT-RESET", "2s"},
                       {"x-ratelimit-reset", "\x80"}},
                      {{"x-ratelimit-reset", "2s"}}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(StatsTest, RateLimitsKeepValuesAcrossAnswersAndCreateUnseenModels) {
  Stats s;
  const std::vector<HeaderPair> first{{"x-ratelimit-a", "1"}, {"x-ratelimit-b", "1"}};
  const std::vector<HeaderPair> second{{"x-ratelimit-b", "2"}};
  // Values merge across answers: a survives from the first call even though the second omits it,
  // and b is overwritten with 2. An empty header list still creates a zero entry for an unseen
  // model.
  s.record_rate_limits("m", first);
  s.record_rate_limits("m", second);
  s.record_rate_limits("never-seen", {});
  EXPECT_EQ(s.models.at("m").rate_limits,
            (std::map<std::string, std::string, std::less<>>{{"x-ratelimit-a", "1"}, {"x-ratelimit-b", "2"}}));
  EXPECT_EQ(s.models.at("never-seen"), ModelStats{});
}

}  // namespace
}  // namespace korvald

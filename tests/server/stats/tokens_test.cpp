/*
 * Tests extract_usage, which reads token counts from the top-level "usage" object of a JSON body.
 * A prompt_tokens or completion_tokens value counts only if it is written as a non-negative
 * integer that fits in 64 bits; any other value counts as zero. Text that is not valid JSON gives
 * no result at all. Nesting depth elsewhere in the document must not stop a usage object from
 * being found. Each case is a table row checked in one loop, and the row name is attached to every
 * failure.
 */
#include "server/stats/tokens.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korvald {
namespace {

// The rows fix several rules. Only direct members of the top-level "usage" object count. A later
// duplicate "usage" replaces the earlier one as a whole, so completion becomes 0, not 2. Keys
// compare after unescaping. A count written as 3.0 or 1e3 is zero even though its value is
// integral. 18446744073709551615 is the u64 maximum and is kept; one more than that gives zero.
TEST(UsageTest, TakesOnlyNonNegativeIntegersThatFit64Bits) {
  const struct {
    std::string_view name;
    std::string body;
    std::uint64_t prompt;
    std::uint64_t completion;
  } cases[] = {
      {"plain", R"({"id":"x","usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})", 12, 3},
      {"fraction_counts_zero", R"({"usage":{"prompt_tokens":12,"completion_tokens":3.0}})", 12, 0},
      {"exponent_counts_zero", R"({"usage":{"prompt_tokens":1e3,"completion_tokens":5}})", 0, 5},
      {"negative_counts_zero", R"({"usage":{"prompt_tokens":-4,"completion_tokens":2}})", 0, 2},
      {"string_counts_zero", R"({"usage":{"prompt_tokens":"7","completion_tokens":true}})", 0, 0},
      {"null_counts_zero", R"({"usage":{"prompt_tokens":null,"completion_tokens":[1]}})", 0, 0},
      {"u64_max", R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":9223372036854775808}})",
       18446744073709551615ULL, 9223372036854775808ULL},
      {"beyond_u64_counts_zero", R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})", 0, 1},
      {"no_usage", R"({"choices":[]})", 0, 0},
      {"usage_not_an_object", R"({"usage":5,"prompt_tokens":3})", 0, 0},
      {"top_level_not_an_object", R"([{"usage":{"prompt_tokens":3}}])", 0, 0},
      {"nested_usage_ignored", R"({"choices":[{"usage":{"prompt_tokens":3}}],"x":{"usage":{"prompt_tokens":4}}})", 0, 0},
      {"members_of_nested_objects_ignored",
       R"({"usage":{"details":{"prompt_tokens":9},"prompt_tokens":2,"completion_tokens":1}})", 2, 1},
      {"usage_after_other_members",
       R"({"choices":[{"message":{"content":"usage"}}],"usage":{"completion_tokens":8,"prompt_tokens":6}})", 6, 8},
      {"escaped_key", R"({"us\u0061ge":{"prompt_t\u006fkens":11}})", 11, 0},
      {"later_usage_replaces_earlier", R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"prompt_tokens":5}})",
       5, 0},
      {"surrounding_blanks", " \n{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n ", 1, 1},
      {"scalar_document", "42", 0, 0},
  };
  for (const auto& c : cases) {
    const std::optional<UsageTokens> usage = extract_usage(c.body);
    // Every row is valid JSON, so even an array, a scalar or a body without usage must give a
    // value (of zeros), not nothing.
    ASSERT_TRUE(usage) << c.name;
    EXPECT_EQ(usage->prompt_tokens, c.prompt) << c.name;
    EXPECT_EQ(usage->completion_tokens, c.completion) << c.name;
  }
}

// Empty text, non-JSON, an unclosed object, trailing non-blank text, a string byte that is not
// valid UTF-8 and a trailing comma all give nothing. Surrounding blanks, by contrast, were
// accepted above.
TEST(UsageTest, BodiesThatAreNotJsonGiveNothing) {
  for (const std::string_view body :
       {"", "<html><body>Bad Gateway</body></html>", R"({"usage":{"prompt_tokens":1})",
        R"({"usage":{"prompt_tokens":1}} trailing)", "{\"a\":\"\xff\"}", R"({"a":1,})"}) {
    EXPECT_FALSE(extract_usage(body)) << body;
  }
}

TEST(UsageTest, DeepAnswersStillCount) {
  // The 500 nested arrays come before "usage", so a depth limit that rejected the document would
  // lose the counts that follow.
  const std::string deep = R"({"x":)" + std::string(500, '[') + std::string(500, ']') +
                           R"(,"usage":{"prompt_tokens":4,"completion_tokens":2}})";
  const auto usage = extract_usage(deep);
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, (UsageTokens{4, 2}));
}

}  // namespace
}  // namespace korvald

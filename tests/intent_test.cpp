/*
 * Checks the keyword classifier, intent names and Unicode lower-casing with table-driven
 * GoogleTest cases. Helpers build user messages in plain-string or parts form, including null and
 * absent content. Each case pins the intent, the exact confidence and the reason string that
 * classify_fast returns. The tables show several rules: only the last user message counts, its
 * text is lower-cased and matched as plain substrings, a keyword split across two parts does not
 * match, and keyword groups are tried in a fixed order so the earlier group wins an overlap.
 * append_lower is tested for appending after existing text and for output longer than its input.
 */
#include "intent.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvald {
namespace {

ChatMessage text_message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent{std::move(text)};
  return m;
}

ChatMessage user(std::string text) { return text_message(MessageRole::User, std::move(text)); }

ChatMessage user_parts(std::vector<ContentPart> parts) {
  ChatMessage m;
  m.role = MessageRole::User;
  m.content = MessageContent{std::move(parts)};
  return m;
}

ContentPart text_part(std::string text) { return TextPart{std::move(text), {}}; }
// An image given as a data URL with no detail option; image parts add no text to match.
ContentPart image_part() { return ImagePart{ImageUrl{"data:image/png;base64,AAAA", std::nullopt, {}}, {}}; }

// Both fallbacks give Intent::Unknown with confidence 0.3. kNoUser covers a missing, empty, null
// or absent last user message; kNoMatch covers text with no keyword.
constexpr std::string_view kNoUser = "No user message found";
constexpr std::string_view kNoMatch = "No patterns matched, using default";

// name doubles as the test name, so it must be unique and use only letters, digits and
// underscores.
struct ClassifyCase {
  const char* name;
  std::vector<ChatMessage> messages;
  Intent intent;
  float confidence;
  std::string_view reason;
};

// Lets GoogleTest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class ClassifyFast : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyFast, ReturnsExpectedClassification) {
  const ClassifyCase& c = GetParam();
  const IntentClassification got = FastClassifier::classify_fast(c.messages);
  // Compared through intent_name so that a failure shows readable names.
  EXPECT_EQ(intent_name(got.intent), intent_name(c.intent));
  // Exact float equality: the expected values must be written as the same float constants, e.g.
  // 0.75F and not 0.75.
  EXPECT_EQ(got.confidence, c.confidence);
  EXPECT_EQ(got.reason, c.reason);
}

// content holds a null value here, while absent_content_user below leaves content unset; both
// count as no user message.
ChatMessage null_content_user() {
  ChatMessage m;
  m.role = MessageRole::User;
  m.content = MessageContent{nullptr};
  return m;
}

ChatMessage absent_content_user() {
  ChatMessage m;
  m.role = MessageRole::User;
  return m;
}

std::vector<ClassifyCase> classify_cases() {
  // Examples: "the latest image" is Shell because "latest" contains "test", a shell keyword, and
  // the shell group is tried before vision. "type ls" has no match because the keyword needs the
  // blank after ls. An empty last user message reports kNoUser even though an earlier message says
  // "run tests".
  return {
      // One representative per group.
      {"shell", {user("list the files in src")}, Intent::Shell, 0.8F, "Matched shell-related keywords"},
      {"meta", {user("who are you?")}, Intent::Meta, 0.9F, "Matched meta-question keywords"},
      {"simple_code", {user("what does this regex mean")}, Intent::SimpleCode, 0.7F, "Matched simple code keywords"},
      {"debug", {user("it throws an exception on start")}, Intent::Debug, 0.75F, "Matched debug/error keywords"},
      {"vision", {user("here is a screenshot")}, Intent::Vision, 0.8F, "Matched vision-related keywords"},
      {"review", {user("please audit the auth module")}, Intent::Review, 0.7F, "Matched review/analysis keywords"},
      {"architecture", {user("refactor the parser")}, Intent::Architecture, 0.7F,
       "Matched architecture/design keywords"},
      {"exploration", {user("explain the parser")}, Intent::Exploration, 0.7F,
       "Matched exploration/understanding keywords"},
      {"no_match", {user("hello there")}, Intent::Unknown, 0.3F, kNoMatch},

      // Group order settles overlaps.
      {"error_in_before_error", {user("I get an error in main")}, Intent::SimpleCode, 0.7F,
       "Matched simple code keywords"},
      {"test_beats_fix", {user("fix the failing test")}, Intent::Shell, 0.8F, "Matched shell-related keywords"},
      {"latest_is_shell_not_vision", {user("the latest image")}, Intent::Shell, 0.8F,
       "Matched shell-related keywords"},
      {"meta_before_simple_code", {user("help me understand your capabilities")}, Intent::Meta, 0.9F,
       "Matched meta-question keywords"},

      // Plain substrings, blanks included.
      {"ls_at_end_needs_blank", {user("type ls")}, Intent::Unknown, 0.3F, kNoMatch},
      {"ls_with_blank", {user("ls -la")}, Intent::Shell, 0.8F, "Matched shell-related keywords"},
      {"check_needs_blank", {user("checkout")}, Intent::Unknown, 0.3F, kNoMatch},

      // Case folding.
      {"upper_case", {user("EXPLAIN THIS")}, Intent::Exploration, 0.7F, "Matched exploration/understanding keywords"},
      {"capital_run", {user("Run the linter")}, Intent::Shell, 0.8F, "Matched shell-related keywords"},
      {"non_ascii_text_still_folds_ascii", {user("EXPLAIN the ÉTAT machine")}, Intent::Exploration, 0.7F,
       "Matched exploration/understanding keywords"},
      {"greek_capitals", {user("ΓΕΙΑ, WHO ARE YOU")}, Intent::Meta, 0.9F, "Matched meta-question keywords"},
      {"accented_capital_is_not_ascii", {user("ÉXPLAIN")}, Intent::Unknown, 0.3F, kNoMatch},
      {"dotted_capital_i", {user("İSTANBUL DEBUG")}, Intent::Debug, 0.75F, "Matched debug/error keywords"},
      {"invalid_utf8", {user("\xff\xfe RUN it")}, Intent::Shell, 0.8F, "Matched shell-related keywords"},

      // Which message counts.
      {"only_last_user_counts",
       {user("explain this"), text_message(MessageRole::Assistant, "sure"), user("who are you")}, Intent::Meta,
       0.9F, "Matched meta-question keywords"},
      {"later_non_user_skipped",
       {user("who are you"), text_message(MessageRole::Assistant, "run tests"),
        text_message(MessageRole::Tool, "explain")},
       Intent::Meta, 0.9F, "Matched meta-question keywords"},
      {"no_messages", {}, Intent::Unknown, 0.3F, kNoUser},
      {"no_user_message",
       {text_message(MessageRole::System, "run tests"), text_message(MessageRole::Assistant, "explain")},
       Intent::Unknown, 0.3F, kNoUser},
      {"last_user_empty", {user("run tests"), user("")}, Intent::Unknown, 0.3F, kNoUser},
      {"last_user_null", {user("run tests"), null_content_user()}, Intent::Unknown, 0.3F, kNoUser},
      {"last_user_absent", {user("run tests"), absent_content_user()}, Intent::Unknown, 0.3F, kNoUser},

      // Parts form.
      {"empty_parts", {user("run tests"), user_parts({})}, Intent::Unknown, 0.3F, kNoUser},
      {"image_only_parts", {user_parts({image_part()})}, Intent::Unknown, 0.3F, kNoMatch},
      {"empty_text_parts", {user_parts({text_part(""), text_part("")})}, Intent::Unknown, 0.3F, kNoMatch},
      {"image_alone_is_not_vision", {user_parts({image_part(), text_part("hello")})}, Intent::Unknown, 0.3F,
       kNoMatch},
      {"parts_lowered", {user_parts({text_part("EXPLAIN"), image_part(), text_part("ΤΟ")})}, Intent::Exploration,
       0.7F, "Matched exploration/understanding keywords"},
      {"keyword_split_across_parts", {user_parts({text_part("the stack"), text_part("trace is long")})},
       Intent::Unknown, 0.3F, kNoMatch},
      {"keyword_split_across_image", {user_parts({text_part("the stack"), image_part(), text_part(" trace")})},
       Intent::Unknown, 0.3F, kNoMatch},
      {"keyword_in_one_part", {user_parts({text_part("the stack trace"), text_part("is long")})}, Intent::Debug,
       0.75F, "Matched debug/error keywords"},
      {"ls_then_newline_between_parts", {user_parts({text_part("ls"), text_part("files")})}, Intent::Unknown,
       0.3F, kNoMatch},
  };
}

// The generator returns each case's name as its test name.
INSTANTIATE_TEST_SUITE_P(Cases, ClassifyFast, ::testing::ValuesIn(classify_cases()),
                         [](const ::testing::TestParamInfo<ClassifyCase>& p) { return std::string(p.param.name); });

TEST(ClassifyFast, LeavesMessagesUntouched) {
  const std::vector<ChatMessage> messages{user("RUN THE TESTS")};
  // The input stays upper-case afterwards, so classification lowers a copy of the text and not the
  // message itself.
  FastClassifier::classify_fast(messages);
  EXPECT_EQ(std::get<std::string>(messages[0].content->value), "RUN THE TESTS");
}

TEST(IntentName, NamesEveryIntent) {
  // Covers each of the nine Intent values listed, pinning the exact upper-case name of each.
  const std::vector<std::pair<Intent, std::string_view>> names{
      {Intent::Shell, "SHELL"},       {Intent::SimpleCode, "SIMPLE_CODE"},
      {Intent::Debug, "DEBUG"},       {Intent::Architecture, "ARCHITECTURE"},
      {Intent::Exploration, "EXPLORATION"}, {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},         {Intent::Vision, "VISION"},
      {Intent::Unknown, "UNKNOWN"},
  };
  for (const auto& [intent, name] : names) {
    EXPECT_EQ(intent_name(intent), name);
  }
}

struct LowerCase {
  const char* input;
  const char* expected;
};

TEST(AppendLower, UsesFullUnicodeLowerCasing) {
  const std::vector<LowerCase> cases{
      {"", ""},
      {"MiXeD 123 _-[]", "mixed 123 _-[]"},
      {"ÉXPLAIN", "éxplain"},
      {"ΑΒΓ", "αβγ"},
      {"ΟΔΟΣ ΣΑ", "οδο\xcf\x82 \xcf\x83α"},  // final sigma depends on what follows
      {"ПРИВЕТ МИР", "привет мир"},
      {"İ", "i\xcc\x87"},  // one byte longer than the input
      {"ẞ", "ß"},
      {"日本語", "日本語"},
  };
  for (const LowerCase& c : cases) {
    // out already holds "prefix:", which checks that append_lower adds after existing text rather
    // than replacing it.
    std::string out = "prefix:";
    append_lower(c.input, out);
    EXPECT_EQ(out, std::string("prefix:") + c.expected) << c.input;
  }
}

TEST(AppendLower, GrowsForLongNonAsciiText) {
  // Each "İ" becomes three bytes: the output outgrows any buffer sized from the input.
  std::string input;
  std::string expected;
  // 5000 copies of the 2-byte "İ" make 10,000 input bytes and 15,000 output bytes.
  for (int i = 0; i < 5000; ++i) {
    input += "İ";
    expected += "i\xcc\x87";
  }
  std::string out;
  append_lower(input, out);
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace korvald

/*
 * Tests the chat request reader and writer: parse_chat_request either returns a request record or
 * a ChatParseError whose kind, path and message end with " at line L column C", and to_json writes
 * a record back. The helpers build bodies around one minimal request and turn an unexpected
 * outcome into a non-fatal failure, so a table keeps running past a bad case. The groups cover
 * shape refusals, syntax faults, number limits, model length, accepted forms, round trips that
 * keep unknown members, the writer's number and escape output, copies and the text helpers.
 */
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "types.hpp"

namespace korvald {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// On refusal this records a failure and returns an empty request, so the caller's expectations
// fail visibly instead of the test stopping.
ChatCompletionRequest parse_ok(std::string_view body) {
  auto r = parse_chat_request(body);
  if (!r) {
    ADD_FAILURE() << "refused: " << r.error().describe() << "\nbody: " << body;
    return {};
  }
  return std::move(*r);
}

// The mirror of parse_ok: an accepted body records a failure and yields a default error.
ChatParseError parse_err(std::string_view body) {
  auto r = parse_chat_request(body);
  if (r) {
    ADD_FAILURE() << "accepted: " << body;
    return {};
  }
  return r.error();
}

// Comparing this with its input checks at once what was kept, the member order and the exact
// number text the writer produces.
std::string round_trip(std::string_view body) { return to_json(parse_ok(body)); }

// A request with the given members after a minimal model and one message.
std::string with(std::string_view members) {
  // Example: with(R"("seed":1)") gives
  // {"model":"m","messages":[{"role":"user","content":"hi"}],"seed":1}; with("") equals kMinimal.
  return std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"}])") +
         (members.empty() ? "" : ",") + std::string(members) + "}";
}
// A request whose only message has the given members.
std::string with_message(std::string_view members) {
  // The role comes first, so passing another "role" member makes a duplicate, as DuplicateRole
  // uses.
  return std::string(R"({"model":"m","messages":[{"role":"user",)") + std::string(members) + "}]}";
}

// The writer's output for a request with no optional members, which every null-member case is
// compared with.
constexpr std::string_view kMinimal = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

// ---- refusals -------------------------------------------------------------

struct Refusal {
  // Becomes the parameterised test's name, so each must be unique and a valid identifier.
  const char* name;
  std::string body;
  std::string path;
  std::string message;  // without the trailing position
};

class ShapeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ShapeRefusal, NamesProblemPathAndPosition) {
  const Refusal& c = GetParam();
  const ChatParseError e = parse_err(c.body);
  // Anything wrong in the shape of an otherwise well-formed document is Kind::Shape, never Syntax.
  EXPECT_EQ(e.kind, ChatParseError::Kind::Shape);
  EXPECT_EQ(e.path, c.path);
  EXPECT_THAT(e.message, StartsWith(c.message + " at line "));
  // MatchesRegex matches the whole suffix, so nothing may follow the column number.
  EXPECT_THAT(e.message.substr(c.message.size()), MatchesRegex(" at line [0-9]+ column [0-9]+"));
}

// Each entry gives the expected path, empty at the top level, with dotted names and [i] indexes,
// as in "messages[0].content[1]". Integers over 4294967295 but within u64 are value errors, while
// one past the largest u64 is read as floating point and so becomes a type error, as are 1.0 and
// 1E2. 1e39 fits a double but not an f32 and is refused here with its path. 3.40282357e38 lies
// past halfway to the next f32 step and so would round to infinity.
const std::vector<Refusal> kRefusals = {
    // the request itself
    {"RootArray", "[]", "", "invalid type: sequence, expected struct ChatCompletionRequest"},
    {"RootString", R"("x")", "", R"(invalid type: string "x", expected struct ChatCompletionRequest)"},
    {"RootNull", "null", "", "invalid type: null, expected struct ChatCompletionRequest"},
    {"MissingModel", R"({"messages":[]})", "", "missing field `model`"},
    {"MissingMessages", R"({"model":"m"})", "", "missing field `messages`"},
    {"ModelNumber", R"({"model":5,"messages":[]})", "model", "invalid type: integer `5`, expected a string"},
    {"ModelNull", R"({"model":null,"messages":[]})", "model", "invalid type: null, expected a string"},
    {"MessagesObject", R"({"model":"m","messages":{}})", "messages", "invalid type: map, expected a sequence"},
    {"MessagesNull", R"({"model":"m","messages":null})", "messages", "invalid type: null, expected a sequence"},
    // a repeat at the top level names the member in the message only
    {"DuplicateModel", R"({"model":"m","model":"n","messages":[]})", "", "duplicate field `model`"},
    {"DuplicateAfterNull", with(R"("temperature":null,"temperature":1)"), "", "duplicate field `temperature`"},
    {"DuplicateMessages", R"({"model":"m","messages":[],"messages":[]})", "", "duplicate field `messages`"},
    {"ModelTooLong", R"({"model":")" + std::string(257, 'm') + R"(","messages":[]})", "model",
     "invalid length 257, expected a string of at most 256 bytes"},
    // numbers
    {"TemperatureString", with(R"("temperature":"0.7")"), "temperature",
     R"(invalid type: string "0.7", expected f32)"},
    {"TopPBool", with(R"("top_p":true)"), "top_p", "invalid type: boolean `true`, expected f32"},
    // beyond the finite f32 range: written back it would be infinity
    {"TemperatureBeyondF32", with(R"("temperature":1e39)"), "temperature",
     "invalid value: floating point `1e39`, expected f32"},
    {"TopPBelowF32", with(R"("top_p":-1e39)"), "top_p", "invalid value: floating point `-1e39`, expected f32"},
    {"TemperatureJustPastHalfway", with(R"("temperature":3.40282357e38)"), "temperature",
     "invalid value: floating point `3.40282357e38`, expected f32"},
    {"TemperatureBeyondF32Late", with(R"("temperature":1e300,"x":1)"), "temperature",
     "invalid value: floating point `1e300`, expected f32"},
    {"MaxTokensNegative", with(R"("max_tokens":-1)"), "max_tokens", "invalid value: integer `-1`, expected u32"},
    {"MaxTokensTooLarge", with(R"("max_tokens":4294967296)"), "max_tokens",
     "invalid value: integer `4294967296`, expected u32"},
    {"MaxTokensHuge", with(R"("max_tokens":18446744073709551615)"), "max_tokens",
     "invalid value: integer `18446744073709551615`, expected u32"},
    {"MaxTokensFloat", with(R"("max_tokens":1.0)"), "max_tokens",
     "invalid type: floating point `1.0`, expected u32"},
    {"MaxTokensFraction", with(R"("max_tokens":1.5)"), "max_tokens",
     "invalid type: floating point `1.5`, expected u32"},
    {"MaxTokensBeyondU64", with(R"("max_tokens":18446744073709551616)"), "max_tokens",
     "invalid type: floating point `18446744073709551616`, expected u32"},
    // named as written, not as read back
    {"MaxTokensExponent", with(R"("max_tokens":1E2)"), "max_tokens", "invalid type: floating point `1E2`, expected u32"},
    {"MaxTokensString", with(R"("max_tokens":"10")"), "max_tokens", R"(invalid type: string "10", expected u32)"},
    {"StreamString", with(R"("stream":"true")"), "stream", R"(invalid type: string "true", expected a boolean)"},
    // messages
    {"MessageString", R"({"model":"m","messages":["hi"]})", "messages[0]",
     R"(invalid type: string "hi", expected struct ChatMessage)"},
    {"MessageArray", R"({"model":"m","messages":[["user","hi"]]})", "messages[0]",
     "invalid type: sequence, expected struct ChatMessage"},
    {"MissingRole", R"({"model":"m","messages":[{"role":"user"},{"content":"x"}]})", "messages[1]",
     "missing field `role`"},
    {"RoleCapitalised", R"({"model":"m","messages":[{"role":"User","content":"x"}]})", "messages[0].role",
     "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
    {"RoleOther", R"({"model":"m","messages":[{"role":"developer","content":"x"}]})", "messages[0].role",
     "unknown variant `developer`, expected one of `system`, `user`, `assistant`, `tool`"},
    {"RoleNumber", R"({"model":"m","messages":[{"role":1}]})", "messages[0].role",
     "invalid type: integer `1`, expected variant identifier"},
    {"DuplicateRole", with_message(R"("role":"user")"), "messages[0].role", "duplicate field `role`"},
    {"DuplicateContent", with_message(R"("content":null,"content":"x")"), "messages[0].content",
     "duplicate field `content`"},
    {"NameNumber", with_message(R"("name":7)"), "messages[0].name", "invalid type: integer `7`, expected a string"},
    {"ToolCallIdBool", with_message(R"("tool_call_id":false)"), "messages[0].tool_call_id",
     "invalid type: boolean `false`, expected a string"},
    // content
    {"ContentNumber", with_message(R"("content":5)"), "messages[0].content",
     "data did not match any variant of untagged enum MessageContent"},
    {"ContentObject", with_message(R"("content":{"text":"x"})"), "messages[0].content",
     "data did not match any variant of untagged enum MessageContent"},
    {"ContentBool", with_message(R"("content":true)"), "messages[0].content",
     "data did not match any variant of untagged enum MessageContent"},
    {"PartString", with_message(R"("content":["x"])"), "messages[0].content[0]",
     R"(invalid type: string "x", expected internally tagged enum ContentPart)"},
    {"PartMissingType", with_message(R"("content":[{"type":"text","text":"a"},{"text":"b"}])"),
     "messages[0].content[1]", "missing field `type`"},
    {"PartEmpty", with_message(R"("content":[{}])"), "messages[0].content[0]", "missing field `type`"},
    {"PartTypeNumber", with_message(R"("content":[{"type":5}])"), "messages[0].content[0].type",
     "invalid type: integer `5`, expected variant identifier"},
    {"PartTypeNumberLate", with_message(R"("content":[{"text":"a","type":5}])"), "messages[0].content[0].type",
     "invalid type: integer `5`, expected variant identifier"},
    {"PartTypeFloatLate", with_message(R"("content":[{"text":"a","type":1.50}])"), "messages[0].content[0].type",
     "invalid type: floating point `1.50`, expected variant identifier"},
    {"PartTypeObjectLate", with_message(R"("content":[{"text":"a","type":{}}])"), "messages[0].content[0].type",
     "invalid type: map, expected variant identifier"},
    {"TextPartMissingText", with_message(R"("content":[{"type":"text"}])"), "messages[0].content[0]",
     "missing field `text`"},
    {"TextPartTextNumber", with_message(R"("content":[{"type":"text","text":1}])"), "messages[0].content[0].text",
     "invalid type: integer `1`, expected a string"},
    {"TextPartTextNumberTypeLast", with_message(R"("content":[{"text":1,"type":"text"}])"),
     "messages[0].content[0].text", "invalid type: integer `1`, expected a string"},
    {"TextPartDuplicateText", with_message(R"("content":[{"type":"text","text":"a","text":"b"}])"),
     "messages[0].content[0].text", "duplicate field `text`"},
    {"PartDuplicateType", with_message(R"("content":[{"type":"text","type":"text","text":"a"}])"),
     "messages[0].content[0].type", "duplicate field `type`"},
    {"PartDuplicateTypeLate", with_message(R"("content":[{"x":1,"type":"text","text":"a","type":"text"}])"),
     "messages[0].content[0].type", "duplicate field `type`"},
    {"OpaquePartDuplicateType", with_message(R"("content":[{"type":"audio","type":"video"}])"),
     "messages[0].content[0].type", "duplicate field `type`"},
    {"ImagePartMissingImageUrl", with_message(R"("content":[{"type":"image_url","url":"u"}])"),
     "messages[0].content[0]", "missing field `image_url`"},
    {"ImageUrlMissingUrl", with_message(R"("content":[{"type":"image_url","image_url":{"detail":"low"}}])"),
     "messages[0].content[0].image_url", "missing field `url`"},
    {"ImageUrlString", with_message(R"("content":[{"type":"image_url","image_url":"u"}])"),
     "messages[0].content[0].image_url", R"(invalid type: string "u", expected struct ImageUrl)"},
    {"ImageUrlDetailNumber", with_message(R"("content":[{"image_url":{"url":"u","detail":3},"type":"image_url"}])"),
     "messages[0].content[0].image_url.detail", "invalid type: integer `3`, expected a string"},
    // positional forms
    {"PositionalPartEmpty", with_message(R"("content":[[]])"), "messages[0].content[0]", "missing field `type`"},
    {"PositionalTextShort", with_message(R"("content":[["text"]])"), "messages[0].content[0]",
     "invalid length 0, expected struct variant ContentPart::Text with 1 element"},
    {"PositionalTextLong", with_message(R"("content":[["text","a","b"]])"), "messages[0].content[0]",
     "invalid length 2, expected struct variant ContentPart::Text with 1 element"},
    {"PositionalImageShort", with_message(R"("content":[["image_url"]])"), "messages[0].content[0]",
     "invalid length 0, expected struct variant ContentPart::ImageUrl with 1 element"},
    {"PositionalUnknownTag", with_message(R"("content":[["audio",{}]])"), "messages[0].content[0][0]",
     "unknown variant `audio`, expected `text` or `image_url`"},
    {"PositionalImageUrlShort", with_message(R"("content":[["image_url",["u"]]])"),
     "messages[0].content[0][1]", "invalid length 1, expected struct ImageUrl with 2 elements"},
    {"PositionalToolShort", with(R"("tools":[["function"]])"), "tools[0]",
     "invalid length 1, expected struct Tool with 2 elements"},
    {"PositionalToolFunctionEmpty", with(R"("tools":[["function",[]]])"), "tools[0][1]",
     "invalid length 0, expected struct ToolFunction with 3 elements"},
    {"PositionalToolFunctionLong", with(R"("tools":[["function",["f","d",{},1]]])"), "tools[0][1]",
     "invalid length 4, expected struct ToolFunction with 3 elements"},
    {"PositionalToolFunctionNameNull", with(R"("tools":[["function",[null]]])"), "tools[0][1][0]",
     "invalid type: null, expected a string"},
    {"PositionalToolCallShort", with_message(R"("tool_calls":[["c1","function"]])"), "messages[0].tool_calls[0]",
     "invalid length 2, expected struct ToolCall with 3 elements"},
    {"PositionalToolCallFunctionShort", with_message(R"("tool_calls":[{"id":"c","type":"function","function":["f"]}])"),
     "messages[0].tool_calls[0].function", "invalid length 1, expected struct ToolCallFunction with 2 elements"},
    {"PositionalStreamOptionsEmpty", with(R"("stream_options":[])"), "stream_options",
     "invalid length 0, expected struct StreamOptions with 1 element"},
    {"PositionalToolChoiceShort", with(R"("tool_choice":["function"])"), "tool_choice",
     "invalid length 1, expected struct ToolChoiceObject with 2 elements"},
    {"PositionalToolChoiceFunctionEmpty", with(R"("tool_choice":{"type":"function","function":[]})"),
     "tool_choice.function", "invalid length 0, expected struct ToolChoiceFunction with 1 element"},
    // tools and tool calls
    {"ToolsObject", with(R"("tools":{})"), "tools", "invalid type: map, expected a sequence"},
    {"ToolString", with(R"("tools":["f"])"), "tools[0]", R"(invalid type: string "f", expected struct Tool)"},
    {"ToolMissingFunction", with(R"("tools":[{"type":"function"}])"), "tools[0]", "missing field `function`"},
    {"ToolMissingType", with(R"("tools":[{"function":{"name":"f"}}])"), "tools[0]", "missing field `type`"},
    {"ToolFunctionNull", with(R"("tools":[{"type":"function","function":null}])"), "tools[0].function",
     "invalid type: null, expected struct ToolFunction"},
    {"ToolFunctionMissingName", with(R"("tools":[{"type":"function","function":{"description":"d"}}])"),
     "tools[0].function", "missing field `name`"},
    {"ToolFunctionDescriptionNumber",
     with(R"("tools":[{"type":"function","function":{"name":"f","description":1}}])"),
     "tools[0].function.description", "invalid type: integer `1`, expected a string"},
    {"ToolFunctionDuplicateName", with(R"("tools":[{"type":"function","function":{"name":"f","name":"g"}}])"),
     "tools[0].function.name", "duplicate field `name`"},
    {"ToolCallsObject", with_message(R"("tool_calls":{})"), "messages[0].tool_calls",
     "invalid type: map, expected a sequence"},
    {"ToolCallMissingId",
     with_message(R"("tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}])"),
     "messages[0].tool_calls[0]", "missing field `id`"},
    {"ToolCallArgumentsObject",
     with_message(R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":{}}}])"),
     "messages[0].tool_calls[0].function.arguments", "invalid type: map, expected a string"},
    {"ToolCallFunctionMissingArguments",
     with_message(R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f"}}])"),
     "messages[0].tool_calls[0].function", "missing field `arguments`"},
    // tool choice, stream options, stop
    {"ToolChoiceNumber", with(R"("tool_choice":5)"), "tool_choice",
     "data did not match any variant of untagged enum ToolChoice"},
    {"ToolChoiceBool", with(R"("tool_choice":true)"), "tool_choice",
     "data did not match any variant of untagged enum ToolChoice"},
    {"ToolChoiceMissingFunction", with(R"("tool_choice":{"type":"function"})"), "tool_choice",
     "missing field `function`"},
    {"ToolChoiceFunctionMissingName", with(R"("tool_choice":{"type":"function","function":{}})"),
     "tool_choice.function", "missing field `name`"},
    {"StreamOptionsEmpty", with(R"("stream_options":{})"), "stream_options", "missing field `include_usage`"},
    {"StreamOptionsOnlyUnknown", with(R"("stream_options":{"continuous":true})"), "stream_options",
     "missing field `include_usage`"},
    {"StreamOptionsNullUsage", with(R"("stream_options":{"include_usage":null})"), "stream_options.include_usage",
     "invalid type: null, expected a boolean"},
    {"StreamOptionsBool", with(R"("stream_options":true)"), "stream_options",
     "invalid type: boolean `true`, expected struct StreamOptions"},
    {"StreamOptionsDuplicate", with(R"("stream_options":{"include_usage":true,"include_usage":false})"),
     "stream_options.include_usage", "duplicate field `include_usage`"},
    {"StopNumber", with(R"("stop":5)"), "stop", "invalid type: integer `5`, expected a string or a sequence"},
    {"StopObject", with(R"("stop":{})"), "stop", "invalid type: map, expected a string or a sequence"},
    {"StopItemNumber", with(R"("stop":["a",1])"), "stop[1]", "invalid type: integer `1`, expected a string"},
};

// Uses each Refusal's name as the test's parameter name.
INSTANTIATE_TEST_SUITE_P(Types, ShapeRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TypesRefusal, PositionIsTheLastByteOfTheOffendingToken) {
  struct Case {
    std::string body;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {R"({"model": 5})", " at line 1 column 11"},
      {R"({"model":"m","messages":[{"role":"User"}]})", " at line 1 column 39"},
      {R"({"model":"m","messages":[{"role":null}]})", " at line 1 column 37"},
      {R"({"model":"m","messages":[{"role":false}]})", " at line 1 column 38"},
      {R"({"model":"m","messages":[],"stop":{}})", " at line 1 column 35"},
      // missing members are found at the record's closing brace
      {"{\n \"model\":\"m\",\n \"messages\":[{\"content\":\"x\"}]\n}", " at line 3 column 28"},
      {"{\"model\":\"m\"\n}", " at line 2 column 1"},
      // a part read after its tag was found reports its closing brace
      {R"({"model":"m","messages":[{"role":"user","content":[{"text":1,"type":"text"}]}]})",
       " at line 1 column 75"},
  };
  for (const auto& c : cases) {
    const ChatParseError e = parse_err(c.body);
    EXPECT_THAT(e.message, ::testing::EndsWith(c.suffix)) << c.body;
  }
}

// describe prepends "path: " only when the path is not empty. The missing model is reported at
// column 15, the body's final brace; the repeated "model" key ends at column 20 and the repeated
// "role" at 46.
TEST(TypesRefusal, DescribePrefixesThePathOnlyBelowTheTopLevel) {
  EXPECT_EQ(parse_err(R"({"model":"m","messages":[{"role":"Tool","content":"x"}]})").describe(),
            "messages[0].role: unknown variant `Tool`, expected one of `system`, `user`, `assistant`, `tool` at "
            "line 1 column 39");
  EXPECT_EQ(parse_err(R"({"messages":[]})").describe(), "missing field `model` at line 1 column 15");
  // a repeated member is placed at the repeat's closing quote
  EXPECT_EQ(parse_err(R"({"model":"m","model":"n","messages":[]})").describe(),
            "duplicate field `model` at line 1 column 20");
  EXPECT_EQ(parse_err(R"({"model":"m","messages":[{"role":"user","role":"user"}]})").describe(),
            "messages[0].role: duplicate field `role` at line 1 column 46");
}

// The null content passes, so the refusal comes from the tool call lacking "function", with the
// call's own path.
TEST(TypesRefusal, AssistantWithToolCallsNeedsNoContentButStillAValidShape) {
  // null content is accepted, but the tool calls themselves are still checked
  const auto e = parse_err(
      R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function"}]}]})");
  EXPECT_EQ(e.path, "messages[0].tool_calls[0]");
  EXPECT_THAT(e.message, StartsWith("missing field `function`"));
}

// ---- syntax and garbage ---------------------------------------------------

TEST(TypesSyntax, NonJsonIsASyntaxErrorWithPosition) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "incomplete JSON at line 1 column 0"},
      {"   ", "incomplete JSON at line 1 column 3"},
      {R"({"model" "m"})", "syntax error at line 1 column 10"},
      {"{\"model\":\"m\",\n\"messages\":[],}", "syntax error at line 2 column 15"},
      {R"({"model":"m","messages":[]} x)", "extra data at line 1 column 29"},
      {R"({"model":"m","messages":[]}{})", "extra data at line 1 column 28"},
      {R"({"model":'m'})", "syntax error at line 1 column 10"},
      {R"({"model":"m" /* c */})", "syntax error at line 1 column 14"},
      {R"({"model":"m","messages":[],"n":01})", "syntax error at line 1 column 33"},
  };
  for (const auto& c : cases) {
    const ChatParseError e = parse_err(c.body);
    EXPECT_EQ(e.kind, ChatParseError::Kind::Syntax) << c.body;
    EXPECT_EQ(e.path, "") << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
}

// Each prefix length from 0 up to one byte short is tried, so cuts inside escapes, numbers, keys
// and nested values are all covered.
TEST(TypesSyntax, EveryTruncationOfAValidBodyIsRefusedCleanly) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":[{"cache_control":{"t":[1,2.5]},"type":"text","text":"a\nb"},)"
      R"({"type":"image_url","image_url":["u",null]}]}],"tools":[{"type":"function","function":{"name":"f",)"
      R"("parameters":{"type":"object"}}}],"tool_choice":"auto","stop":["x"],"seed":-1,"flag":true,"none":null})";
  ASSERT_TRUE(parse_chat_request(body));
  for (std::size_t n = 0; n < body.size(); ++n) {
    const auto r = parse_chat_request(std::string_view(body).substr(0, n));
    // ASSERT stops at the first accepted prefix, since every later length would fail the same way.
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind, ChatParseError::Kind::Syntax) << n;
    EXPECT_THAT(r.error().message, HasSubstr(" at line 1 column ")) << n;
  }
}

TEST(TypesSyntax, DeepNestingIsRefusedNotFollowed) {
  // 100000 opening brackets and no closing ones.
  const std::string deep(100000, '[');
  // At the top the wrong shape is seen before the depth.
  EXPECT_EQ(parse_err(deep).message, "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 1");
  // The same depth inside an unknown member, inside a content part and inside tool parameters is
  // refused as Syntax rather than read.
  for (const std::string& body : {R"({"model":"m","x":)" + deep, with_message(R"("content":[{"x":)" + deep),
                                  with(R"("tools":[{"type":"function","function":{"name":"f","parameters":)" + deep)}) {
    const ChatParseError e = parse_err(body);
    EXPECT_EQ(e.kind, ChatParseError::Kind::Syntax);
    EXPECT_THAT(e.message, StartsWith("too deep at line 1 column "));
  }
  // Real schemas nest far less than the limit and pass untouched.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  // 100 levels are accepted and written back byte for byte.
  EXPECT_EQ(round_trip(with(R"("x":)" + nested)), with(R"("x":)" + nested));
}

// Each malformed UTF-8 form is a Syntax fault wherever it sits: a known member's value, an unknown
// member's value, a key, or deep inside an unknown object.
TEST(TypesSyntax, InvalidUtf8IsRefusedAsSyntax) {
  const std::vector<std::string> bodies = {
      with_message("\"content\":\"a\xff\""),              // invalid byte in a known member
      with("\"x\":\"\xc3\x28\""),                         // bad continuation in an unknown member
      with("\"\xe2\x82\":1"),                             // truncated sequence in a key
      with("\"x\":\"\xc0\xaf\""),                         // overlong encoding
      with("\"x\":{\"k\":[\"\xed\xa0\x80\"]}"),          // encoded surrogate
  };
  for (const auto& body : bodies) {
    const ChatParseError e = parse_err(body);
    EXPECT_EQ(e.kind, ChatParseError::Kind::Syntax) << e.message;
  }
  // valid multi-byte text passes through raw
  const std::string ok = with_message("\"content\":\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"");
  // Equal to its input, so the writer leaves valid non-ASCII bytes unescaped.
  EXPECT_EQ(round_trip(ok), ok);
}

// ---- numbers ---------------------------------------------------------------

TEST(TypesNumbers, BeyondADoubleIsASyntaxErrorAtTheNumbersLastByte) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Numbers beyond a double are Syntax faults with an empty path even in known members, unlike
  // 1e39 among the shape refusals. The column is the number's last byte: in the first body 1e400
  // spans columns 42 to 46.
  const std::vector<Case> cases = {
      {R"({"model":"m","messages":[],"temperature":1e400})", "number out of range at line 1 column 46"},
      {R"({"model":"m","messages":[],"temperature":-1e400})", "number out of range at line 1 column 47"},
      {R"({"model":"m","messages":[],"max_tokens":1e309})", "number out of range at line 1 column 45"},
      // unknown members, at any depth, and before a part's tag is known
      {R"({"model":"m","messages":[],"x":1e400})", "number out of range at line 1 column 36"},
      {"{\"model\":\"m\",\"messages\":[],\n\"x\":{\"a\":[0,-1E+400]}}", "number out of range at line 2 column 19"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"n":1e400,"type":"text","text":"a"}]}]})",
       "number out of range at line 1 column 61"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":[1e999]}}]})",
       "number out of range at line 1 column 97"},
      // an exponent too long for the reader is the same fault
      {R"({"model":"m","messages":[],"x":1e99999999999999999999})", "number out of range at line 1 column 53"},
  };
  for (const auto& c : cases) {
    const ChatParseError e = parse_err(c.body);
    EXPECT_EQ(e.kind, ChatParseError::Kind::Syntax) << c.body;
    EXPECT_EQ(e.path, "") << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
}

TEST(TypesNumbers, UnknownMembersKeepTheNumberAsWritten) {
  // Written forms a normalising writer would change: trailing zeros, exponents, negative zero,
  // integers past 64 bits, and values beyond double precision.
  const std::vector<std::string> numbers = {
      "1.50", "1E2", "1e+2", "-0", "-0.0", "0.10", "18446744073709551616", "-9223372036854775809",
      "123456789012345678901234567890", "1e-400", "2.5E-3", "100", "-7", "0.30000000000000000001",
  };
  // Every place a value the records do not model can sit.
  const std::vector<std::string> shapes = {
      with(R"("seed":#)"),
      with(R"("x":{"a":[#,{"b":#}],"c":#})"),
      with_message(R"("content":"hi","w":#)"),
      with_message(R"("content":[{"type":"text","text":"a","n":#}])"),
      with_message(R"("content":[{"type":"input_audio","n":[#]}])"),
      with_message(R"("content":[{"type":"text","text":"a","n":#,"m":{"k":#}}])"),
      with(R"("tools":[{"type":"function","function":{"name":"f","parameters":{"minimum":#}}}])"),
      with(R"("tools":[{"type":"function","function":{"name":"f","parameters":#}}])"),
      with(R"("stream_options":{"include_usage":true,"y":#},"tool_choice":{"type":"function","function":{"name":"f","x":#}})"),
  };
  for (const auto& shape : shapes) {
    for (const auto& n : numbers) {
      std::string body = shape;
      // The search restarts from the front after each replacement, which ends because no number
      // contains '#'.
      for (auto at = body.find('#'); at != std::string::npos; at = body.find('#')) body.replace(at, 1, n);
      EXPECT_EQ(round_trip(body), body) << body;
    }
  }
  // The tag found late: the part's other members were kept and read again.
  const std::string late = with_message(R"("content":[{"n":1.50,"m":[1E2],"type":"text","text":"a"}])");
  // Once the tag is known the modelled members are written first, type then text, and the kept
  // extras follow in the order they were read.
  EXPECT_EQ(round_trip(late), with_message(R"("content":[{"type":"text","text":"a","n":1.50,"m":[1E2]}])"));
  const std::string late_opaque = with_message(R"("content":[{"n":1.50,"type":"input_audio","m":-0}])");
  // An unmodelled part keeps every member in its written order, -0 included.
  EXPECT_EQ(round_trip(late_opaque), late_opaque);
}

TEST(TypesNumbers, UnknownMembersKeepValuesByKeyAsTheRecordsDo) {
  // First place, last value, within every object of any depth; keys compare
  // as decoded, so an escape and its plain form are one key.
  std::string many_in;
  // many_in has keys k0 to k19 and then repeats k3 twice and k19 once, so many_out keeps k3 at its
  // first position with the last value "late" and k19 last with [19].
  std::string many_out;
  for (int i = 0; i < 20; ++i) {
    const std::string k = "\"k" + std::to_string(i) + "\":";
    many_in += (i == 0 ? "" : ",") + k + std::to_string(i);
    many_out += (i == 0 ? "" : ",") + k + (i == 3 ? "\"late\"" : i == 19 ? "[19]" : std::to_string(i));
  }
  many_in += R"(,"k3":"early","k19":[19],"k3":"late")";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":2,"a":{"x":1,"x":[2]}})", R"({"a":{"x":[2]}})"},
      {R"([{"a":1,"a":2},{"a":3},{"b":{"c":1,"d":2,"c":3}}])", R"([{"a":2},{"a":3},{"b":{"c":3,"d":2}}])"},
      {R"({"\u0041":1,"A":2,"\"":3,"\u0022":4})", R"({"A":2,"\"":4})"},
      {R"({"a":{"a":1},"b":{"a":2}})", R"({"a":{"a":1},"b":{"a":2}})"},  // same key in two objects
      {"{" + many_in + "}", "{" + many_out + "}"},                          // past the scan, by hash
      {R"({})", R"({})"},
      {R"([])", R"([])"},
  };
  for (const auto& c : cases) {
    // The same cases hold in an unknown top-level member and inside tool parameters.
    EXPECT_EQ(round_trip(with(R"("x":)" + c.in)), with(R"("x":)" + c.out)) << c.in;
    EXPECT_EQ(round_trip(with(R"("tools":[{"type":"function","function":{"name":"f","parameters":)" + c.in + "}}]")),
              with(R"("tools":[{"type":"function","function":{"name":"f","parameters":)" + c.out + "}}]"))
        << c.in;
  }
  // The same at a record's own level, past the scan there too.
  EXPECT_EQ(round_trip(with(many_in)), with(many_out));
}

// After the loop k0 has been set 31 times and still sits first with the value from i = 29, that is
// -29, while the size counts distinct keys only: 30.
TEST(TypesNumbers, ExtraKeepsFirstPlaceAndLastValueAcrossItsIndex) {
  Extra e;
  for (int i = 0; i < 30; ++i) {
    e.set("k" + std::to_string(i), RawJson(boost::json::value(i)));
    // Re-set an early key after every insertion, before and after the index exists.
    e.set("k0", RawJson(boost::json::value(-i)));
  }
  ASSERT_EQ(e.size(), 30U);
  EXPECT_EQ(e.begin()->first, "k0");
  EXPECT_EQ(e.find("k0")->text(), "-29");
  EXPECT_EQ(e.find("k29")->text(), "29");
  // find returns nullptr for a key never set, also on an empty Extra.
  EXPECT_EQ(e.find("k30"), nullptr);
  EXPECT_EQ(Extra{}.find("k0"), nullptr);
}

// ---- model name ------------------------------------------------------------

TEST(TypesModel, NameIsLimitedTo256BytesAfterDecoding) {
  struct Case {
    std::string json;  // the model as written in the body
    std::size_t bytes;
    bool accepted;
  };
  // The limit counts decoded bytes: 128 escapes of six written bytes each decode to 256 bytes and
  // pass, and 255 letters plus a two-byte character make 257 and fail.
  const std::vector<Case> cases = {
      {std::string(256, 'm'), 256, true},
      {std::string(257, 'm'), 257, false},
      {"", 0, true},
      // counted in bytes, not characters: e-acute is two bytes
      {std::string(256, 'm').replace(0, 2, "\xc3\xa9"), 256, true},
      {std::string(255, 'm') + "\xc3\xa9", 257, false},
      // counted after decoding: each \u00e9 is six bytes written, two read
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\\u00e9";
         return s;
       }(),
       256, true},
      {std::string(255, 'm') + "\\n", 256, true},
      {std::string(256, 'm') + "\\n", 257, false},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"model":")" + c.json + R"(","messages":[]})";
    const auto r = parse_chat_request(body);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(r->model.size(), c.bytes);
    } else {
      ASSERT_FALSE(r) << c.json;
      // The body opens with the 10 bytes {"model":", so the string's closing quote is column 11
      // plus the written length minus one; for 257 letters that is column 268.
      EXPECT_EQ(r.error().describe(), "model: invalid length " + std::to_string(c.bytes) +
                                          ", expected a string of at most 256 bytes at line 1 column " +
                                          std::to_string(11 + c.json.size()));
    }
  }
}

// ---- accepted shapes -------------------------------------------------------

TEST(TypesRead, NullOptionalMembersReadAsAbsent) {
  const std::vector<std::string> members = {
      R"("temperature":null)", R"("top_p":null)",          R"("max_tokens":null)", R"("stream":null)",
      R"("stream_options":null)", R"("tools":null)",       R"("tool_choice":null)", R"("stop":null)",
  };
  // A null optional member reads as absent and is left out when written, giving back kMinimal.
  for (const auto& m : members) {
    EXPECT_EQ(round_trip(with(m)), kMinimal) << m;
  }
  const auto r = parse_ok(with(R"("temperature":null)"));
  EXPECT_FALSE(r.temperature.has_value());

  for (const std::string m : {R"("name":null)", R"("tool_call_id":null)", R"("tool_calls":null)"}) {
    EXPECT_EQ(round_trip(with_message(R"("content":"hi",)" + m)), kMinimal) << m;
  }
}

// Known members are written in a fixed order, model then messages, and the input's spacing and key
// order are not kept.
TEST(TypesRead, OnlyModelAndMessagesAreWrittenBackAsExactlyThose) {
  EXPECT_EQ(round_trip(R"({ "messages" : [ { "content" : "hi" , "role" : "user" } ] , "model" : "m" })"), kMinimal);
  EXPECT_EQ(round_trip(R"({"model":"","messages":[]})"), R"({"model":"","messages":[]})");
}

// Null and absent content stay distinct: null becomes the nullptr alternative and is written back,
// absent is omitted; both give empty text.
TEST(TypesRead, MessageContentNullOrAbsentIsKeptAsRead) {
  const std::string null_content =
      R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}]}]})";
  const auto r = parse_ok(null_content);
  ASSERT_TRUE(r.messages[0].content.has_value());
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(r.messages[0].content->value));
  EXPECT_EQ(r.messages[0].text_content(), "");
  EXPECT_EQ(to_json(r), null_content);

  const std::string absent = R"({"model":"m","messages":[{"role":"assistant","name":"a"}]})";
  const auto a = parse_ok(absent);
  EXPECT_FALSE(a.messages[0].content.has_value());
  EXPECT_EQ(a.messages[0].text_content(), "");
  EXPECT_EQ(to_json(a), absent);
}

TEST(TypesRead, ToolDescriptionAndParametersAreOptional) {
  struct Case {
    std::string function;
    std::string written;
  };
  // A null description is dropped while null parameters are kept as the raw text "null". Output
  // order is name, description, parameters, then extras such as strict; the array form may stop
  // after one or two elements.
  const std::vector<Case> cases = {
      {R"({"name":"f"})", R"({"name":"f"})"},
      {R"({"name":"f","parameters":null})", R"({"name":"f","parameters":null})"},
      {R"({"name":"f","description":null})", R"({"name":"f"})"},
      {R"({"parameters":{"type":"object"},"name":"f"})", R"({"name":"f","parameters":{"type":"object"}})"},
      {R"({"name":"f","parameters":[1,"x"],"description":"d"})", R"({"name":"f","description":"d","parameters":[1,"x"]})"},
      {R"({"name":"f","parameters":7})", R"({"name":"f","parameters":7})"},
      {R"({"name":"f","strict":true,"description":"d"})", R"({"name":"f","description":"d","strict":true})"},
      // array form: description and parameters may be left off the end
      {R"(["f"])", R"({"name":"f"})"},
      {R"(["f","d"])", R"({"name":"f","description":"d"})"},
      {R"(["f",null,null])", R"({"name":"f","parameters":null})"},
      {R"(["f","d",{"a":1}])", R"({"name":"f","description":"d","parameters":{"a":1}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip(with(R"("tools":[{"type":"function","function":)" + c.function + "}]")),
              with(R"("tools":[{"type":"function","function":)" + c.written + "}]"))
        << c.function;
  }
  const auto r = parse_ok(with(R"("tools":[{"type":"function","function":{"name":"f","parameters":null}}])"));
  ASSERT_TRUE(r.tools && (*r.tools)[0].function.parameters);
  EXPECT_EQ((*r.tools)[0].function.parameters->text(), "null");
  EXPECT_FALSE((*r.tools)[0].function.description);
}

TEST(TypesRead, StopKeepsItsShape) {
  const auto one = parse_ok(with(R"("stop":"\n")"));
  ASSERT_TRUE(one.stop);
  EXPECT_EQ(std::get<std::string>(*one.stop), "\n");
  EXPECT_EQ(to_json(one), with(R"("stop":"\n")"));

  // A string and a list of strings stay distinct alternatives, and an empty list is kept as
  // written.
  const auto many = parse_ok(with(R"("stop":["\n","END"])"));
  ASSERT_TRUE(many.stop);
  EXPECT_EQ(std::get<std::vector<std::string>>(*many.stop), (std::vector<std::string>{"\n", "END"}));
  EXPECT_EQ(to_json(many), with(R"("stop":["\n","END"])"));
  EXPECT_EQ(round_trip(with(R"("stop":[])")), with(R"("stop":[])"));
}

TEST(TypesRead, PositionalFormsReadAsTheirRecords) {
  struct Case {
    std::string member;
    std::string written;
  };
  // Array forms read as their records and are always written back in object form; tool_choice's
  // function may itself be either form.
  const std::vector<Case> cases = {
      {R"("tools":[["function",["f","d",{}]]])", R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{}}}])"},
      {R"("stream_options":[false])", R"("stream_options":{"include_usage":false})"},
      {R"("tool_choice":["function",["f"]])", R"("tool_choice":{"type":"function","function":{"name":"f"}})"},
      {R"("tool_choice":["function",{"name":"f"}])", R"("tool_choice":{"type":"function","function":{"name":"f"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip(with(c.member)), with(c.written)) << c.member;
  }
  // The image's null detail in the array form is dropped in the written object.
  EXPECT_EQ(round_trip(with_message(R"("content":[["text","a"],["image_url",["u",null]],["image_url",{"url":"v"}]])")),
            with_message(
                R"("content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},{"type":"image_url","image_url":{"url":"v"}}])"));
  EXPECT_EQ(
      round_trip(with_message(R"("content":"x","tool_calls":[["c1","function",["ls","{}"]]])")),
      with_message(
          R"("content":"x","tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}])"));
}

TEST(TypesRead, ContentPartsWhateverTheKeyOrder) {
  // The tag need not come first; the part reads the same and keeps its extras.
  const auto r = parse_ok(with_message(
      R"("content":[{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"},)"
      R"({"image_url":{"url":"u"},"type":"image_url"},{"data":{"x":[1]},"type":"input_audio","id":2}])"));
  // The variant alternatives in order: text, image, then the unmodelled part.
  const auto& parts = std::get<std::vector<ContentPart>>(r.messages[0].content->value);
  ASSERT_EQ(parts.size(), 3U);
  EXPECT_EQ(std::get<TextPart>(parts[0]).text, "a");
  EXPECT_EQ(std::get<ImagePart>(parts[1]).image_url.url, "u");
  // an unmodelled part stays whole, its keys in their own order
  EXPECT_EQ(to_json(r), with_message(R"("content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},)"
                                     R"({"type":"image_url","image_url":{"url":"u"}},)"
                                     R"({"data":{"x":[1]},"type":"input_audio","id":2}])"));
}

// An unmodelled part's "text" member stays in its raw members only: text_content joins the text
// parts alone, with "\n", and contains does not see it.
TEST(TypesRead, OpaquePartsContributeNoText) {
  const auto r = parse_ok(with_message(
      R"("content":[{"type":"text","text":"a"},{"type":"input_audio","text":"hidden"},{"type":"text","text":"b"}])"));
  const auto& parts = std::get<std::vector<ContentPart>>(r.messages[0].content->value);
  ASSERT_TRUE(std::holds_alternative<OpaquePart>(parts[1]));
  const RawJson* hidden = std::get<OpaquePart>(parts[1]).raw.find("text");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->text(), R"("hidden")");
  EXPECT_EQ(r.messages[0].text_content(), "a\nb");
  EXPECT_FALSE(r.messages[0].content->contains("hidden"));
}

// All four roles, the largest u32 and zero for max_tokens; integer max_tokens are written without
// the ".0" temperature gets.
TEST(TypesRead, RolesAndNumbers) {
  const auto r = parse_ok(
      R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":""},{"role":"assistant","content":""},{"role":"tool","content":""}],)"
      R"("max_tokens":4294967295,"temperature":1,"top_p":0.25,"stream":false})");
  ASSERT_EQ(r.messages.size(), 4U);
  EXPECT_EQ(r.messages[0].role, MessageRole::System);
  EXPECT_EQ(r.messages[1].role, MessageRole::User);
  EXPECT_EQ(r.messages[2].role, MessageRole::Assistant);
  EXPECT_EQ(r.messages[3].role, MessageRole::Tool);
  EXPECT_EQ(r.max_tokens, 4294967295U);
  EXPECT_EQ(r.temperature, 1.0F);
  EXPECT_EQ(r.top_p, 0.25F);
  EXPECT_EQ(r.stream, false);
  EXPECT_EQ(parse_ok(with(R"("max_tokens":0)")).max_tokens, 0U);
  EXPECT_EQ(round_trip(with(R"("max_tokens":0)")), with(R"("max_tokens":0)"));
  EXPECT_EQ(round_trip(with(R"("max_tokens":4294967295)")), with(R"("max_tokens":4294967295)"));
}

TEST(TypesRead, StringsWithEscapesAndLongTexts) {
  // Long escaped strings reach the reader in pieces; all must be joined.
  std::string text;
  std::string escaped;
  std::string written;  // as the writer escapes it: UTF-8 raw
  for (int i = 0; i < 3000; ++i) {
    text += "line \"" + std::to_string(i) + "\" \xc3\xa9\n";
    escaped += "line \\\"" + std::to_string(i) + "\\\" \\u00e9\\n";
    written += "line \\\"" + std::to_string(i) + "\\\" \xc3\xa9\\n";
  }
  // The key is looked up below by its decoded form, with a real tab in place of \t.
  const std::string key = "k" + std::string(5000, 'x') + "\\t";
  const auto r = parse_ok(with_message(R"("content":[{"type":"text","text":")" + escaped + R"("}],")" + key +
                                       R"(":[")" + escaped + R"("],"name":")" + escaped + "\""));
  EXPECT_EQ(r.messages[0].text_content(), text);
  EXPECT_EQ(r.messages[0].name, text);
  const RawJson* kept = r.messages[0].extra.find("k" + std::string(5000, 'x') + "\t");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->text(), "[\"" + written + "\"]");

  const auto u = parse_ok(with_message(R"("content":"\ud83d\ude00 \u0001 \/ \b\f\r\t")"));
  EXPECT_EQ(u.messages[0].text_content(), "\xf0\x9f\x98\x80 \x01 / \b\f\r\t");
  EXPECT_EQ(to_json(u), with_message(R"("content":"😀 \u0001 / \b\f\r\t")"));
}

// ---- round trips -----------------------------------------------------------

TEST(TypesRoundTrip, UnknownMembersSurviveAtEveryLevel) {
  // The first body carries unknown members at the top level, in messages, parts, image URLs, tool
  // calls, tools, tool choice and stream options; the second mixes string forms of tool_choice and
  // stop with an unknown object.
  const std::vector<std::string> bodies = {
      R"({"model":"gpt-x","messages":[)"
      R"({"role":"system","content":"Be brief.","x_sys":{"a":[1,2.5,null,true,"s",{}]}},)"
      R"({"role":"user","content":[{"type":"text","text":"h\u00e9\n\"q\"","cache_control":{"type":"ephemeral"}},)"
      R"({"type":"image_url","image_url":{"url":"data:x","detail":"low","fmt":"png"},"k":1},)"
      R"({"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}}],"name":"bob","weight":0.5},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"ls","arguments":"{\"p\":\".\"}","x":0},"index":0}],"refusal":null},)"
      R"({"role":"tool","content":"ok","tool_call_id":"c1"},)"
      R"({"role":"assistant","tool_calls":[]}],)"
      R"("temperature":0.7,"top_p":1.0,"max_tokens":4294967295,"stream":true,)"
      R"("stream_options":{"include_usage":true,"continuous_usage_stats":false},)"
      R"("tools":[{"type":"function","function":{"name":"ls","description":"list",)"
      R"("parameters":{"type":"object","properties":{}},"strict":true},"cache_control":{"type":"ephemeral"}},)"
      R"({"type":"function","function":{"name":"noop"}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"ls","x":1},"y":[2]},)"
      R"("stop":["\n\n","END"],)"
      R"("seed":42,"logit_bias":{"50256":-100},"frequency_penalty":0.3,"big":18446744073709551615,)"
      R"("tiny":1e-300,"whole":2.0,"user":null,"metadata":[],"nested":[[[]],{"a":{"b":{}}}]})",
      R"({"model":"m","messages":[],"tool_choice":"auto","stop":"x","response_format":{"type":"json_object"}})",
  };
  for (const auto& body : bodies) {
    // The reader wants \u00e9 but the writer emits raw UTF-8.
    std::string expected = body;
    // Only the first occurrence is replaced; each body holds at most one.
    if (const auto at = expected.find("\\u00e9"); at != std::string::npos) {
      expected.replace(at, 6, "\xc3\xa9");
    }
    const std::string once = round_trip(body);
    EXPECT_EQ(once, expected);
    // Writing the written form again changes nothing.
    EXPECT_EQ(round_trip(once), once);
  }
}

// A repeated unknown key keeps its first position and its last value, at the top, nested and in a
// message.
TEST(TypesRoundTrip, RepeatedUnknownKeyKeepsItsLastValue) {
  EXPECT_EQ(round_trip(with(R"("user":"a","seed":1,"user":"b")")), with(R"("user":"b","seed":1)"));
  EXPECT_EQ(round_trip(with(R"("meta":{"a":1,"a":{"z":2}})")), with(R"("meta":{"a":{"z":2}})"));
  EXPECT_EQ(round_trip(with_message(R"("content":"hi","x":1,"x":null)")), with_message(R"("content":"hi","x":null)"));
}

TEST(TypesWrite, FloatsAreShortestAndReadBackExactly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Temperature is an f32 written in its shortest form that reads back equal: whole values get
  // ".0" and exponents a sign and at least two digits. 16777217 needs 25 significant bits, one
  // more than an f32 has, so it lands on 16777216; 1e-50 lies below the smallest f32 and becomes
  // zero.
  const std::vector<Case> cases = {
      {"0.7", "0.7"},         {"1", "1.0"},          {"0", "0.0"},
      {"-0.0", "-0.0"},       {"100", "100.0"},      {"0.1", "0.1"},
      {"1e-7", "1e-07"},      {"0.30000001", "0.3"}, {"2.5e10", "2.5e+10"},
      {"16777217", "16777216.0"}, {"3.4028235e38", "3.4028235e+38"}, {"1e-45", "1e-45"},
      {"-3.4028235e38", "-3.4028235e+38"},
      // past the largest f32 but short of halfway to the next step: rounds down to it
      {"3.40282356e38", "3.4028235e+38"},
      {"18446744073709551615", "1.8446744e+19"},  // integers of any size fit
      {"1e-50", "0.0"},                           // below the smallest f32: zero, not a refusal
  };
  for (const auto& c : cases) {
    const auto r = parse_ok(with(R"("temperature":)" + c.in));
    ASSERT_TRUE(r.temperature) << c.in;
    const std::string out = to_json(r);
    EXPECT_EQ(out, with(R"("temperature":)" + c.out)) << c.in;
    // Reading the written text gives the same f32, so the short form loses nothing.
    EXPECT_EQ(parse_ok(out).temperature, r.temperature) << c.in;
  }
  ChatCompletionRequest req;
  req.model = "m";
  req.temperature = std::numeric_limits<float>::quiet_NaN();
  req.top_p = -std::numeric_limits<float>::infinity();
  // NaN and infinity cannot be written as JSON numbers and come out as null.
  EXPECT_EQ(to_json(req), R"({"model":"m","messages":[],"temperature":null,"top_p":null})");
}

TEST(TypesWrite, EscapesAreFoundAtEveryOffset) {
  // Long clean runs are skipped in blocks; a special byte at any offset of
  // a block must still be seen.
  for (int c = 0; c < 0x80; ++c) {
    // Every ASCII byte at each of 19 offsets, so blocks of clean bytes are checked with the
    // special byte at every position in them.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(c);
      ChatCompletionRequest req;
      req.model = text + "\xc3\xa9";
      const std::string out = to_json(req);
      const auto back = parse_chat_request(out);
      ASSERT_TRUE(back) << c << " at " << at << ": " << out;
      EXPECT_EQ(back->model, req.model) << c << " at " << at;
      const bool special = c < 0x20 || c == '"' || c == '\\';
      // {"model":"" and ","messages":[]} around 21 text bytes, plus the escapes
      EXPECT_EQ(out.size(), 26 + 21 + (special ? (c < 0x20 && c != '\b' && c != '\f' && c != '\n' &&
                                                              c != '\r' && c != '\t'
                                                          ? 5U
                                                          : 1U)
                                                    : 0U))
          << c << " at " << at << ": " << out;
    }
  }
}

// Built records are written in declaration order with extras last, whatever order the fields were
// assigned, and unset optionals are left out.
TEST(TypesWrite, BuiltRecordsFollowDeclarationOrder) {
  ChatCompletionRequest req;
  req.model = "local\x01";
  ChatMessage m;
  m.role = MessageRole::Tool;
  OpaquePart opaque;
  opaque.raw.set("type", RawJson(boost::json::value("x")));
  opaque.raw.set("n", RawJson(boost::json::value(0.5)));
  m.content =
      MessageContent{std::vector<ContentPart>{TextPart{"t", {}}, ImagePart{ImageUrl{"u", "high", {}}, {}}, opaque}};
  m.tool_call_id = "c";
  m.extra.set("z", RawJson(boost::json::value(1)));
  req.messages.push_back(m);
  req.stream = true;
  req.stream_options = StreamOptions{false, {}};
  req.tool_choice = ToolChoice{ToolChoiceObject{"function", ToolChoiceFunction{"f", {}}, {}}};
  req.extra.set("a", RawJson(boost::json::array{1, "two", nullptr, true, 2.0, boost::json::object{{"k", -3}}}));
  EXPECT_EQ(to_json(req),
            R"({"model":"local\u0001","messages":[{"role":"tool","content":[{"type":"text","text":"t"},)"
            R"({"type":"image_url","image_url":{"url":"u","detail":"high"}},{"type":"x","n":0.5}],"tool_call_id":"c","z":1}],)"
            R"("stream":true,"stream_options":{"include_usage":false},)"
            R"("tool_choice":{"type":"function","function":{"name":"f"}},"a":[1,"two",null,true,2.0,{"k":-3}]})");
}

// Every change to the copy, from the model to nested raw JSON in parts, extras and tool
// parameters, leaves the original writing back exactly its input.
TEST(TypesCopy, CopiesAreIndependentAllTheWayDown) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","c":{"d":1}}],"x":{"y":[1]}}],)"
      R"("tools":[{"type":"function","function":{"name":"f","parameters":{"p":[1]}}}],"e":{"k":"v"}})";
  const ChatCompletionRequest original = parse_ok(body);
  ChatCompletionRequest copy = original;
  copy.model = "other";
  auto& part = std::get<TextPart>(std::get<std::vector<ContentPart>>(copy.messages[0].content->value)[0]);
  part.text = "changed";
  part.extra.set("c", RawJson(boost::json::object{{"d", 2}}));
  copy.messages[0].extra.set("x", RawJson(boost::json::object{{"y", boost::json::array{1, 2}}}));
  (*copy.tools)[0].function.parameters = RawJson(boost::json::object{{"p", boost::json::array{9}}});
  copy.extra.set("e", RawJson(boost::json::object{{"k", "w"}}));
  copy.messages.push_back(copy.messages[0]);
  EXPECT_EQ(to_json(original), body);
  EXPECT_NE(to_json(copy), body);
}

// ---- text helpers ----------------------------------------------------------

TEST(TypesContent, TextContentJoinsTextParts) {
  struct Case {
    const char* name;
    MessageContent content;
    std::string text;
  };
  // A newline separates consecutive text parts only: images add nothing, so text, image, text
  // gives "a\nb", and two empty texts still give "\n".
  const std::vector<Case> cases = {
      {"Text", MessageContent{std::string("plain")}, "plain"},
      {"Null", MessageContent{nullptr}, ""},
      {"NoParts", MessageContent{std::vector<ContentPart>{}}, ""},
      {"TextImageText",
       MessageContent{std::vector<ContentPart>{TextPart{"a", {}}, ImagePart{ImageUrl{"u", {}, {}}, {}}, TextPart{"b", {}}}},
       "a\nb"},
      {"OnlyImage", MessageContent{std::vector<ContentPart>{ImagePart{ImageUrl{"u", {}, {}}, {}}}}, ""},
      {"EmptyTexts", MessageContent{std::vector<ContentPart>{TextPart{"", {}}, TextPart{"", {}}}}, "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.content.text_content(), c.text) << c.name;
  }
}

TEST(TypesContent, ContainsIsACaseSensitiveByteSubstringTest) {
  const MessageContent text{std::string("please run the tests")};
  const MessageContent parts{std::vector<ContentPart>{TextPart{"first", {}}, ImagePart{ImageUrl{"u", {}, {}}, {}},
                                                      TextPart{"second", {}}}};
  struct Case {
    const MessageContent* content;
    std::string pattern;
    bool found;
  };
  // Matching is over the joined text with case and bytes as they are, so "first\nsecond" spans two
  // parts and an image URL is never matched.
  const std::vector<Case> cases = {
      {&text, "run", true},     {&text, "Run", false},  {&text, "", true},
      {&text, "the ", true},    {&text, "tests ", false}, {&text, "please run the tests!", false},
      {&parts, "first\nsecond", true},  // the joining newline is part of the text
      {&parts, "u", false},             // image URLs are not text
      {&parts, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.content->contains(c.pattern), c.found) << c.pattern;
  }
  // "test " is found inside a longer word followed by a blank
  EXPECT_TRUE(MessageContent{std::string("contest result")}.contains("test "));
  // The empty pattern matches even null content, whose text is empty.
  EXPECT_TRUE(MessageContent{nullptr}.contains(""));
  EXPECT_FALSE(MessageContent{nullptr}.contains("a"));
}

}  // namespace
}  // namespace korvald

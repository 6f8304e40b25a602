/*
 * Checks the request-body rules the chat route depends on: which Content-Type values count as
 * JSON, the fixed status and text of each refusal, and how parse_chat_body turns a body into a
 * chat request or a BodyRejection. Failures are split by kind. Text that is not JSON gets 400 with
 * a line and column. JSON of the wrong shape gets 422 with a path to the offending member. Limits
 * on numbers, string length, repeated members and nesting depth are pinned down by their exact
 * messages and by the values just inside them.
 */
#include "server/inbound/body.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvald {
namespace {

// The media type is compared without regard to case, and a space before the parameter is allowed.
// A "+json" suffix counts only when a subtype precedes the plus. Near misses such as "jsonx",
// "json-seq" and "text/json", and an empty value, are not JSON.
TEST(BodyTest, JsonContentTypes) {
  const struct {
    std::string_view value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/json ; charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; q=1", true},
      {"", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/+json", false},
      {"application", false},
      {"json", false},
      {"application/x-www-form-urlencoded", false},
  };
  // Streaming the value makes a failing case name itself in the output.
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << "content-type: " << c.value;
}

// Each refusal pairs a status with the exact text a client sees. buffer_failure appends its
// argument after the same "Failed to buffer the request body: " prefix that the 413 uses.
TEST(BodyTest, RefusalTexts) {
  EXPECT_EQ(unsupported_media_type(),
            (BodyRejection{415, "Expected request with `Content-Type: application/json`"}));
  EXPECT_EQ(length_limit_exceeded(), (BodyRejection{413, "Failed to buffer the request body: length limit exceeded"}));
  EXPECT_EQ(buffer_failure("partial message"), (BodyRejection{400, "Failed to buffer the request body: partial message"}));
}

TEST(BodyTest, ReadsAChatRequest) {
  // The unknown top-level member "x" is ignored rather than refused.
  auto request = parse_chat_body(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"x":1})");
  ASSERT_TRUE(request) << request.error().text;
  EXPECT_EQ(request.value().model, "m");
  ASSERT_EQ(request.value().messages.size(), 1U);
  EXPECT_EQ(request.value().messages[0].text_content(), "hi");
}

// The column is the last byte read before parsing stopped, and it is 0 for an empty body. In
// {"model":"m",} the closing brace is the 14th byte, so the text reports column 14. A lone 0xff
// byte inside a string is a parse error here, not a shape error.
TEST(BodyTest, TextThatIsNotJsonIsRefusedWithLineAndColumn) {
  const struct {
    std::string_view body;
    std::string_view location;
  } cases[] = {
      {"", "line 1 column 0"},
      {"{", "line 1 column 1"},
      {R"({"model":"m",})", "line 1 column 14"},
      {R"({"model":"m","messages":[]} x)", "line 1 column 29"},
      {"{\n  \"model\": tru\n}", "line 2 column 12"},
      {"{\"model\":\"\xff\"}", "line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto request = parse_chat_body(c.body);
    ASSERT_FALSE(request) << c.body;
    EXPECT_EQ(request.error().status, 400U) << c.body;
    EXPECT_TRUE(request.error().text.starts_with("Failed to parse the request body as JSON: ")) << request.error().text;
    EXPECT_TRUE(request.error().text.ends_with(c.location)) << c.body << " -> " << request.error().text;
  }
}

// The path names members and array indices. A message without a role fails at "messages[0]: ", and
// an unknown role in the second message fails at "messages[1].role: ". A top-level array has no
// path, so its text starts with "invalid type".
TEST(BodyTest, JsonOfTheWrongShapeIsRefusedWithThePath) {
  const struct {
    std::string_view body;
    std::string_view after_prefix;  // the start of the text after the fixed prefix
  } cases[] = {
      {R"({"model":"m","messages":[{"content":"hi"}]})", "messages[0]: "},
      {R"({"model":"m","messages":[{"role":"user"},{"role":"robot","content":"x"}]})", "messages[1].role: "},
      {R"({"model":1,"messages":[]})", "model: "},
      {R"({"model":"m","messages":[],"max_tokens":-1})", "max_tokens: "},
      {R"([1,2])", "invalid type"},
  };
  constexpr std::string_view prefix = "Failed to deserialize the JSON body into the target type: ";
  for (const auto& c : cases) {
    auto request = parse_chat_body(c.body);
    ASSERT_FALSE(request) << c.body;
    EXPECT_EQ(request.error().status, 422U) << c.body;
    ASSERT_TRUE(request.error().text.starts_with(prefix)) << request.error().text;
    // The ASSERT above guarantees the prefix is present, so cutting prefix.size() bytes leaves
    // exactly the text after it.
    EXPECT_TRUE(request.error().text.substr(prefix.size()).starts_with(c.after_prefix))
        << c.body << " -> " << request.error().text;
  }
  // A missing member at the top level has no path in front of the message.
  auto missing = parse_chat_body(R"({"messages":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 422U);
  EXPECT_NE(missing.error().text.find("missing field `model`"), std::string::npos) << missing.error().text;
}

// A number too large for a double is refused as text (400). One that fits a double but not an f32
// is refused as shape (422) with its path. The column again marks the last byte read: in the first
// case 1e400 spans columns 42 to 46, and 1e39 spans 42 to 45. A 257-byte model ends its closing
// quote at 10 + 257 + 1 = 268. The duplicate "model" key ends at column 20.
TEST(BodyTest, NumbersNamesAndRepeatsAreRefusedWithTheirStatusAndWholeText) {
  const std::string json = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const struct {
    std::string body;
    unsigned status;
    std::string text;
  } cases[] = {
      // no double holds it: the text itself is at fault
      {R"({"model":"m","messages":[],"temperature":1e400})", 400,
       json + "number out of range at line 1 column 46"},
      {R"({"model":"m","messages":[],"seed":-1e400})", 400, json + "number out of range at line 1 column 40"},
      // a double but no f32
      {R"({"model":"m","messages":[],"temperature":1e39})", 422,
       shape + "temperature: invalid value: floating point `1e39`, expected f32 at line 1 column 45"},
      {R"({"model":"m","messages":[],"top_p":-3.5e38})", 422,
       shape + "top_p: invalid value: floating point `-3.5e38`, expected f32 at line 1 column 42"},
      {R"({"model":")" + std::string(257, 'x') + R"(","messages":[]})", 422,
       shape + "model: invalid length 257, expected a string of at most 256 bytes at line 1 column 268"},
      {R"({"model":"m","model":"n","messages":[]})", 422, shape + "duplicate field `model` at line 1 column 20"},
      {R"({"model":"m","messages":[{"role":"user","content":"a","content":"b"}]})", 422,
       shape + "messages[0].content: duplicate field `content` at line 1 column 63"},
  };
  for (const auto& c : cases) {
    auto request = parse_chat_body(c.body);
    ASSERT_FALSE(request) << c.body;
    EXPECT_EQ(request.error().status, c.status) << c.body;
    EXPECT_EQ(request.error().text, c.text) << c.body;
  }
  // What the refusals stop short of is accepted.
  for (const std::string& body : {R"({"model":")" + std::string(256, 'x') + R"(","messages":[]})",
                                  std::string(R"({"model":"m","messages":[],"temperature":3.4028235e38})"),
                                  std::string(R"({"model":"m","messages":[],"seed":18446744073709551616})")}) {
    auto request = parse_chat_body(body);
    // The streamed message is built only when the check fails, so error() is read only for a
    // refused body.
    EXPECT_TRUE(request) << body << " -> " << request.error().text;
  }
}

TEST(BodyTest, DeeplyNestedSchemasAreAccepted) {
  // Tool parameter schemas nest deeper than a 32-level default would allow.
  const auto with_schema = [](std::size_t depth) {
    // Builds depth opening brackets followed by depth closing ones as the parameters value, so
    // with_schema(100) nests 100 arrays.
    return R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}}]}";
  };
  EXPECT_TRUE(parse_chat_body(with_schema(100)));
  // At 1000 levels the body is refused as unparsable text with 400, not as a shape error.
  auto refused = parse_chat_body(with_schema(1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400U);
}

}  // namespace
}  // namespace korvald

#include "server/inbound/body.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvald {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << "content-type: " << c.value;
}

TEST(BodyTest, RefusalTexts) {
  EXPECT_EQ(unsupported_media_type(),
            (BodyRejection{415, "Expected request with `Content-Type: application/json`"}));
  EXPECT_EQ(length_limit_exceeded(), (BodyRejection{413, "Failed to buffer the request body: length limit exceeded"}));
  EXPECT_EQ(buffer_failure("partial message"), (BodyRejection{400, "Failed to buffer the request body: partial message"}));
}

TEST(BodyTest, ReadsAChatRequest) {
  auto request = parse_chat_body(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"x":1})");
  ASSERT_TRUE(request) << request.error().text;
  EXPECT_EQ(request.value().model, "m");
  ASSERT_EQ(request.value().messages.size(), 1U);
  EXPECT_EQ(request.value().messages[0].text_content(), "hi");
}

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
    EXPECT_TRUE(request.error().text.substr(prefix.size()).starts_with(c.after_prefix))
        << c.body << " -> " << request.error().text;
  }
  // A missing member at the top level has no path in front of the message.
  auto missing = parse_chat_body(R"({"messages":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 422U);
  EXPECT_NE(missing.error().text.find("missing field `model`"), std::string::npos) << missing.error().text;
}

TEST(BodyTest, DeeplyNestedSchemasAreAccepted) {
  // Tool parameter schemas nest deeper than a 32-level default would allow.
  const auto with_schema = [](std::size_t depth) {
    return R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}}]}";
  };
  EXPECT_TRUE(parse_chat_body(with_schema(100)));
  auto refused = parse_chat_body(with_schema(1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400U);
}

}  // namespace
}  // namespace korvald

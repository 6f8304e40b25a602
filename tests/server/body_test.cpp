/*
 * Tests the request-body helpers: the Content-Type check, the fixed refusal statuses and texts,
 * and JSON parsing with its error locations and nesting limit. parse_json_body returns either a
 * value or a BodyRejection holding an HTTP status and a message text.
 */
#include "server/body.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvald {
namespace {

TEST(BodyTest, JsonContentTypes) {
  // A JSON type is application/json or application/<name>+json with a non-empty name, matched
  // case-insensitively. Parameters after ';' are ignored, and whitespace is allowed before it. Any
  // other top-level type, or a longer subtype, is not JSON.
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
  // The refusals pair 415, 413 and 400 with fixed texts; buffer_failure appends its detail after
  // the shared prefix.
  EXPECT_EQ(unsupported_media_type(),
            (BodyRejection{415, "Expected request with `Content-Type: application/json`"}));
  EXPECT_EQ(length_limit_exceeded(), (BodyRejection{413, "Failed to buffer the request body: length limit exceeded"}));
  EXPECT_EQ(buffer_failure("partial message"), (BodyRejection{400, "Failed to buffer the request body: partial message"}));
}

TEST(BodyTest, ParsesValidJson) {
  auto value = parse_json_body(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(value.value().at("model"), boost::json::value("m"));
}

TEST(BodyTest, InvalidJsonNamesLineAndColumn) {
  const struct {
    std::string_view body;
    std::string_view location;
  } cases[] = {
      {"", "line 1 column 1"},
      {"{", "line 1 column 2"},
      {R"({"a":1,})", "line 1 column 8"},
      {"[1,2] x", "line 1 column 7"},
      {"{\n  \"a\": tru\n}", "line 2 column 8"},
      {"{\"a\":\"\xff\"}", "line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto value = parse_json_body(c.body);
    ASSERT_FALSE(value) << c.body;
    EXPECT_EQ(value.error().status, 400U);
    EXPECT_TRUE(value.error().text.starts_with("Failed to parse the request body as JSON: ")) << value.error().text;
    EXPECT_TRUE(value.error().text.ends_with(c.location)) << c.body << " -> " << value.error().text;
  }
}

TEST(BodyTest, DeeplyNestedSchemasAreAccepted) {
  // Tool parameter schemas nest deeper than a 32-level default would allow.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  // 100 levels must parse and 1000 must be refused with 400, so the depth limit lies between the
  // two.
  EXPECT_TRUE(parse_json_body(nested));
  const std::string too_deep = std::string(1000, '[') + std::string(1000, ']');
  auto refused = parse_json_body(too_deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400U);
}

}  // namespace
}  // namespace korvald

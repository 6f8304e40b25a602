/*
 * Checks how each Error kind maps to an HTTP status, a code string, display text and debug text,
 * and the JSON body that into_response builds from the code and display. A table of factory cases
 * drives one parameterised test over every kind. Separate tests cover JSON escaping, non-ASCII
 * text, debug quoting, the OS error kind names in Io debug text, and which variants carry a cause.
 * They also cover error_chain, which joins the display text and each successive cause with " → ".
 */
#include "error.hpp"

#include <cerrno>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace korvald {
namespace {

using Kind = Error::Kind;

// make is a factory, so each test builds its own fresh Error. The other fields hold the status,
// code, display and debug text expected from it.
struct VariantCase {
  std::string label;
  std::function<Error()> make;
  unsigned status;
  std::string code;
  std::string display;
  std::string debug;
};

// Keeps test listings readable: gtest would dump the case's raw bytes.
void PrintTo(const VariantCase& c, std::ostream* out) { *out << c.label; }

// The statuses are 400 for Json and InvalidRequest, 422 for Image, 502 for Http, Llm and Upstream,
// 504 for Timeout, and 500 for the rest. Config display nests two prefixes. Io built from an OS
// error code appends "(os error N)" to its display, and its debug text lists the code, kind and
// message.
std::vector<VariantCase> variant_cases() {
  return {
      {"Config", [] { return Error::config(ConfigError::validation("server.bind must not be empty")); }, 500,
       "CONFIG_ERROR", "Configuration error: Invalid configuration: server.bind must not be empty",
       R"(Config(Validation("server.bind must not be empty")))"},
      {"ConfigFileRead",
       [] { return Error::config(ConfigError::file_read(std::error_code(EACCES, std::system_category()))); }, 500,
       "CONFIG_ERROR", "Configuration error: Failed to read configuration file: Permission denied",
       R"(Config(FileRead(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })))"},
      {"Http", [] { return Error::http("connection refused"); }, 502, "HTTP_ERROR",
       "HTTP request error: connection refused", R"(Http("connection refused"))"},
      {"Json", [] { return Error::json("expected value at line 1"); }, 400, "JSON_ERROR",
       "JSON error: expected value at line 1", R"(Json("expected value at line 1"))"},
      {"Llm", [] { return Error::text(Kind::Llm, "model crashed"); }, 502, "LLM_ERROR",
       "LLM inference error: model crashed", R"(Llm("model crashed"))"},
      {"Intent", [] { return Error::text(Kind::Intent, "no rules"); }, 500, "INTENT_ERROR",
       "Intent classification error: no rules", R"(Intent("no rules"))"},
      {"Image", [] { return Error::text(Kind::Image, "bad png"); }, 422, "IMAGE_ERROR",
       "Image processing error: bad png", R"(Image("bad png"))"},
      {"IoOs", [] { return Error::io(std::error_code(EADDRINUSE, std::system_category())); }, 500, "IO_ERROR",
       "IO error: Address already in use (os error 98)",
       R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))"},
      {"IoOther", [] { return Error::io_other("Server error: accept failed"); }, 500, "IO_ERROR",
       "IO error: Server error: accept failed", R"(Io(Custom { kind: Other, error: "Server error: accept failed" }))"},
      {"Timeout", [] { return Error::text(Kind::Timeout, "after 120s"); }, 504, "TIMEOUT_ERROR",
       "Timeout error: after 120s", R"(Timeout("after 120s"))"},
      {"InvalidRequest", [] { return Error::text(Kind::InvalidRequest, "no messages"); }, 400, "INVALID_REQUEST",
       "Invalid request: no messages", R"(InvalidRequest("no messages"))"},
      {"Upstream", [] { return Error::upstream("Failed to call upstream: timed out"); }, 502, "UPSTREAM_ERROR",
       "Upstream error: Failed to call upstream: timed out", R"(Upstream("Failed to call upstream: timed out"))"},
      {"Routing", [] { return Error::text(Kind::Routing, "no route"); }, 500, "ROUTING_ERROR",
       "Routing error: no route", R"(Routing("no route"))"},
      {"ToolExecution", [] { return Error::text(Kind::ToolExecution, "denied"); }, 500, "TOOL_EXECUTION_ERROR",
       "Tool execution error: denied", R"(ToolExecution("denied"))"},
  };
}

class ErrorVariantTest : public ::testing::TestWithParam<VariantCase> {};

// Checks the accessors and the response built from the same Error, so status and code must agree
// between the two paths.
TEST_P(ErrorVariantTest, StatusCodeDisplayDebugAndBody) {
  const VariantCase& c = GetParam();
  const Error e = c.make();
  EXPECT_EQ(e.status(), c.status);
  EXPECT_EQ(e.code(), c.code);
  EXPECT_EQ(e.display(), c.display);
  EXPECT_EQ(e.debug(), c.debug);

  const ErrorResponse r = e.into_response();
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.content_type, "application/json");
  // The expected body splices the display text in unescaped, which holds only because no table
  // message contains a character that JSON must escape.
  EXPECT_EQ(r.body, R"({"error":{"code":")" + c.code + R"(","message":")" + c.display + R"("}})");
}

// Labels become gtest test names, so they must stay unique and contain only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(AllVariants, ErrorVariantTest, ::testing::ValuesIn(variant_cases()),
                         [](const auto& param_info) { return param_info.param.label; });

TEST(ErrorResponseTest, EscapesQuotesNewlinesAndControlCharactersInMessage) {
  const std::string payload = "bad \"model\"\nline two\t\\ end\x01";
  const ErrorResponse r = Error::text(Kind::InvalidRequest, payload).into_response();
  EXPECT_EQ(r.status, 400U);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: bad \"model\"\nline two\t\\ end\u0001"}})");
  // And it reads back to the exact display text.
  const auto parsed = boost::json::parse(r.body).as_object();
  // Parsing the body back proves that the escaping round-trips to the exact display text.
  EXPECT_EQ(parsed.at("error").at("message").as_string(), "Invalid request: " + payload);
  // The error object holds exactly the two keys code and message.
  EXPECT_EQ(parsed.at("error").as_object().size(), 2U);
}

TEST(ErrorResponseTest, KeepsNonAsciiTextIntact) {
  const ErrorResponse r = Error::upstream("Antwort ungültig → 🙂").into_response();
  EXPECT_EQ(r.body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Antwort ungültig → 🙂"}})");
}

TEST(ErrorDebugTest, QuotesAndEscapesTextPayloads) {
  // Debug output quotes text payloads and escapes the quote and newline inside them.
  EXPECT_EQ(Error::upstream("say \"hi\"\n").debug(), R"(Upstream("say \"hi\"\n"))");
}

TEST(ErrorNestingTest, InvalidBindAddressNestsThreeTexts) {
  // The message here is free text. Display stacks the Error prefix, the ConfigError prefix and the
  // message.
  const Error e = Error::config(ConfigError::validation("Invalid bind address: localhost:8080"));
  EXPECT_EQ(e.display(), "Configuration error: Invalid configuration: Invalid bind address: localhost:8080");
  EXPECT_EQ(e.debug(), R"(Config(Validation("Invalid bind address: localhost:8080")))");
  EXPECT_EQ(e.status(), 500U);
}

TEST(ErrorIoTest, NamesCommonOsErrorKinds) {
  struct Case {
    int value;
    std::string kind;
  };
  // EOWNERDEAD has no named kind in this mapping and falls back to Uncategorized.
  for (const Case& c : std::vector<Case>{{EACCES, "PermissionDenied"},
                                         {ECONNREFUSED, "ConnectionRefused"},
                                         {EADDRNOTAVAIL, "AddrNotAvailable"},
                                         {ENOENT, "NotFound"},
                                         {EOWNERDEAD, "Uncategorized"}}) {
    const std::string debug = Error::io(std::error_code(c.value, std::system_category())).debug();
    // Only the "code: N, kind: K," fragment is checked, so the OS message text that follows it can
    // vary.
    EXPECT_NE(debug.find("code: " + std::to_string(c.value) + ", kind: " + c.kind + ","), std::string::npos) << debug;
  }
}

TEST(ErrorIoTest, NonOsCategoryIsReportedAsOther) {
  // broken_promise belongs to the future category, not the system category, so Io reports it in
  // the Custom form with kind Other.
  const Error e = Error::io(std::make_error_code(std::future_errc::broken_promise));
  // Calling rfind with position 0 tests for a prefix, because it returns 0 only when the debug
  // text starts with the given string.
  EXPECT_EQ(e.debug().rfind("Io(Custom { kind: Other, error: \"", 0), 0U) << e.debug();
  EXPECT_EQ(e.status(), 500U);
}

// A Config cause is the ConfigError's own display text, including its prefix. Http, Json and
// io_other causes are their raw messages. Every kind built with text has no cause.
TEST(ErrorCauseTest, OnlyWrappingVariantsHaveACause) {
  EXPECT_EQ(Error::config(ConfigError::validation("x")).cause(), "Invalid configuration: x");
  EXPECT_EQ(Error::http("refused").cause(), "refused");
  EXPECT_EQ(Error::json("eof").cause(), "eof");
  EXPECT_EQ(Error::io_other("Server error: boom").cause(), "Server error: boom");
  for (const Kind kind : {Kind::Llm, Kind::Intent, Kind::Image, Kind::Timeout, Kind::InvalidRequest, Kind::Upstream,
                          Kind::Routing, Kind::ToolExecution}) {
    EXPECT_FALSE(Error::text(kind, "t").cause().has_value()) << Error::text(kind, "t").debug();
  }
}

TEST(ErrorChainTest, JoinsTextAndEachCause) {
  struct Case {
    Error error;
    std::string chain;
  };
  const std::vector<Case> cases{
      {Error::upstream("Failed to call upstream: refused"), "Upstream error: Failed to call upstream: refused"},
      {Error::http("operation timed out"), "HTTP request error: operation timed out → operation timed out"},
      {Error::config(ConfigError::validation("bad")), "Configuration error: Invalid configuration: bad → "
                                                      "Invalid configuration: bad"},
      {Error::config(ConfigError::parse("line 3: mapping expected")),
       "Configuration error: Failed to parse configuration: line 3: mapping expected → Failed to parse "
       "configuration: line 3: mapping expected → line 3: mapping expected"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_chain(c.error), c.chain);
}

}  // namespace
}  // namespace korvald

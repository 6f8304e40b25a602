// The chat endpoint end to end: the real binary between the test client and
// mock back ends standing in for the local LLM server and the upstreams.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/korvald_process.hpp"
#include "support/mock_backend.hpp"
#include "support/stats_reader.hpp"

namespace korvald {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::HeaderList;
using test::HttpClient;
using test::HttpResponse;
using test::KorvaldProcess;
using test::counter;
using test::MockBackend;
using test::stats_of;
using test::MockResponse;
using test::RecordedRequest;

// Posted to by every request here; the first test also expects it as the target a back end sees on
// each route except the upstream whose base URL ends in a slash.
const std::string kChatPath = "/v1/chat/completions";

// Serializes through Boost.JSON, so the result carries its surrounding quotes and any quote or
// newline inside comes back escaped, e.g. quote("hi") yields "hi" with its quotes; bodies built
// from it stay valid JSON whatever the content.
std::string quote(std::string_view text) { return json::serialize(json::string(text)); }

// Role comes before content, e.g. message("user", "hi") yields {"role":"user","content":"hi"};
// forwarded bodies are compared with bodies built by these same helpers, so a layout change here
// moves both sides alike.
std::string message(std::string_view role, std::string_view content) {
  return R"({"role":)" + quote(role) + R"(,"content":)" + quote(content) + "}";
}
// Shorthands for the three roles the tests use; each returns one message object ready for
// chat_body.
std::string sys(std::string_view content) { return message("system", content); }
std::string usr(std::string_view content) { return message("user", content); }
std::string asst(std::string_view content) { return message("assistant", content); }

// Members in the order the records write them, so that a body forwarded
// unchanged arrives byte for byte as sent.
std::string chat_body(std::string_view model, std::initializer_list<std::string> messages) {
  // Joins the message objects with commas and no trailing comma; an empty list yields
  // "messages":[].
  std::string list;
  for (const std::string& m : messages) {
    if (!list.empty()) list += ",";
    list += m;
  }
  // The fixed temperature, stream and nested x_custom members ride along with every body, so a
  // route that forwards unchanged must also keep members it has no use for; stream is false, which
  // the log lines later read as stream=false.
  return R"({"model":)" + quote(model) + R"(,"messages":[)" + list +
         R"(],"temperature":0.5,"stream":false,"x_custom":{"keep":[1,"two"]}})";
}

// "run the tests" is a SHELL question (confidence 0.8): fast local by default.
const std::string kShell = "run the tests";
// "it crashed" is DEBUG: remote.
const std::string kDebug = "it crashed";

// Four messages of which the local budget (max_context 1000: 1500 bytes)
// keeps the system message and the last question.
std::string long_shell_body(std::string_view model) {
  // Dropping the 1000-byte user message and the assistant reply after it leaves 2 of the 4
  // messages, which the log test reads as "messages 2/4"; the fallback tests expect this exact
  // body, untrimmed, at the upstream.
  return chat_body(model, {sys("be brief"), usr(std::string(1000, 'x')), asst("ok"), usr(kShell)});
}

// Requests a mock received from now on.
class Seen {
 public:
  // Remembers how many requests the mock had recorded at construction, so it must be built before
  // the request under test is sent.
  explicit Seen(const MockBackend& mock) : mock_(mock), from_(mock.requests().size()) {}
  // Copies the whole recorded list and returns the part past the mark, e.g. a mark of 5 with 6
  // recorded gives one request; a later call also includes anything recorded since.
  std::vector<RecordedRequest> since() const {
    const auto all = mock_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(from_), all.end()};
  }

 private:
  // Held by reference: the mock must outlive this object, which the suite's static mocks do for
  // the length of each test.
  const MockBackend& mock_;
  std::size_t from_;
};

// Puts Content-Type first and keeps the caller's headers after it in their order, so every
// helper-built request is sent as JSON.
HeaderList with_json(HeaderList headers) {
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  return headers;
}

// Builds a new client for each call; the 10-second default bounds the wait, and the response is
// returned whatever its status.
HttpResponse post_chat(unsigned short port, const std::string& body, const HeaderList& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpClient client(port, timeout);
  return client.request(http::verb::post, kChatPath, with_json(headers), body);
}

// Every value of a response header, in order, with the name as sent.
std::vector<std::pair<std::string, std::string>> headers_named_like(const HttpResponse& res, std::string_view prefix) {
  // Only the field name is lowercased, so the prefix must be given in lowercase; matching is by
  // prefix, so "x-ratelimit" also takes a bare x-ratelimit field. Duplicates are all kept in
  // response order, e.g. two x-ratelimit-reset fields give two pairs.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : res) {
    std::string lowered(field.name_string());
    // Goes through unsigned char because std::tolower on a negative char value is undefined.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered.starts_with(prefix)) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

// Checks the server's own 502 error shape: JSON content type, code UPSTREAM_ERROR, and a message
// that begins with "Upstream error: " followed by the given prefix; context labels each failure so
// table-driven callers can tell cases apart.
void expect_upstream_error(const HttpResponse& res, std::string_view text_prefix, const std::string& context) {
  EXPECT_EQ(res.result_int(), 502U) << context;
  EXPECT_EQ(res[http::field::content_type], "application/json") << context;
  const json::value doc = json::parse(res.body());
  EXPECT_EQ(doc.at("error").at("code"), json::value("UPSTREAM_ERROR")) << context;
  const std::string message(doc.at("error").at("message").as_string());
  EXPECT_TRUE(message.starts_with(std::string("Upstream error: ") + std::string(text_prefix)))
      << context << ": " << message;
  // 16 is the length of "Upstream error: ", so the message must run past the prefix: with "Failed
  // to call upstream: " (25 characters) it needs more than 41, i.e. the underlying error text must
  // follow.
  EXPECT_GT(message.size(), 16 + text_prefix.size()) << context << ": the client's own text is missing";
}

// The log line holding `text`, written after byte `from`; empty when none.
std::string log_line(KorvaldProcess& server, const std::string& text, std::size_t from) {
  // The wait's result is not checked; if the text never shows, the find below fails and the empty
  // string makes the caller's level check fail.
  server.wait_for_log(text, from);
  const std::string& out = server.logs();
  const auto at = out.find(text, from);
  if (at == std::string::npos) return {};
  // rfind from the match walks back to the newline before it, which may lie before from; the line
  // starts one byte after it, or at 0 when the match is on the first line.
  const auto begin = out.rfind('\n', at);
  const auto end = out.find('\n', at);
  // With no newline before, begin is npos and end - begin - 1 wraps back to end, e.g. a first line
  // ending at byte 40 gives substr(0, 40); with no newline after, npos takes the rest of the logs.
  return out.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// Looks for the level with one space on each side, e.g. " INFO ", so "WARN" does not match inside
// "WARNING"; an empty line yields false.
bool has_level(const std::string& line, std::string_view level) {
  return line.find(std::string(" ") + std::string(level) + " ") != std::string::npos;
}

// --- All back ends up -----------------------------------------------------------

class ChatTest : public ::testing::Test {
 protected:
  // Names the three mocks: Local stands for the local LLM, Upstream for the default upstream_url,
  // and Alpha for the mock behind both named upstreams.
  enum class Backend { Local, Upstream, Alpha };

  // Builds the mocks first, since the config written by the lambda reads their URLs, then starts
  // one server that every test in the suite shares; queued answers, recorded requests, logs and
  // statistics carry over between tests, which is why each test marks a starting point with Seen,
  // a log offset or a before snapshot.
  static void SetUpTestSuite() {
    local_ = std::make_unique<MockBackend>();
    upstream_ = std::make_unique<MockBackend>();
    alpha_ = std::make_unique<MockBackend>();
    // The config gives the local LLM a max_context of 1000, two named upstreams on the same alpha
    // mock (one with its own key and user agent serving alpha-model, one whose URL ends in a slash
    // serving slash-model), and a profile named team keyed by team-key; the tests send other
    // models to upstream_url.
    server_ = std::make_unique<KorvaldProcess>([](const std::string& bind) {
      return "server:\n"
             "  bind: \"" + bind + "\"\n"
             "  upstream_url: \"" + upstream_->url("/v1") + "\"\n"
             "llm:\n"
             "  model: \"local-model\"\n"
             "  endpoint: \"" + local_->url("/v1/chat/completions") + "\"\n"
             "  max_context: 1000\n"
             "upstreams:\n"
             "  - name: \"alpha\"\n"
             "    url: \"" + alpha_->url("/v1") + "\"\n"
             "    api_key: \"sk-alpha\"\n"
             "    user_agent: \"alpha-agent/2\"\n"
             "    models: [\"alpha-model\"]\n"
             "  - name: \"slash\"\n"
             "    url: \"" + alpha_->url("/v1/") + "\"\n"
             "    models: [\"slash-model\"]\n"
             "api_key_profiles:\n"
             "  - name: \"team\"\n"
             "    key: \"team-key\"\n"
             "    chain: []\n";
    });
  }
  static void TearDownTestSuite() {
    // The server is reset before the mocks, so its process is gone before the back ends it points
    // at are.
    server_.reset();
    local_.reset();
    upstream_.reset();
    alpha_.reset();
  }

  // The switch covers every enumerator; the trailing return is only reached for a value outside
  // them and gives the default upstream.
  static MockBackend& mock(Backend b) {
    switch (b) {
      case Backend::Local: return *local_;
      case Backend::Upstream: return *upstream_;
      case Backend::Alpha: return *alpha_;
    }
    return *upstream_;
  }

  static unsigned short port() { return server_->port(); }

  // Static so that one set of mocks and one server serve the whole suite; they stay empty until
  // SetUpTestSuite runs.
  static std::unique_ptr<MockBackend> local_;
  static std::unique_ptr<MockBackend> upstream_;
  static std::unique_ptr<MockBackend> alpha_;
  static std::unique_ptr<KorvaldProcess> server_;
};

std::unique_ptr<MockBackend> ChatTest::local_;
std::unique_ptr<MockBackend> ChatTest::upstream_;
std::unique_ptr<MockBackend> ChatTest::alpha_;
std::unique_ptr<KorvaldProcess> ChatTest::server_;

// Each case sends one request and checks which single back end received it, with the target, the
// forwarded body and the credential headers. Explicit local means the model is llm.model; fast
// local means a SHELL question under another model, whose body is trimmed and renamed to the local
// model; the rest go to an upstream. In these cases credentials never reach the local LLM, and a
// named upstream's key and user agent replace the client's.
TEST_F(ChatTest, EachRouteReachesItsBackEndWithTheRightBodyAndHeaders) {
  const std::string long_local = chat_body("local-model", {usr(std::string(5000, 'y')), asst("ok"), usr(kShell)});
  const struct {
    std::string name;
    HeaderList headers;
    std::string body;
    Backend backend;
    std::string path;
    std::string forwarded;
    std::optional<std::string> authorization;
    std::optional<std::string> user_agent;
  } cases[] = {
      {"explicit local: unchanged, no credentials",
       {{"Authorization", "Bearer team-key"}, {"User-Agent", "client/1"}, {"X-Request-Id", "cid"}},
       chat_body("local-model", {usr(kDebug)}), Backend::Local, kChatPath, chat_body("local-model", {usr(kDebug)}),
       std::nullopt, std::nullopt},
      {"explicit local: never cut", {}, long_local, Backend::Local, kChatPath, long_local, std::nullopt, std::nullopt},
      {"fast local: cut to the budget, local model", {{"Authorization", "Bearer team-key"}}, long_shell_body("gpt-fast"),
       Backend::Local, kChatPath, chat_body("local-model", {sys("be brief"), usr(kShell)}), std::nullopt, std::nullopt},
      {"fast local: model differing only in case", {}, chat_body("LOCAL-MODEL", {usr(kShell)}), Backend::Local,
       kChatPath, chat_body("local-model", {usr(kShell)}), std::nullopt, std::nullopt},
      {"remote: client header passed through",
       {{"Authorization", "Bearer team-key"}, {"User-Agent", "client/1"}, {"X-Request-Id", "cid"}},
       chat_body("gpt-remote", {usr(kDebug)}), Backend::Upstream, kChatPath, chat_body("gpt-remote", {usr(kDebug)}),
       "Bearer team-key", std::nullopt},
      {"remote: bare key passed through verbatim", {{"Authorization", "client-key"}},
       chat_body("gpt-remote", {usr(kDebug)}), Backend::Upstream, kChatPath, chat_body("gpt-remote", {usr(kDebug)}),
       "client-key", std::nullopt},
      {"remote: non-ASCII value is neither used nor forwarded", {{"Authorization", "Bearer t\xC3\xA9st"}},
       chat_body("gpt-remote", {usr(kDebug)}), Backend::Upstream, kChatPath, chat_body("gpt-remote", {usr(kDebug)}),
       std::nullopt, std::nullopt},
      {"remote: upstream key replaces the client's, upstream user agent", {{"Authorization", "Bearer client-key"}},
       chat_body("alpha-model", {usr(kDebug)}), Backend::Alpha, kChatPath, chat_body("alpha-model", {usr(kDebug)}),
       "Bearer sk-alpha", "alpha-agent/2"},
      {"fast local: a model an upstream serves still goes local", {}, chat_body("alpha-model", {usr(kShell)}),
       Backend::Local, kChatPath, chat_body("local-model", {usr(kShell)}), std::nullopt, std::nullopt},
      {"remote: base URL ending in a slash", {}, chat_body("slash-model", {usr(kDebug)}), Backend::Alpha,
       "/v1//chat/completions", chat_body("slash-model", {usr(kDebug)}), std::nullopt, std::nullopt},
      {"bypass: straight to the upstream even for the local model", {{"X-Korvald-Bypass", "TRUE"}},
       chat_body("local-model", {usr(kShell)}), Backend::Upstream, kChatPath, chat_body("local-model", {usr(kShell)}),
       std::nullopt, std::nullopt},
      {"bypass: client header passed through", {{"X-Korvald-Bypass", "true"}, {"Authorization", "Bearer team-key"}},
       chat_body("gpt-remote", {usr(kShell)}), Backend::Upstream, kChatPath, chat_body("gpt-remote", {usr(kShell)}),
       "Bearer team-key", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each answer embeds the case name, so a response left queued by an earlier case would show up
    // as a body mismatch.
    const std::string answer = R"({"id":)" + quote(c.name) + "}";
    mock(c.backend).enqueue(MockResponse::json(200, answer));
    // Marks are taken after the answer is queued but before posting, so since() holds only this
    // request.
    const Seen local(*local_), upstream(*upstream_), alpha(*alpha_);

    const HttpResponse res = post_chat(port(), c.body, c.headers);
    EXPECT_EQ(res.result_int(), 200U);
    EXPECT_EQ(res.body(), answer);
    EXPECT_EQ(res[http::field::content_type], "application/json");

    // Picks the slice of the back end the case expects; the other two must stay empty.
    const std::vector<RecordedRequest> got = c.backend == Backend::Local      ? local.since()
                                             : c.backend == Backend::Upstream ? upstream.since()
                                                                              : alpha.since();
    // One request in total across all three mocks rules out a fallback or a second attempt
    // alongside the expected one.
    EXPECT_EQ(local.since().size() + upstream.since().size() + alpha.since().size(), 1U);
    ASSERT_EQ(got.size(), 1U);
    const RecordedRequest& r = got[0];
    EXPECT_EQ(r.method, "POST");
    // The slash case shows the path is appended to the base URL as it stands, leaving the double
    // slash.
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.body, c.forwarded);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // nullopt means the header must be absent, e.g. a non-ASCII Authorization value is dropped
    // rather than forwarded.
    EXPECT_EQ(r.header("authorization"), c.authorization);
    EXPECT_EQ(r.header("user-agent"), c.user_agent);
    // The client's request id and the bypass switch stop at the server and reach no back end in
    // any of these cases.
    EXPECT_EQ(r.header("x-request-id"), std::nullopt);
    EXPECT_EQ(r.header("x-korvald-bypass"), std::nullopt);
  }
}

// Every case asks a SHELL question under the local model, which otherwise goes local, so the
// header alone decides the route: only the word true in any letter case bypasses to the default
// upstream.
TEST_F(ChatTest, OnlyExactlyTrueInAnyCaseBypasses) {
  const struct {
    std::string value;
    bool bypass;
  } cases[] = {
      {"TRUE", true}, {"true", true}, {"tRuE", true}, {"yes", false}, {"1", false}, {"truee", false}, {"tru e", false},
      // Blanks around a field value are not part of it in HTTP/1.1: the
      // server reads "true".
      {"true ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("x-korvald-bypass: [" + c.value + "]");
    const Seen local(*local_), upstream(*upstream_);
    // Log offset before the request; later searches start here so an identical line from an
    // earlier case cannot match.
    const std::size_t mark = server_->logs().size();
    const HttpResponse res =
        post_chat(port(), chat_body("local-model", {usr(kShell)}), {{"X-Korvald-Bypass", c.value}});
    EXPECT_EQ(res.result_int(), 200U);
    EXPECT_EQ(upstream.since().size(), c.bypass ? 1U : 0U);
    EXPECT_EQ(local.since().size(), c.bypass ? 0U : 1U);
    // The request log line reports the decision taken, so it must say bypass=true exactly when the
    // upstream was asked.
    const std::string expected_line = std::string("Chat completion request: model=local-model, messages=1, stream=false, bypass=") +
                                      (c.bypass ? "true" : "false");
    EXPECT_TRUE(has_level(log_line(*server_, expected_line, mark), "INFO")) << server_->logs().substr(mark);
  }
}

// A local answer is relayed with its status and body whatever the status, including a
// context-overflow 400 on the fast route; the upstream staying unasked shows that no status leads
// to fallback.
TEST_F(ChatTest, LocalAnswersOfAnyStatusAreReturnedWithoutFallback) {
  const struct {
    std::string name;
    std::string body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"fast local 500", long_shell_body("gpt-fast"), 500, R"({"error":"boom"})"},
      {"fast local 400 context overflow", long_shell_body("gpt-fast"), 400,
       R"({"error":{"message":"the request exceeds the available context size"}})"},
      {"explicit local 503", chat_body("local-model", {usr(kDebug)}), 503, "Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_->enqueue(MockResponse::json(c.status, c.answer));
    const Seen local(*local_), upstream(*upstream_);
    const HttpResponse res = post_chat(port(), c.body);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.answer);
    // The client is expected to get a JSON content type even for the plain-text 503 body.
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(local.since().size(), 1U);
    EXPECT_EQ(upstream.since().size(), 0U);
  }
}

TEST_F(ChatTest, UnreadableAnswersFallBackOnlyOnTheFastLocalRoute) {
  // An answer that opens with status 200 and is flagged to close partway through its body: a read
  // failure rather than an error status, which is what the cases below treat differently per
  // route.
  MockResponse broken = MockResponse::json(200, std::string(4000, ' ') + "{}");
  broken.close_mid_body = true;

  {
    SCOPED_TRACE("fast local: falls back with the client's model and all messages");
    local_->enqueue(broken);
    upstream_->enqueue(MockResponse::json(200, R"({"from":"upstream"})"));
    const Seen upstream(*upstream_);
    const std::size_t mark = server_->logs().size();
    // The fallback carries the client's original body: the model stays gpt-fast and all four
    // messages are sent, not the trimmed local body.
    const HttpResponse res = post_chat(port(), long_shell_body("gpt-fast"));
    EXPECT_EQ(res.result_int(), 200U);
    EXPECT_EQ(res.body(), R"({"from":"upstream"})");
    const auto got = upstream.since();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].body, long_shell_body("gpt-fast"));
    const std::string warn = log_line(
        *server_, "Fast routing (non-stream): local LLM unavailable (Upstream error: Failed to read local LLM response: ",
        mark);
    EXPECT_TRUE(has_level(warn, "WARN")) << server_->logs().substr(mark);
    // The read error is embedded in parentheses inside the warning, so the line must close with
    // this suffix.
    EXPECT_TRUE(warn.ends_with("), falling back to remote")) << warn;
  }
  {
    SCOPED_TRACE("explicit local: the read failure is the answer");
    local_->enqueue(broken);
    const Seen upstream(*upstream_);
    // The same broken answer on the explicit local route is not retried elsewhere; it becomes the
    // server's 502.
    const HttpResponse res = post_chat(port(), chat_body("local-model", {usr(kDebug)}));
    expect_upstream_error(res, "Failed to read local LLM response: ", "explicit");
    EXPECT_EQ(upstream.since().size(), 0U);
  }
  const json::value before = stats_of(port());
  // Both the plain remote route and the bypass route turn an unreadable upstream answer into a
  // 502; neither has a fallback.
  for (const HeaderList& headers : {HeaderList{}, HeaderList{{"X-Korvald-Bypass", "true"}}}) {
    SCOPED_TRACE(headers.empty() ? "remote" : "bypass");
    upstream_->enqueue(broken);
    const HttpResponse res = post_chat(port(), chat_body("unreadable-model", {usr(kDebug)}), headers);
    expect_upstream_error(res, "Failed to read upstream response: ", "remote");
  }
  const json::value after = stats_of(port());
  // The whole remote section is compared, so no counter in it moves, and the model gets no
  // per_model entry.
  EXPECT_EQ(after.at("remote"), before.at("remote")) << "nothing counted for an unreadable answer";
  EXPECT_FALSE(after.at("per_model").as_object().contains("unreadable-model"));
}

TEST_F(ChatTest, RelaysStatusBodyBytesAndRateLimitHeaders) {
  // Odd spacing and trailing blank lines check that the body is relayed byte for byte, not
  // re-serialized.
  const std::string body = "{ \"error\" : {\"message\": \"slow down\"} }\n\n";
  // Returns a fresh answer for each case.
  const auto answer = [&] {
    MockResponse r;
    r.status = 429;
    r.body = body;
    // Mixed-case names, a repeated name, a bare x-ratelimit, a non-ASCII value, a tab inside a
    // value, unrelated headers and two request ids, each exercising one relay rule.
    r.headers = {
        {"Content-Type", "text/html"},
        {"X-RateLimit-Remaining-Requests", "0"},
        {"x-ratelimit-reset", "1s"},
        {"x-request-id", "req-123"},
        {"x-ratelimit-reset", "2s"},
        {"x-ratelimit", "9"},
        {"x-ratelimit-bad", "caf\xC3\xA9"},
        {"X-Request-Limit-Tokens", "5\t6"},
        {"x-other", "1"},
        {"X-Request-ID", "req-456"},
    };
    return r;
  };
  // What the client should see: only x-ratelimit-* and x-request-limit-* names with a suffix,
  // names kept as sent, repeats kept in order, the tab value kept, and the bare name and the
  // non-ASCII value dropped.
  const std::vector<std::pair<std::string, std::string>> copied = {
      {"X-RateLimit-Remaining-Requests", "0"},
      {"x-ratelimit-reset", "1s"},
      {"x-ratelimit-reset", "2s"},
      {"X-Request-Limit-Tokens", "5\t6"},
  };
  // What the statistics remember per model: names lowercased and, for the repeated reset, the
  // later value 2s.
  const json::object remembered = {
      {"x-ratelimit-remaining-requests", "0"},
      {"x-ratelimit-reset", "2s"},
      {"x-request-limit-tokens", "5\t6"},
  };
  const struct {
    std::string name;
    std::string model;
    HeaderList headers;
    // Whether x-korvald-request-id is expected; only the remote route sets it, from the first
    // upstream request id.
    bool request_id;
  } cases[] = {
      {"remote", "relay-remote", {}, true},
      {"bypass", "relay-bypass", {{"X-Korvald-Bypass", "true"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_->enqueue(answer());
    const HttpResponse res = post_chat(port(), chat_body(c.model, {usr(kDebug)}), c.headers);
    EXPECT_EQ(res.result_int(), 429U);
    EXPECT_EQ(res.body(), body);
    // Exactly one Content-Type, and JSON: the upstream's text/html is replaced rather than added
    // to.
    EXPECT_EQ(res.count(http::field::content_type), 1U);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    std::vector<std::pair<std::string, std::string>> limits = headers_named_like(res, "x-ratelimit");
    for (auto& h : headers_named_like(res, "x-request-limit")) limits.push_back(h);
    // The two prefix scans are joined in this order, so the expectation lists the x-ratelimit
    // fields first, then x-request-limit.
    EXPECT_EQ(limits, copied);
    EXPECT_EQ(res.count("x-other"), 0U);
    // The upstream's own request id is not relayed under its name; on the remote route its first
    // value, req-123, comes back as x-korvald-request-id instead.
    EXPECT_EQ(res.count("x-request-id"), 0U);
    if (c.request_id) {
      EXPECT_EQ(res.count("x-korvald-request-id"), 1U);
      EXPECT_EQ(res["x-korvald-request-id"], "req-123");
    } else {
      EXPECT_EQ(res.count("x-korvald-request-id"), 0U);
    }
    // The remembered limits are read back from the stats endpoint under the case's model, whose
    // name is unique to this test.
    EXPECT_EQ(stats_of(port()).at("per_model").at(c.model).at("rate_limits"), json::value(remembered));
  }
}

TEST_F(ChatTest, OnlyWellFormedLimitAndRetryHeadersReachTheClient) {
  // A bare CR inside a value would let the back end start a header line of its own.
  const std::string split = "abc\rSet-Cookie: session=x";
  // One answer reused for every case; only its status changes before each copy is queued.
  MockResponse answer = MockResponse::json(429, R"({"error":"busy"})");
  // Mixes well-formed limit and retry headers with names holding a control byte or a space and
  // values carrying the bare CR; the expected list keeps only the clean ones, in their order.
  answer.headers = {
      {"x-request-id", split},
      {"Retry-After", "7"},
      {"x-ratelimit-\x01" "bad", "1"},
      {"x-ratelimit-reset requests", "1"},
      {"x-ratelimit-limit-requests", split},
      {"retry-after-ms", "7000"},
      {"retry-after", split},
      {"x-ratelimit-remaining-requests", "0"},
      {"X-Request-ID", "req-2"},
  };
  // Retry-After and retry-after-ms reach the client but, unlike x-ratelimit-remaining-requests,
  // are not remembered in the statistics.
  const std::vector<std::pair<std::string, std::string>> copied = {
      {"Retry-After", "7"}, {"retry-after-ms", "7000"}, {"x-ratelimit-remaining-requests", "0"}};
  const json::object remembered = {{"x-ratelimit-remaining-requests", "0"}};
  const struct {
    std::string name;
    std::string model;
    unsigned status;
    HeaderList headers;
  } cases[] = {
      {"remote 429", "headers-429", 429, {}},
      {"remote 503", "headers-503", 503, {}},
      {"bypass 429", "headers-bypass", 429, {{"X-Korvald-Bypass", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer.status = c.status;
    upstream_->enqueue(answer);
    const HttpResponse res = post_chat(port(), chat_body(c.model, {usr(kDebug)}), c.headers);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), R"({"error":"busy"})");
    std::vector<std::pair<std::string, std::string>> relayed;
    // Scans every response field against five prefixes, including set-cookie and x-korvald, so a
    // split-off Set-Cookie line or a request id taken from the later X-Request-ID would show up
    // here.
    for (const auto& field : res) {
      std::string lowered(field.name_string());
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (const std::string_view prefix : {"x-ratelimit", "x-request-limit", "retry-after", "x-korvald", "set-cookie"})
        if (lowered.starts_with(prefix)) relayed.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // The first request id is not relayable, and no later one stands in for it.
    EXPECT_EQ(relayed, copied);
    EXPECT_EQ(stats_of(port()).at("per_model").at(c.model).at("rate_limits"), json::value(remembered));
  }
}

// Answers up to 64 MiB pass; one byte more gives a 502 with a fixed message and ends the back
// end's connection, whether the size is announced by Content-Length or only found while reading
// chunks, and on the remote, bypass and explicit local routes alike.
TEST_F(ChatTest, WholeAnswersOver64MiBEndTheRequestAndTheirConnection) {
  // 64 * 1024 * 1024 = 67108864 bytes, the largest size still accepted.
  constexpr std::size_t k64MiB = 64 * 1024 * 1024;
  enum class Framing { Length, Chunks };
  const struct {
    std::string name;
    Backend backend;
    std::string body;
    HeaderList headers;
    std::size_t size;
    Framing framing;
  } cases[] = {
      {"remote, exactly 64 MiB", Backend::Upstream, chat_body("big-model", {usr(kDebug)}), {}, k64MiB,
       Framing::Length},
      {"remote, a byte more, length announced", Backend::Upstream, chat_body("big-model", {usr(kDebug)}), {},
       k64MiB + 1, Framing::Length},
      {"remote, a byte more, in chunks", Backend::Upstream, chat_body("big-model", {usr(kDebug)}), {}, k64MiB + 1,
       Framing::Chunks},
      {"bypass, a byte more", Backend::Upstream, chat_body("big-model", {usr(kDebug)}),
       {{"X-Korvald-Bypass", "true"}}, k64MiB + 1, Framing::Chunks},
      {"explicit local, a byte more", Backend::Local, chat_body("local-model", {usr(kDebug)}), {}, k64MiB + 1,
       Framing::Length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MockResponse answer = MockResponse::json(200, "");
      if (c.framing == Framing::Length) {
        answer.body.assign(c.size, 'x');
      } else {
        // Chunked answers are sent in 1 MiB parts: for 64 MiB + 1 the loop runs 65 times, 64 full
        // parts and a last one of min(1 MiB, 1) = 1 byte.
        constexpr std::size_t kPart = 1024 * 1024;
        for (std::size_t at = 0; at < c.size; at += kPart)
          answer.parts.push_back({std::string(std::min(kPart, c.size - at), 'x'), 0ms});
      }
      // The enclosing block ends the local answer right after it is moved into the queue.
      mock(c.backend).enqueue(std::move(answer));
    }
    // 64 MiB crosses two hops; under ThreadSanitizer that takes longer than
    // the usual 10 s bound.
    const HttpResponse res = post_chat(port(), c.body, c.headers, std::chrono::seconds(60));
    // The connection that carried the request just made; the mock is then asked whether that
    // socket is still open.
    const std::uint64_t connection = mock(c.backend).requests().back().connection_id;
    // At the limit the whole body arrives and the back-end connection stays open.
    if (c.size <= k64MiB) {
      EXPECT_EQ(res.result_int(), 200U);
      EXPECT_EQ(res.body().size(), c.size);
      EXPECT_TRUE(mock(c.backend).connection_open(connection)) << "a sound connection is kept";
      continue;
    }
    // Over the limit the server answers with its own 502 and the back-end connection must close
    // within 2 s.
    EXPECT_EQ(res.result_int(), 502U);
    EXPECT_EQ(json::parse(res.body()).at("error").at("message"),
              json::value("Upstream error: Upstream answer larger than 64 MiB"));
    EXPECT_TRUE(mock(c.backend).wait_for_connection_closed(connection, 2s)) << "the refused answer's connection is kept";
  }
}

// A client that drops its connection while the back end is still working must make the server end
// the back-end request instead of waiting out the 3 s delay; on the fast local route it must not
// fall back to the upstream either.
TEST_F(ChatTest, ClientLeavingBeforeTheAnswerEndsTheBackEndRequestAtOnce) {
  const struct {
    std::string name;
    Backend backend;
    std::string body;
  } cases[] = {
      {"remote", Backend::Upstream, chat_body("leave-remote", {usr(kDebug)})},
      {"fast local: no fallback either", Backend::Local, chat_body("leave-fast", {usr(kShell)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockBackend& backend = mock(c.backend);
    // The 3 s delay keeps the answer pending long after the client leaves, so a close seen within
    // 1.5 s can only come from the server.
    MockResponse late = MockResponse::json(200, "{}");
    late.delay = 3s;
    backend.enqueue(late);
    const Seen local(*local_), upstream(*upstream_);
    const std::size_t mark = server_->logs().size();
    const std::size_t asked = backend.requests().size();
    {
      HttpClient client(port());
      // Sent raw so the client never reads an answer and can be dropped mid-request; the
      // Content-Length comes from the body so the server reads all of it.
      client.send_raw("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
      // Waits until the back end has the request, so the client leaves while it is in flight
      // rather than before it was forwarded.
      ASSERT_TRUE(backend.wait_for_requests(asked + 1, 2s)) << "the back end was not asked";
      std::this_thread::sleep_for(200ms);
    }  // the client leaves
    const auto left = std::chrono::steady_clock::now();
    // The connection of the request just received must close within 1.5 s of the client leaving.
    EXPECT_TRUE(backend.wait_for_connection_closed(backend.requests().back().connection_id, 1500ms))
        << "the back end was left to answer";
    EXPECT_LT(std::chrono::steady_clock::now() - left, 1500ms);
    EXPECT_TRUE(server_->wait_for_log("Client left before the answer; back-end request ended", mark))
        << server_->logs().substr(mark);
    // One request in total: on the fast local route the abandoned local call does not lead to an
    // upstream call.
    EXPECT_EQ(local.since().size() + upstream.since().size(), 1U);
  }
}

// Seven requests each take a different path, and the stats are compared with a before snapshot so
// earlier tests' counts cancel out.
TEST_F(ChatTest, StatisticsFollowEachPath) {
  const json::value before = stats_of(port());
  const HeaderList team{{"Authorization", "Bearer team-key"}};
  // Lowercase bearer: the profile still matches, as the per_profile counts below show.
  const HeaderList bypass_team{{"Authorization", "bearer team-key"}, {"X-Korvald-Bypass", "true"}};
  // completion_tokens is written as 3.0; the expected output deltas count it as 0.
  const std::string usage_12_3 = R"({"usage":{"prompt_tokens":12,"completion_tokens":3.0}})";
  const std::string html = "<html><body>Bad Gateway</body></html>";
  // Adds one limit header to an answer, to show which paths remember rate limits even when they
  // count no request.
  auto with_limit = [](MockResponse r) {
    r.headers.emplace_back("x-ratelimit-remaining-tokens", "100");
    return r;
  };
  const struct {
    std::string name;
    Backend backend;
    MockResponse answer;
    std::string body;
    HeaderList headers;
  } steps[] = {
      {"remote JSON, 12 and 3.0", Backend::Upstream, with_limit(MockResponse::json(200, usage_12_3)),
       chat_body("count-remote", {usr(kDebug)}), team},
      {"remote 401 JSON without usage", Backend::Upstream,
       with_limit(MockResponse::json(401, R"({"error":"no"})")), chat_body("count-401", {usr(kDebug)}), {}},
      {"remote 502 HTML", Backend::Upstream, with_limit(MockResponse::json(502, html)),
       chat_body("count-html", {usr(kDebug)}), team},
      {"bypass JSON", Backend::Upstream,
       MockResponse::json(200, R"({"usage":{"prompt_tokens":5,"completion_tokens":6}})"),
       chat_body("count-bypass", {usr(kDebug)}), bypass_team},
      {"bypass HTML", Backend::Upstream, with_limit(MockResponse::json(502, html)),
       chat_body("count-bypass-html", {usr(kDebug)}), {{"X-Korvald-Bypass", "True"}}},
      {"fast local JSON under a profile key", Backend::Local,
       MockResponse::json(200, R"({"usage":{"prompt_tokens":7,"completion_tokens":5}})"),
       chat_body("count-fast", {usr(kShell)}), team},
      {"explicit local, not JSON", Backend::Local, MockResponse::json(200, html),
       chat_body("local-model", {usr(kDebug)}), {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    mock(s.backend).enqueue(s.answer);
    const HttpResponse res = post_chat(port(), s.body, s.headers);
    // Every answer, JSON or not and whatever its status, is relayed unchanged.
    EXPECT_EQ(res.result_int(), s.answer.status);
    EXPECT_EQ(res.body(), s.answer.body);
  }
  // Refused before the handler: not counted anywhere.
  EXPECT_EQ(post_chat(port(), R"({"model":"m","messages":[{"content":"x"}]})").result_int(), 422U);

  const json::value after = stats_of(port());
  // Difference of one counter between the snapshots, addressed by a path of keys, e.g.
  // {"remote","requests"}.
  const auto delta = [&](std::initializer_list<std::string_view> path) {
    return counter(after, path) - counter(before, path);
  };
  // Seven steps, seven processed; the 422 adds none.
  EXPECT_EQ(delta({"requests_processed"}), std::size(steps));
  EXPECT_EQ(delta({"remote", "requests"}), 2U) << "JSON answers only, whatever the status";
  EXPECT_EQ(delta({"remote", "bypass_requests"}), 2U) << "every answer read, JSON or not";
  // 12 from count-remote and 5 from the bypass step; the 401 and HTML answers carry no usage.
  EXPECT_EQ(delta({"remote", "input_tokens"}), 12U + 5U);
  // The 3.0 counts as nothing, so only the bypass step's 6 is added.
  EXPECT_EQ(delta({"remote", "output_tokens"}), 0U + 6U);
  // The fast local step's JSON answer is the one counted.
  EXPECT_EQ(delta({"llm", "requests"}), 1U) << "a local answer that is not JSON is not counted";
  EXPECT_EQ(delta({"llm", "input_tokens"}), 7U);
  EXPECT_EQ(delta({"llm", "output_tokens"}), 5U);
  // The fast local answer is counted under local-model, not under the client's count-fast.
  EXPECT_EQ(delta({"per_model", "local-model", "requests"}), 1U) << "local answers count under llm.model";
  EXPECT_FALSE(after.at("per_model").as_object().contains("count-fast"));
  // The local answer passes no profile; the remote and bypass ones do.
  EXPECT_EQ(delta({"per_profile", "team", "requests"}), 2U);
  // count-remote's 12 plus the lowercase-bearer bypass step's 5; count-html also sends the team
  // key, but its HTML answer counts nothing.
  EXPECT_EQ(delta({"per_profile", "team", "input_tokens"}), 17U);
  EXPECT_EQ(delta({"per_profile", "team", "output_tokens"}), 6U);

  // Per-model expectations: count-html gets an entry only for its remembered limit, while bypass
  // counts its HTML answer as a request; count-bypass lacks the limit header because with_limit
  // was not applied to it.
  const struct {
    std::string model;
    std::uint64_t requests, input, output;
    bool limits;
  } models[] = {
      {"count-remote", 1, 12, 0, true},  {"count-401", 1, 0, 0, true},    {"count-html", 0, 0, 0, true},
      {"count-bypass", 1, 5, 6, false}, {"count-bypass-html", 1, 0, 0, true},
  };
  for (const auto& m : models) {
    SCOPED_TRACE(m.model);
    ASSERT_TRUE(after.at("per_model").as_object().contains(m.model));
    EXPECT_EQ(counter(after, {"per_model", m.model, "requests"}), m.requests);
    EXPECT_EQ(counter(after, {"per_model", m.model, "input_tokens"}), m.input);
    EXPECT_EQ(counter(after, {"per_model", m.model, "output_tokens"}), m.output);
    const json::object& limits = after.at("per_model").at(m.model).at("rate_limits").as_object();
    EXPECT_EQ(limits.contains("x-ratelimit-remaining-tokens"), m.limits);
  }
}

// Each case checks the INFO lines of one route in order, then a closing line matched as a regular
// expression with the elapsed time in seconds to one decimal.
TEST_F(ChatTest, LogLinesOfTheRoutes) {
  const struct {
    std::string name;
    std::string body;
    Backend backend;
    unsigned status;
    std::vector<std::string> lines;  // each written at INFO, in this order
    std::string completion;          // the closing line, as a pattern
  } cases[] = {
      {"remote", chat_body("log-remote", {usr(kDebug)}), Backend::Upstream, 429,
       {"Chat completion request: model=log-remote, messages=1, stream=false, bypass=false"},
       R"(Non-stream complete \(model=log-remote elapsed=\d+\.\ds status=429 Too Many Requests\))"},
      {"fast local", long_shell_body("log-fast"), Backend::Local, 200,
       {"Chat completion request: model=log-fast, messages=4, stream=false, bypass=false",
        "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 2/4"},
       R"(Local LLM complete \(model=local-model elapsed=\d+\.\ds\))"},
      {"over budget", chat_body("log-budget", {usr("run the tests " + std::string(2000, 'z'))}), Backend::Upstream,
       200,
       {"Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 messages exceed local budget, falling back"},
       R"(Non-stream complete \(model=log-budget elapsed=\d+\.\ds status=200 OK\))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The over-budget case expects the upstream: its single SHELL message of 14 + 2000 bytes
    // cannot be cut down to fit, so the log reports the fallback instead of a local call.
    mock(c.backend).enqueue(MockResponse::json(c.status, "{}"));
    const Seen backend(mock(c.backend));
    const std::size_t mark = server_->logs().size();
    EXPECT_EQ(post_chat(port(), c.body).result_int(), c.status);
    EXPECT_EQ(backend.since().size(), 1U);
    // Lines must appear in order: each search starts where the previous text was found, and a
    // missing text stops the walk.
    std::size_t from = mark;
    for (const std::string& text : c.lines) {
      const std::string line = log_line(*server_, text, from);
      EXPECT_TRUE(has_level(line, "INFO")) << text << "\n" << server_->logs().substr(mark);
      from = server_->logs().find(text, from);
      if (from == std::string::npos) break;
    }
    const std::string tail = server_->logs().substr(mark);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(tail, found, std::regex(c.completion))) << tail;
    // Walks back from the match to the newline before it, so the level check starts at the line
    // holding the closing text.
    const auto line_start = tail.rfind('\n', static_cast<std::size_t>(found.position(0)));
    EXPECT_TRUE(has_level(tail.substr(line_start == std::string::npos ? 0 : line_start), "INFO")) << tail;
  }
}

TEST_F(ChatTest, ClientModelNamesAreEscapedInTheLogLine) {
  // Relayed as any stream; no line it leaves (request, completion) carries
  // the raw bytes.
  const std::size_t mark = server_->logs().size();
  const HttpResponse res = post_chat(
      port(), R"({"model":"evil\n\u001b[31m\\red\u007f","messages":[{"role":"user","content":"x"}],"stream":true})");
  EXPECT_EQ(res.result_int(), 200U);
  EXPECT_TRUE(server_->wait_for_log(R"(Stream complete (model=evil\n\x1b[31m\\red\x7f elapsed=)", mark))
      << server_->logs().substr(mark);
  const std::string line =
      log_line(*server_, R"(Chat completion request: model=evil\n\x1b[31m\\red\x7f, messages=1, stream=true)", mark);
  EXPECT_TRUE(has_level(line, "INFO")) << server_->logs().substr(mark);
  // No raw newline after evil and no ESC byte anywhere since the mark.
  EXPECT_EQ(server_->logs().find("evil\n", mark), std::string::npos) << server_->logs().substr(mark);
  EXPECT_EQ(server_->logs().find('\x1b', mark), std::string::npos) << server_->logs().substr(mark);
}

// A streamed bypass request that gets a 500 and a GET carrying a body each count once, so
// requests_processed rises by exactly two.
TEST_F(ChatTest, RequestsThatFailAreStillCountedOnce) {
  const std::int64_t before = stats_of(port()).at("requests_processed").as_int64();
  // A streamed request whose back end fails is still counted and logged once.
  upstream_->enqueue(MockResponse::json(500, R"({"error":"down"})"));
  const std::size_t mark = server_->logs().size();
  const std::string streamed =
      R"({"model":"gpt-remote","messages":[{"role":"user","content":"it crashed"}],"stream":true})";
  const HttpResponse res = post_chat(port(), streamed, {{"X-Korvald-Bypass", "true"}});
  EXPECT_EQ(res.result_int(), 500U);
  // The request line is logged even though the answer was an error.
  EXPECT_FALSE(log_line(*server_, "Chat completion request: model=gpt-remote, messages=1, stream=true, bypass=true", mark)
                   .empty());
  // GET is served like POST.
  HttpClient client(port());
  EXPECT_EQ(client.request(http::verb::get, kChatPath, with_json({}), chat_body("gpt-remote", {usr(kDebug)}))
                .result_int(),
            200U);
  EXPECT_EQ(stats_of(port()).at("requests_processed").as_int64(), before + 2);
}

// --- Back ends that cannot be reached ---------------------------------------------

class ChatUnreachableTest : public ::testing::Test {
 protected:
  // A second server whose local LLM and dead upstream point at a port the tests expect to refuse
  // connections, with a slow mock behind another upstream and an upstream timeout of 1 s; the
  // default upstream stays reachable for fallback.
  static void SetUpTestSuite() {
    upstream_ = std::make_unique<MockBackend>();
    slow_ = std::make_unique<MockBackend>();
    const std::string refused = "http://127.0.0.1:" + std::to_string(MockBackend::refused_port());
    server_ = std::make_unique<KorvaldProcess>([&](const std::string& bind) {
      return "server:\n"
             "  bind: \"" + bind + "\"\n"
             "  upstream_url: \"" + upstream_->url("/v1") + "\"\n"
             "  upstream_timeout_secs: 1\n"
             "llm:\n"
             "  model: \"local-model\"\n"
             "  endpoint: \"" + refused + "/v1/chat/completions\"\n"
             "  max_context: 1000\n"
             "upstreams:\n"
             "  - name: \"dead\"\n"
             "    url: \"" + refused + "/v1\"\n"
             "    models: [\"dead-model\"]\n"
             "  - name: \"slow\"\n"
             "    url: \"" + slow_->url("/v1") + "\"\n"
             "    models: [\"slow-model\"]\n";
    });
  }
  static void TearDownTestSuite() {
    server_.reset();
    upstream_.reset();
    slow_.reset();
  }
  static unsigned short port() { return server_->port(); }

  static std::unique_ptr<MockBackend> upstream_;
  static std::unique_ptr<MockBackend> slow_;
  static std::unique_ptr<KorvaldProcess> server_;
};

std::unique_ptr<MockBackend> ChatUnreachableTest::upstream_;
std::unique_ptr<MockBackend> ChatUnreachableTest::slow_;
std::unique_ptr<KorvaldProcess> ChatUnreachableTest::server_;

// With the local LLM refusing, an explicit local request gets the 502 from the failed call and the
// upstream is never asked; the ERROR line reports a connect failure, not a timeout.
TEST_F(ChatUnreachableTest, ExplicitLocalRequestNeverFallsBack) {
  const Seen upstream(*upstream_);
  const std::size_t mark = server_->logs().size();
  const HttpResponse res = post_chat(port(), chat_body("local-model", {usr(kShell)}));
  expect_upstream_error(res, "Failed to call local LLM: ", "explicit local");
  EXPECT_EQ(upstream.since().size(), 0U);
  const std::string line = log_line(*server_, "Local LLM failed (model=local-model elapsed=", mark);
  EXPECT_TRUE(has_level(line, "ERROR")) << server_->logs().substr(mark);
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(elapsed=\d+\.\ds connect=true timeout=false\): .+ → )"))) << line;
}

// On the fast local route the same failure falls back with the client's untrimmed body and its own
// Authorization, and the ERROR line for the local failure comes before the WARN line announcing
// the fallback.
TEST_F(ChatUnreachableTest, FastLocalRequestFallsBackWithTheClientsRequest) {
  upstream_->enqueue(MockResponse::json(200, R"({"from":"upstream"})"));
  const Seen upstream(*upstream_);
  const std::size_t mark = server_->logs().size();
  const HttpResponse res = post_chat(port(), long_shell_body("gpt-fast"), {{"Authorization", "Bearer k"}});
  EXPECT_EQ(res.result_int(), 200U);
  EXPECT_EQ(res.body(), R"({"from":"upstream"})");
  const auto got = upstream.since();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].body, long_shell_body("gpt-fast"));
  EXPECT_EQ(got[0].header("authorization"), "Bearer k");

  const std::string failed = log_line(*server_, "Local LLM failed (model=local-model elapsed=", mark);
  EXPECT_TRUE(has_level(failed, "ERROR")) << server_->logs().substr(mark);
  const std::string warn = log_line(
      *server_, "Fast routing (non-stream): local LLM unavailable (Upstream error: Failed to call local LLM: ", mark);
  EXPECT_TRUE(has_level(warn, "WARN")) << server_->logs().substr(mark);
  // Compares positions in the log to prove that order.
  EXPECT_LT(server_->logs().find(failed, mark), server_->logs().find(warn, mark));
}

// Three failures to reach an upstream: all answer 502, none moves the remote or per_model
// statistics, and each still counts as processed.
TEST_F(ChatUnreachableTest, UpstreamSendFailures) {
  const json::value before = stats_of(port());
  {
    SCOPED_TRACE("remote: refused");
    const std::size_t mark = server_->logs().size();
    const HttpResponse res = post_chat(port(), chat_body("dead-model", {usr(kDebug)}));
    expect_upstream_error(res, "Failed to call upstream: ", "remote");
    const std::string line = log_line(*server_, "Non-stream connect failed (model=dead-model elapsed=", mark);
    EXPECT_TRUE(has_level(line, "ERROR")) << server_->logs().substr(mark);
    // The line carries the elapsed time, a body size and the connect and timeout flags, then the
    // error text after an arrow.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(s body_bytes=~10 connect=true timeout=false\): .+ → )")))
        << line;
  }
  {
    SCOPED_TRACE("remote: timed out");
    MockResponse late = MockResponse::json(200, "{}");
    // 3 s of delay against a 1 s upstream timeout, so the logged elapsed time starts with 1.
    late.delay = 3s;
    slow_->enqueue(late);
    const std::size_t mark = server_->logs().size();
    const HttpResponse res = post_chat(port(), chat_body("slow-model", {usr(kDebug), usr("again")}));
    expect_upstream_error(res, "Failed to call upstream: ", "timeout");
    const std::string line = log_line(*server_, "Non-stream connect failed (model=slow-model elapsed=", mark);
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(elapsed=1\.\ds body_bytes=~15 connect=false timeout=true\): )")))
        << line;
  }
  {
    SCOPED_TRACE("bypass: refused, nothing logged");
    const std::size_t mark = server_->logs().size();
    const HttpResponse res = post_chat(port(), chat_body("dead-model", {usr(kDebug)}), {{"X-Korvald-Bypass", "true"}});
    expect_upstream_error(res, "Failed to call upstream: ", "bypass");
    // Gives a late log line time to appear before checking that none was written.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server_->logs().find("Non-stream connect failed", mark), std::string::npos);
  }
  const json::value after = stats_of(port());
  EXPECT_EQ(after.at("remote"), before.at("remote"));
  EXPECT_EQ(after.at("per_model"), before.at("per_model"));
  // Each of the three failed requests still counts as processed.
  EXPECT_EQ(counter(after, {"requests_processed"}), counter(before, {"requests_processed"}) + 3);
}

}  // namespace
}  // namespace korvald

// HTTP/2 on the HTTP/1.1 port: the real binary between an HTTP/2 client (the
// test helper for frame control, curl for the upgrade) and a mock back end.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <gtest/gtest.h>

#include "support/h2_client.hpp"
#include "support/http_client.hpp"
#include "support/korvald_process.hpp"
#include "support/mock_backend.hpp"
#include "support/process.hpp"
#include "support/stats_reader.hpp"

namespace korvald {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::H2Answer;
using test::H2Client;
using test::H2Options;
using test::MockBackend;
using test::MockPart;
using test::MockResponse;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kLimit = 2097152;
const Fields kJson{{"content-type", "application/json"}};

// Goes through a Boost.JSON string so that quotes and backslashes come out escaped and the result
// is a JSON string literal, e.g. a"b becomes "a\"b" with its surrounding quotes.
std::string quote(std::string_view text) { return json::serialize(json::string(text)); }

// "it crashed" is not a shell question: it goes to the remote back end.
std::string chat_body(std::string_view model, bool stream) {
  // Only the model name varies, and tests that give the mock a handler tell requests apart by
  // searching the body for it; stream adds "stream":true just before the closing brace.
  return R"({"model":)" + quote(model) + R"(,"messages":[{"role":"user","content":"it crashed"}])" +
         (stream ? R"(,"stream":true})" : "}");
}

// Builds one server-sent event: event(R"({"n":1})") gives data: {"n":1} followed by two newlines,
// and the blank line ends the event.
std::string event(std::string_view json_text) { return "data: " + std::string(json_text) + "\n\n"; }

// These are the CORS headers expected on every answer that is not refused by origin or host. The
// vary value is compared whole, so its order and case must match exactly.
void expect_cors(const H2Answer& a) {
  EXPECT_EQ(a.header("access-control-allow-origin"), "*");
  EXPECT_EQ(a.header("vary"), "origin, access-control-request-method, access-control-request-headers");
}

class Http2Test : public ::testing::Test {
 protected:
  // One mock back end and one server process serve the whole suite. Queued mock responses and
  // stats counters therefore carry over from one test to the next.
  static void SetUpTestSuite() {
    upstream_ = std::make_unique<MockBackend>();
    // No server accepts on this port, so the local llm endpoint fails at once and only
    // upstream_url leads to the mock.
    const std::string refused = "http://127.0.0.1:" + std::to_string(MockBackend::refused_port());
    // upstream_ is set up on the line before because this lambda reads its url to build the YAML
    // for the bind address it is given.
    server_ = std::make_unique<test::KorvaldProcess>([&](const std::string& bind) {
      return "server:\n  bind: \"" + bind + "\"\n  upstream_url: \"" + upstream_->url("/v1") +
             "\"\nllm:\n  model: \"local-model\"\n  endpoint: \"" + refused + "/v1/chat/completions\"\n";
    });
  }
  static void TearDownTestSuite() {
    // Resets happen in the reverse order of creation.
    server_.reset();
    upstream_.reset();
  }
  // Drops any handler after each test. A handler such as the one in ABackEndBreakingOff captures
  // locals of its test by reference.
  void TearDown() override { upstream_->set_handler(nullptr); }

  static unsigned short port() { return server_->port(); }

  static std::unique_ptr<MockBackend> upstream_;
  static std::unique_ptr<test::KorvaldProcess> server_;
};

std::unique_ptr<MockBackend> Http2Test::upstream_;
std::unique_ptr<test::KorvaldProcess> Http2Test::server_;

TEST_F(Http2Test, EveryRouteAnswersAsOnHttp1OnStreamsOfOneConnection) {
  test::HttpClient http1(port());
  // The HTTP/2 answers are compared with these HTTP/1.1 bodies, not with fixed text, so the two
  // protocols must agree.
  const std::string health = http1.request(http::verb::get, "/health").body();
  const std::string models = http1.request(http::verb::get, "/v1/models").body();
  const struct {
    std::string method;
    std::string path;
    unsigned status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"GET", "/health", 200, health},
      {"GET", "/v1/models?x=1", 200, models},
      {"POST", "/health", 200, health},
      {"GET", "/stats", 200, ""},
      {"GET", "/nope", 404, ""},
      {"HEAD", "/health", 200, ""},
      {"OPTIONS", "/v1/chat/completions", 200, ""},
      {"OPTIONS", "/anything", 200, ""},
  };
  // Every request is submitted before any is awaited, so they run as concurrent streams on one
  // connection; ids[i] belongs to cases[i].
  H2Client client(port());
  std::vector<std::int32_t> ids;
  for (const auto& c : cases) ids.push_back(client.submit(c.method, c.path));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path);
    const H2Answer& a = client.wait(ids[i]);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.ended);
    expect_cors(a);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    // /stats has no fixed body, so only its key is checked.
    if (c.path == "/stats") {
      EXPECT_TRUE(json::parse(a.body).as_object().contains("requests_processed"));
    }
    // HEAD gets no body but announces the length of the GET body, which is health.size().
    if (c.method == "HEAD") {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.header("content-length"), std::to_string(health.size()));
    }
    if (c.method == "OPTIONS") {
      EXPECT_EQ(a.header("access-control-allow-methods"), "GET,POST,OPTIONS");
      EXPECT_EQ(a.header("access-control-allow-headers"), "*");
    }
    // HTTP/2 forbids connection-specific header fields, so none may appear here.
    EXPECT_EQ(a.header("connection"), std::nullopt);
  }
}

TEST_F(Http2Test, RefusalsEndOnlyTheirStream) {
  // One byte over the limit. It is sent once with a declared content-length and once without one,
  // so the refusal must come from the declared length and also from counting the DATA bytes that
  // arrive.
  const std::string big(kLimit + 1, ' ');
  const struct {
    std::string name;
    Fields headers;
    std::string body;
    unsigned status;
    // Compared as a prefix of the answer body. An empty value makes the check pass for any body.
    std::string body_start;
  } cases[] = {
      {"not json", {{"content-type", "text/plain"}}, chat_body("m", false), 415, "Expected request with"},
      {"no content type", {}, chat_body("m", false), 415, "Expected request with"},
      {"declared too long",
       {{"content-type", "application/json"}, {"content-length", std::to_string(kLimit + 1)}},
       big,
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"too long without a length", kJson, big, 413, "Failed to buffer the request body: length limit exceeded"},
      {"broken json", kJson, "{\"model\":", 400, "Failed to parse the request body as JSON"},
      {"wrong shape", kJson, R"({"model":1,"messages":[]})", 422, "Failed to deserialize the JSON body"},
      {"foreign origin", {{"content-type", "application/json"}, {"origin", "https://evil.example"}},
       chat_body("m", false), 403, R"({"error":{"code":"FORBIDDEN","message":"Origin not allowed: https://evil.example"}})"},
      {"foreign authority", {{":authority", "evil.example:80"}, {"content-type", "application/json"}},
       chat_body("m", false), 403, R"({"error":{"code":"FORBIDDEN","message":"Host not allowed: evil.example:80"}})"},
      {"host beside a different authority", {{"host", "localhost"}, {"content-type", "application/json"}},
       chat_body("m", false), 400, ""},
      {"header list over 64 KiB",
       {{"content-type", "application/json"}, {"x-a", std::string(17000, 'x')}, {"x-b", std::string(17000, 'x')},
        {"x-c", std::string(17000, 'x')}, {"x-d", std::string(17000, 'x')}},
       chat_body("m", false), 431, ""},
  };
  // Every case must be refused before it reaches the back end, so this count of mock requests must
  // not move.
  const std::size_t asked = upstream_->requests().size();
  H2Client client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is awaited before the next is sent on the same connection. A refusal that ended
    // the connection would therefore fail every later case.
    const H2Answer& a = client.wait(client.submit("POST", "/v1/chat/completions", c.headers, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.substr(0, c.body_start.size()), c.body_start);
    // As on HTTP/1.1, a refused origin or host is not told it may read the answer.
    if (c.status != 403) expect_cors(a);
    // A refusal is an ordinary HTTP answer on its stream, not an RST_STREAM.
    EXPECT_FALSE(a.reset.has_value());
  }
  // None of it cost the connection, nor asked the back end anything.
  EXPECT_EQ(client.wait(client.submit("GET", "/health")).status, 200U);
  // A GOAWAY here would mean the server gave up the whole connection over one refused stream.
  EXPECT_FALSE(client.goaway().has_value());
  EXPECT_EQ(upstream_->requests().size(), asked);
}

TEST_F(Http2Test, WholeAndStreamedChatAnswersByteForByte) {
  const std::string whole = R"({"id":"w","choices":[{"message":{"content":"hi"}}]})";
  // The mock serves queued responses in order, and this one answers the first POST below.
  upstream_->enqueue(MockResponse::json(200, whole));
  H2Client client(port());
  const H2Answer& w = client.wait(client.submit("POST", "/v1/chat/completions", kJson, chat_body("gpt-whole", false)));
  EXPECT_EQ(w.status, 200U);
  EXPECT_EQ(w.body, whole);
  EXPECT_EQ(w.header("content-length"), std::to_string(whole.size()));
  expect_cors(w);

  // Pieces a while apart: each must go out as it arrives, not gathered.
  const std::vector<std::string> events = {event(R"({"n":1})"), event(R"({"n":2})"), event(R"({"n":3})"),
                                           "data: [DONE]\n\n"};
  std::vector<MockPart> parts;
  // The 150ms goes with each piece, so the events reach the server spread out over time.
  for (const auto& e : events) parts.push_back({e, 150ms});
  upstream_->enqueue(MockResponse::event_stream(parts));
  const auto id = client.submit("POST", "/v1/chat/completions", kJson, chat_body("gpt-stream", true));
  // Runs the client until any body bytes arrive. The check on the next line demands exactly
  // events[0], which shows the server passed it on without waiting for the pieces the mock still
  // holds.
  ASSERT_TRUE(client.run_until([&] { return !client.answer(id).body.empty(); }));
  // The first event is out while the back end still holds the rest.
  EXPECT_EQ(client.answer(id).body, events[0]);
  const H2Answer& s = client.wait(id);
  EXPECT_EQ(s.status, 200U);
  EXPECT_TRUE(s.ended);
  EXPECT_FALSE(s.reset.has_value());
  // data_frames keeps each DATA payload apart, so equality means each event went out in its own
  // frame, with none split or merged.
  EXPECT_EQ(s.data_frames, events);
  EXPECT_EQ(s.header("content-type"), "text/event-stream");
  // Transfer-encoding has no place on HTTP/2 and must not be relayed.
  EXPECT_EQ(s.header("transfer-encoding"), std::nullopt);
  expect_cors(s);
}

TEST_F(Http2Test, ABackEndBreakingOffResetsItsStreamAndTheOtherGoesOn) {
  const std::string kept = event(R"({"n":"kept"})");
  const std::string fine = event(R"({"n":1})") + event(R"({"n":2})") + "data: [DONE]\n\n";
  // Answers by body content rather than queue order, because both streams reach the back end close
  // together and their order is not fixed.
  upstream_->set_handler([&](const test::RecordedRequest& req) {
    if (req.body.find("gpt-break") != std::string::npos) {
      MockResponse cut = MockResponse::event_stream({{kept, 0ms}});
      cut.close_mid_body = true;
      return cut;
    }
    // Still streaming when the other stream breaks.
    return MockResponse::event_stream({{fine.substr(0, 10), 0ms}, {fine.substr(10), 400ms}});
  });
  // The stats counter is shared across the suite, so only the difference between before and after
  // is checked.
  const auto before = test::stats_of(port());
  H2Client client(port());
  const auto ok = client.submit("POST", "/v1/chat/completions", kJson, chat_body("gpt-fine", true));
  const auto broken = client.submit("POST", "/v1/chat/completions", kJson, chat_body("gpt-break", true));
  const H2Answer& b = client.wait(broken);
  EXPECT_EQ(b.status, 200U);
  EXPECT_EQ(b.body, kept);
  // The head and one event got through, then the stream was reset with INTERNAL_ERROR rather than
  // ended, so the client can tell the answer was cut short.
  EXPECT_FALSE(b.ended);
  EXPECT_EQ(b.reset, NGHTTP2_INTERNAL_ERROR);
  // Checked before waiting on ok, while the mock still holds back its last piece.
  EXPECT_FALSE(client.answer(ok).closed) << "the other stream ended with the broken one";
  const H2Answer& o = client.wait(ok);
  EXPECT_EQ(o.body, fine);
  EXPECT_TRUE(o.ended);
  EXPECT_FALSE(o.reset.has_value());
  EXPECT_FALSE(client.goaway().has_value());
  EXPECT_EQ(test::counter(test::stats_of(port()), {"remote", "stream_mid_errors"}) -
                test::counter(before, {"remote", "stream_mid_errors"}),
            1U);
}

TEST_F(Http2Test, AClientResetEndsTheBackEndTransfer) {
  const struct {
    std::string name;
    MockResponse answer;
    // If true, the reset is sent after the first body bytes arrive. If false, it is sent while the
    // mock is still holding back the head.
    bool wait_for_first_event;
  } cases[] = {
      {"mid-stream",
       MockResponse::event_stream({{event(R"({"n":1})"), 0ms}, {event(R"({"n":2})"), 3000ms}, {event("{}"), 3000ms}}),
       true},
      {"before the head",
       [] {
         MockResponse late = MockResponse::event_stream({{event(R"({"n":1})"), 0ms}});
         // The whole answer, head included, waits 3000 ms, so the reset arrives while the server
         // is still waiting for the back end's head.
         late.delay = 3000ms;
         return late;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_->enqueue(c.answer);
    // Read after enqueue and before submit, so asked + 1 counts exactly this case's request.
    const std::size_t asked = upstream_->requests().size();
    H2Client client(port());
    const auto id = client.submit("POST", "/v1/chat/completions", kJson, chat_body("gpt-reset", true));
    if (c.wait_for_first_event) {
      ASSERT_TRUE(client.run_until([&] { return !client.answer(id).body.empty(); }));
    } else {
      // Makes sure the request has reached the mock first. Then the client is pumped for 200 ms
      // with a predicate that never holds, only so that frames can flow.
      ASSERT_TRUE(upstream_->wait_for_requests(asked + 1, 2s));
      client.run_until([] { return false; }, 200ms);
    }
    client.reset(id, NGHTTP2_CANCEL);
    const auto left = std::chrono::steady_clock::now();
    // requests().back() is this case's request. A close within 2000 ms, shorter than every delay
    // of 3000 ms, shows the server dropped the back-end connection instead of the mock finishing.
    EXPECT_TRUE(upstream_->wait_for_connection_closed(upstream_->requests().back().connection_id, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - left, 2000ms);
    // The connection itself serves on.
    EXPECT_EQ(client.wait(client.submit("GET", "/health")).status, 200U);
  }
}

TEST_F(Http2Test, AClosedWindowHoldsTheStreamUntilTheClientReadsOn) {
  std::vector<MockPart> parts;
  std::string all;
  for (int i = 0; i < 8; ++i) {
    // Eight parts of 1000 bytes, each made of one letter from 'a' to 'h'. all is 8000 bytes, and
    // the final compare would catch any reordering.
    parts.push_back({std::string(1000, static_cast<char>('a' + i)), 0ms});
    all += parts.back().data;
  }
  upstream_->enqueue(MockResponse::event_stream(parts));
  H2Options small;
  // A 1500-byte stream window that the client does not reopen by itself; only consume grants more
  // room.
  small.stream_window = 1500;
  small.auto_window_update = false;
  H2Client client(port(), small);
  const auto id = client.submit("POST", "/v1/chat/completions", kJson, chat_body("gpt-window", true));
  ASSERT_TRUE(client.run_until([&] { return client.answer(id).body.size() >= 1500; }));
  // After the first 1500 bytes, 300 ms more of pumping must bring nothing further.
  client.run_until([] { return false; }, 300ms);
  EXPECT_EQ(client.answer(id).body.size(), 1500U) << "sent past the stream window";
  EXPECT_FALSE(client.answer(id).ended);
  // Reading on opens the window, and the rest follows.
  std::size_t given = 0;
  // Each round gives back exactly the bytes received since the last round, e.g. 1500 the first
  // time. The loop ends once the stream is closed.
  ASSERT_TRUE(client.run_until([&] {
    const auto& a = client.answer(id);
    if (a.body.size() > given) {
      client.consume(id, a.body.size() - given);
      given = a.body.size();
    }
    return a.closed;
  }));
  EXPECT_EQ(client.answer(id).body, all);
  EXPECT_TRUE(client.answer(id).ended);
}

TEST_F(Http2Test, ARapidResetBurstEndsThatConnectionOnly) {
  // other connects before the burst, which shows that a connection already open survives it.
  H2Client other(port());
  H2Client abuser(port());
  // Opens and cancels up to 600 streams, stopping early once the connection is closed or a GOAWAY
  // has come.
  for (int i = 0; i < 600 && !abuser.connection_closed() && !abuser.goaway(); ++i) {
    const auto id = abuser.submit("POST", "/v1/chat/completions", kJson, std::nullopt, true);
    abuser.reset(id, NGHTTP2_CANCEL);
    // Every 50 rounds (i = 0, 50, 100, and so on) the client is pumped for 1 ms so that frames go
    // out and the server's frames are read.
    if (i % 50 == 0) abuser.run_until([] { return false; }, 1ms);
  }
  // The server may have sent GOAWAY or may already have dropped the connection; either one passes.
  EXPECT_TRUE(abuser.run_until([&] { return abuser.goaway().has_value(); }, 5000ms) || abuser.connection_closed());
  if (abuser.goaway()) {
    // The GOAWAY must carry an error code, not NO_ERROR.
    EXPECT_NE(*abuser.goaway(), NGHTTP2_NO_ERROR);
  }
  // Pumps up to 3 s more so that the close following the GOAWAY can be seen.
  EXPECT_TRUE(abuser.run_until([] { return false; }, 3000ms) || abuser.connection_closed());
  EXPECT_TRUE(abuser.connection_closed()) << "the connection stayed open after GOAWAY";

  // The existing connection, a fresh HTTP/2 connection and an HTTP/1.1 connection must all still
  // get 200.
  EXPECT_EQ(other.wait(other.submit("GET", "/health")).status, 200U);
  H2Client fresh(port());
  EXPECT_EQ(fresh.wait(fresh.submit("GET", "/health")).status, 200U);
  test::HttpClient http1(port());
  EXPECT_EQ(http1.request(http::verb::get, "/health").result_int(), 200U);
}

// The frames of a connection's byte stream: (type, payload) pairs.
std::vector<std::pair<int, std::string>> frames_of(std::string_view wire) {
  // Each frame has a 9-byte header: a big-endian payload length in bytes 0 to 2, the type in byte
  // 3, and then the payload. For example, length bytes 0x00 0x01 0x02 give 258.
  std::vector<std::pair<int, std::string>> out;
  while (wire.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(wire[i])); };
    const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    // A truncated last frame stops the parse and is dropped instead of being read past the end.
    if (wire.size() < 9 + length) break;
    out.emplace_back(static_cast<int>(byte(3)), std::string(wire.substr(9, length)));
    wire.remove_prefix(9 + length);
  }
  return out;
}

TEST_F(Http2Test, AProtocolErrorGetsGoawayAndTheConnectionCloses) {
  const struct {
    std::string name;
    std::string frames;  // after the preface and an empty SETTINGS
  } cases[] = {
      {"DATA on stream 0", std::string("\0\0\0\0\0\0\0\0\0", 9)},
      {"HEADERS on an even stream", std::string("\0\0\0\1\5\0\0\0\2", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpClient raw(port(), 5s);
    // Sends the client connection preface and an empty SETTINGS frame as raw bytes, ahead of the
    // case's frame.
    raw.send_raw(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9) + c.frames);
    // Reads until the server closes, so the test also requires the connection to end.
    const auto frames = frames_of(raw.read_until_closed());
    ASSERT_FALSE(frames.empty());
    // The server's own SETTINGS must come first.
    EXPECT_EQ(frames.front().first, NGHTTP2_SETTINGS);
    const auto goaway = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.first == NGHTTP2_GOAWAY; });
    ASSERT_NE(goaway, frames.end());
    // A GOAWAY payload is the last stream id in 4 bytes followed by a 32-bit big-endian error
    // code. Byte 7 is the low byte of that code.
    ASSERT_GE(goaway->second.size(), 8U);
    EXPECT_EQ(goaway->second[7], static_cast<char>(NGHTTP2_PROTOCOL_ERROR));
  }
}

TEST_F(Http2Test, CurlPriorKnowledgeAndUpgrade) {
  const std::string program = "/usr/bin/curl";
  // The test is skipped rather than failed when curl is missing from this path or was built
  // without HTTP/2.
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "no " << program;
  const auto curl = [&](std::vector<std::string> args) {
    test::ProcessOptions options;
    options.program = program;
    options.args = std::move(args);
    return test::run_process(options, 10s);
  };
  const auto version = curl({"-V"});
  if (version.out.find("HTTP2") == std::string::npos) GTEST_SKIP() << "curl without HTTP/2";
  const std::string base = "http://127.0.0.1:" + std::to_string(port());
  test::HttpClient http1(port());
  const std::string health = http1.request(http::verb::get, "/health").body();
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string expected;  // body, then the protocol curl reports
  } cases[] = {
      {"prior knowledge", {"--http2-prior-knowledge", base + "/health"}, health + "|2"},
      {"upgrade", {"--http2", base + "/health"}, health + "|2"},
      {"upgrade of a request with a body stays HTTP/1.1",
       {"--http2", "-H", "content-type: text/plain", "-d", "x", base + "/v1/chat/completions"},
       "Expected request with `Content-Type: application/json`|1.1"},
      {"streamed answer", {"--http2-prior-knowledge", "-H", "content-type: application/json", "-d",
                           chat_body("gpt-curl", true), base + "/v1/chat/completions"},
       event(R"({"n":1})") + "|2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this case reaches the back end. Queuing an answer for any other case would leave it for
    // a later test to receive.
    if (c.name == "streamed answer") upstream_->enqueue(MockResponse::event_stream({{event(R"({"n":1})"), 0ms}}));
    // -w appends | and the HTTP version curl used, so a single compare checks both body and
    // protocol, e.g. health + "|2".
    std::vector<std::string> args = {"-sS", "--max-time", "5", "-w", "|%{http_version}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = curl(args);
    EXPECT_EQ(run.status.code, 0) << run.err;
    // For the case with a body, "|1.1" in the expected text requires that the server answer
    // without switching to HTTP/2.
    EXPECT_EQ(run.out, c.expected);
  }
}

}  // namespace
}  // namespace korvald

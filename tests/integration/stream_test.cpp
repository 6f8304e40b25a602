// Streamed chat answers end to end: the real binary between a raw client and
// mock back ends that stream, fail, break off and stall on purpose.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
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
namespace net = boost::asio;
using namespace std::chrono_literals;
using test::KorvaldProcess;
using test::counter;
using test::MockBackend;
using test::stats_of;
using test::MockPart;
using test::MockResponse;

// What a client saw of one streamed exchange, read off the socket as is.
struct RawAnswer {
  // Filled by RawClient::read_all from the collected bytes; status stays 0 and the other fields
  // stay empty when no complete head arrived.
  unsigned status = 0;
  std::string head;     // status line and header fields, lower-cased names kept as sent
  std::string body;     // the chunked payload, decoded
  bool clean_end = false;  // the terminating chunk arrived

  // Matches a field by a case-insensitive regex that needs a CRLF before and after it. The status
  // line, which has no CRLF ahead of it, never matches, and the last field matches only because
  // head keeps its closing CRLF. The first match's value is returned.
  std::optional<std::string> header(std::string_view name) const {
    std::smatch m;
    const std::regex re("\r\n" + std::string(name) + ": ([^\r]*)\r\n", std::regex::icase);
    if (!std::regex_search(head, m, re)) return std::nullopt;
    return m[1].str();
  }
};

// Decodes as much of a chunked body as arrived.
void decode_chunked(std::string_view wire, RawAnswer& out) {
  // Each pass takes one hex size line and its data. For "5\r\nhello\r\n0\r\n\r\n" the first chunk
  // needs 1+2+5+2 = 10 bytes: "hello" is appended, those 10 bytes are dropped, and the next pass
  // meets the zero chunk.
  while (true) {
    const auto line_end = wire.find("\r\n");
    // A size line that is not yet complete means the stream was cut before it, so nothing more is
    // decoded.
    if (line_end == std::string_view::npos) return;
    const std::size_t size = std::stoul(std::string(wire.substr(0, line_end)), nullptr, 16);
    if (size == 0) {
      // clean_end is true only when the zero-size line is followed directly by the final empty
      // line; in the example, the rest after "0" is exactly CRLF CRLF.
      out.clean_end = wire.substr(line_end) == "\r\n\r\n";
      return;
    }
    // The chunk's data or its trailing CRLF did not fully arrive. Whatever data bytes came, at
    // most size of them, are kept, and decoding stops.
    if (wire.size() < line_end + 2 + size + 2) {
      out.body += wire.substr(line_end + 2, std::min(size, wire.size() - line_end - 2));
      return;
    }
    out.body += wire.substr(line_end + 2, size);
    wire.remove_prefix(line_end + 2 + size + 2);
  }
}

// Speaks HTTP over a plain socket, so the test sees the raw head and chunk framing exactly as the
// server sent them.
class RawClient {
 public:
  // io_ is declared before socket_, so it is built first and destroyed last, as the socket needs.
  explicit RawClient(unsigned short port) : socket_(io_) {
    socket_.connect({net::ip::make_address("127.0.0.1"), port});
    // SO_RCVTIMEO makes a stalled recv in read_until return an error after 10 s, which ends the
    // read loop instead of hanging the test.
    timeval tv{.tv_sec = 10, .tv_usec = 0};  // every read is bounded
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void post(const std::string& body, const test::HeaderList& headers = {}) {
    // Connection: close asks the server to close after one answer, which is what lets read_all
    // treat the close as the end of the exchange.
    std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
    // Extra headers go after the fixed ones, e.g. the Authorization bearer key that ties a request
    // to a profile.
    for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
    req += "\r\n" + body;
    net::write(socket_, net::buffer(req));
  }

  // Reads until `text` has arrived or the server closes.
  std::string read_until(std::string_view text) {
    // wire_ accumulates across calls, so the search also covers bytes read by earlier calls, and
    // the whole buffer is returned each time.
    while (wire_.find(text) == std::string::npos) {
      char buf[4096];
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      // Zero means the peer closed; a negative value is an error or the receive timeout. Either
      // one stops the loop with whatever has arrived.
      if (n <= 0) break;
      wire_.append(buf, static_cast<std::size_t>(n));
    }
    return wire_;
  }

  RawAnswer read_all() {
    // The marker is not expected in any answer, so this reads until the server closes or the read
    // times out.
    read_until(std::string_view("\x01never\x02"));
    RawAnswer out;
    const auto head_end = wire_.find("\r\n\r\n");
    if (head_end == std::string::npos) return out;
    out.head = wire_.substr(0, head_end + 2);
    // The three status digits sit at offsets 9 to 11 of a line such as "HTTP/1.1 200 OK".
    out.status = static_cast<unsigned>(std::stoul(wire_.substr(9, 3)));
    // An optional compares equal to a string only when it holds one, so a missing field takes the
    // else branch; the value must be exactly "chunked".
    if (out.header("transfer-encoding") == "chunked") {
      decode_chunked(std::string_view(wire_).substr(head_end + 4), out);
    } else {
      out.body = wire_.substr(head_end + 4);
      // Without chunked framing the body ends at the close, so there is no terminator that could
      // be missing.
      out.clean_end = true;
    }
    return out;
  }

  void close() { socket_.close(); }

 private:
  net::io_context io_;
  net::ip::tcp::socket socket_;
  std::string wire_;
};

// Serializing a JSON string yields the quoted, escaped literal, so the text may hold quotes or
// control characters.
std::string quote(std::string_view text) { return json::serialize(json::string(text)); }

// "stream":true asks for an event-stream answer; the model name and the question decide the route.
std::string stream_body(std::string_view model, std::string_view question) {
  return R"({"model":)" + quote(model) + R"(,"messages":[{"role":"user","content":)" + quote(question) +
         R"(}],"stream":true})";
}

// "run the tests" is a SHELL question: fast local. "it crashed" is remote.
const std::string kShell = "run the tests";
const std::string kDebug = "it crashed";

// Frames one server-sent event: a data line followed by the blank line that ends it.
std::string event(std::string_view json_text) { return "data: " + std::string(json_text) + "\n\n"; }

// The servers live for the whole suite, so their stats are shared by all tests; tests therefore
// compare increases instead of absolute values.
std::uint64_t delta(const json::value& before, const json::value& after, std::initializer_list<std::string_view> path) {
  return counter(after, path) - counter(before, path);
}

class StreamTest : public ::testing::Test {
 protected:
  // The mocks are built first because the config lambdas read their URLs. refused_port names a
  // port that nothing accepts on.
  static void SetUpTestSuite() {
    local_ = std::make_unique<MockBackend>();
    upstream_ = std::make_unique<MockBackend>();
    const std::string refused = "http://127.0.0.1:" + std::to_string(MockBackend::refused_port());
    // The lambda receives the bind address and returns YAML config. A request that sends the team
    // profile's key "team-key" is counted under per_profile "team".
    server_ = std::make_unique<KorvaldProcess>([](const std::string& bind) {
      return "server:\n  bind: \"" + bind + "\"\n  upstream_url: \"" + upstream_->url("/v1") +
             "\"\nllm:\n  model: \"local-model\"\n  endpoint: \"" + local_->url("/v1/chat/completions") +
             "\"\napi_key_profiles:\n  - name: \"team\"\n    key: \"team-key\"\n    chain: []\n";
    });
    // Here the local LLM and the "dead" upstream serving dead-model both point at the refused
    // port, while the default upstream stays the working mock.
    down_ = std::make_unique<KorvaldProcess>([&](const std::string& bind) {
      return "server:\n  bind: \"" + bind + "\"\n  upstream_url: \"" + upstream_->url("/v1") +
             "\"\nllm:\n  model: \"local-model\"\n  endpoint: \"" + refused +
             "/v1/chat/completions\"\nupstreams:\n  - name: \"dead\"\n    url: \"" + refused +
             "/v1\"\n    models: [\"dead-model\"]\n";
    });
  }
  static void TearDownTestSuite() {
    // The processes are stopped first, so the mocks they talk to are still up while they shut
    // down.
    server_.reset();
    down_.reset();
    local_.reset();
    upstream_.reset();
  }

  static std::unique_ptr<MockBackend> local_;
  static std::unique_ptr<MockBackend> upstream_;
  static std::unique_ptr<KorvaldProcess> server_;  // every back end up
  static std::unique_ptr<KorvaldProcess> down_;    // local LLM and "dead-model" refused
};

// Static data members need these out-of-class definitions; they stay null until SetUpTestSuite
// runs.
std::unique_ptr<MockBackend> StreamTest::local_;
std::unique_ptr<MockBackend> StreamTest::upstream_;
std::unique_ptr<KorvaldProcess> StreamTest::server_;
std::unique_ptr<KorvaldProcess> StreamTest::down_;

TEST_F(StreamTest, RelaysEveryByteAcrossOddChunkBoundariesWithTheStreamHeaders) {
  // One event split inside "data:", inside the JSON and between CR and LF.
  const std::string events = event(R"({"choices":[{"delta":{"content":"Hel"}}]})") +
                             "da" "ta: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r" "\n\r\n" +
                             event(R"({"usage":{"prompt_tokens":11,"completion_tokens":4}})") + "data: [DONE]\n\n";
  std::vector<MockPart> parts;
  // Cutting every 7 bytes with no delay puts boundaries inside "data:", inside the JSON and
  // between CR and LF. The relay must pass them on without re-framing or waiting for whole events.
  for (std::size_t at = 0; at < events.size(); at += 7) parts.push_back({events.substr(at, 7), 0ms});
  MockResponse answer = MockResponse::event_stream(parts);
  // The names are in mixed case. The rate-limit field must reach the client, the request id must
  // not come back under either name, and the unrelated field must be dropped.
  answer.headers = {{"X-RateLimit-Remaining-Requests", "9"}, {"x-request-id", "r1"}, {"x-other", "no"}};
  upstream_->enqueue(answer);

  const json::value before = stats_of(server_->port());
  // logs() only grows, so searching from its old size looks only at lines that this request
  // produced.
  const std::size_t mark = server_->logs().size();
  RawClient client(server_->port());
  client.post(stream_body("gpt-remote", kDebug), {{"Authorization", "Bearer team-key"}});
  const RawAnswer got = client.read_all();

  EXPECT_EQ(got.status, 200U);
  // Byte-for-byte equality: the relayed body is the back end's event stream unchanged, including
  // the event that ends in \r\n\r\n.
  EXPECT_EQ(got.body, events);
  EXPECT_TRUE(got.clean_end);
  // Returns where the name followed by ": " starts in the head, or npos. Passing three lines
  // joined by CRLF checks that the three stream headers come in this order with nothing between
  // them.
  const auto at = [&](std::string_view name) { return got.head.find(std::string(name) + ": "); };
  EXPECT_LT(at("content-type: text/event-stream\r\ncache-control: no-cache\r\nx-accel-buffering"), got.head.size())
      << got.head;
  EXPECT_EQ(got.header("x-accel-buffering"), "no");
  EXPECT_EQ(got.header("X-RateLimit-Remaining-Requests"), "9");
  EXPECT_EQ(got.header("x-korvald-request-id"), std::nullopt);
  EXPECT_EQ(got.header("x-other"), std::nullopt);

  EXPECT_TRUE(server_->wait_for_log("Stream complete (model=gpt-remote elapsed=", mark));
  // The logged byte count equals the length of the whole event stream.
  EXPECT_NE(server_->logs().find("bytes=" + std::to_string(events.size()) + ")", mark), std::string::npos);
  const json::value after = stats_of(server_->port());
  // The 11 and 4 come from the usage event in the stream; they are counted for the remote route,
  // for the model and for the key's profile.
  EXPECT_EQ(delta(before, after, {"remote", "stream_requests"}), 1U);
  EXPECT_EQ(delta(before, after, {"remote", "stream_input_tokens"}), 11U);
  EXPECT_EQ(delta(before, after, {"remote", "stream_output_tokens"}), 4U);
  EXPECT_EQ(delta(before, after, {"per_model", "gpt-remote", "input_tokens"}), 11U);
  EXPECT_EQ(delta(before, after, {"per_profile", "team", "output_tokens"}), 4U);
}

TEST_F(StreamTest, NonSuccessAnswersAreRelayedAsEventStreams) {
  // Each case names the mock that must fail, a model and question that route to it, and the log
  // line the server must write.
  const struct {
    std::string name;
    MockBackend* backend;
    std::string model;
    std::string question;
    unsigned status;
    std::string line;
  } cases[] = {
      {"remote 429", upstream_.get(), "gpt-remote", kDebug, 429,
       "Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-remote local=false)"},
      {"local 500", local_.get(), "local-model", kShell, 500,
       "Stream upstream returned non-2xx: 500 Internal Server Error (model=local-model local=true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockResponse answer = MockResponse::json(c.status, R"({"error":"busy"})");
    answer.headers = {{"x-ratelimit-reset", "3s"}};
    c.backend->enqueue(answer);
    const std::size_t mark = server_->logs().size();
    RawClient client(server_->port());
    client.post(stream_body(c.model, c.question));
    const RawAnswer got = client.read_all();
    EXPECT_EQ(got.status, c.status);
    // Even an error answer to a stream request is labelled text/event-stream, while its body is
    // the back end's JSON unchanged.
    EXPECT_EQ(got.header("content-type"), "text/event-stream");
    EXPECT_EQ(got.body, R"({"error":"busy"})");
    EXPECT_TRUE(server_->wait_for_log(c.line, mark)) << server_->logs().substr(mark);
  }
}

TEST_F(StreamTest, LocalFourHundredsAndTheOverflowFallback) {
  // A context-overflow answer from the local LLM. The cases differ in who asked for local and in
  // what the fallback returns.
  const std::string overflow = R"({"error":"the request exceeds the available context size"})";
  const struct {
    std::string name;
    std::string model;      // local-model: explicit; anything else with kShell: fast-routed
    std::string local_body;
    std::optional<MockResponse> remote;  // the fallback's answer, when one is expected
    unsigned status;
    std::string body;
    // Whether the client gets text/event-stream rather than application/json.
    bool streamed;
    std::vector<std::string> lines;
  } cases[] = {
      {"no overflow: passed through", "gpt-fast", R"({"error":"bad grammar"})", std::nullopt, 400,
       R"({"error":"bad grammar"})", false, {R"(Local LLM 400 (model=gpt-fast): {"error":"bad grammar"})"}},
      {"CONTEXT in capitals is no overflow", "gpt-fast", "CONTEXT LIMIT", std::nullopt, 400, "CONTEXT LIMIT", false,
       {"Local LLM 400 (model=gpt-fast): CONTEXT LIMIT"}},
      {"overflow on an explicit request", "local-model", overflow, std::nullopt, 400, overflow, false,
       {"Local LLM 400 (model=local-model)", "Context overflow on explicit local request (model=local-model) — not falling back"}},
      {"overflow fallback answered 2xx", "gpt-fast", overflow,
       MockResponse::event_stream({{event(R"({"usage":{"prompt_tokens":2,"completion_tokens":1}})"), 0ms}}), 200,
       event(R"({"usage":{"prompt_tokens":2,"completion_tokens":1}})"), true,
       {"Context overflow — falling back to remote for model=gpt-fast",
        "Fallback request: url=" + upstream_->url("/v1/chat/completions") + " model=gpt-fast auth_source=none",
        "Fallback to remote succeeded: status=200 OK"}},
      {"overflow fallback answered 401", "gpt-fast", overflow, MockResponse::json(401, R"({"error":"key"})"), 401,
       R"({"error":"key"})", false, {R"(Fallback to remote failed: status=401 Unauthorized body={"error":"key"})"}},
      // Over the bound of a whole answer: read as a failure, so as empty.
      {"a 400 body over 64 MiB counts as empty", "gpt-fast", std::string(64 * 1024 * 1024 + 1, 'x'), std::nullopt,
       400, "", false, {"Local LLM 400 (model=gpt-fast): \n"}},
  };
  // The last case sends 64 * 1024 * 1024 + 1 = 67,108,865 bytes, one byte over the bound, so the
  // log shows an empty body and the client gets an empty 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with a local 400; only the cases with a remote answer also queue one
    // upstream.
    local_->enqueue(MockResponse::json(400, c.local_body));
    if (c.remote) upstream_->enqueue(*c.remote);
    // Taken before the request, so the assertion below counts only the upstream calls that this
    // case caused.
    const std::size_t upstream_seen = upstream_->requests().size();
    const std::size_t mark = server_->logs().size();
    RawClient client(server_->port());
    const std::string body = stream_body(c.model, kShell);
    client.post(body);
    const RawAnswer got = client.read_all();
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    // Only the successful fallback answers as an event stream; the local 400s and the failed
    // fallback answer as JSON.
    EXPECT_EQ(got.header("content-type"), c.streamed ? "text/event-stream" : "application/json");
    for (const std::string& line : c.lines) EXPECT_TRUE(server_->wait_for_log(line, mark)) << line;
    const auto requests = upstream_->requests();
    // ASSERT stops this case here, because requests.back() below must be the fallback request this
    // case made.
    ASSERT_EQ(requests.size() - upstream_seen, c.remote ? 1U : 0U);
    // The fallback carries the client's own model and messages.
    if (c.remote) {
      EXPECT_EQ(requests.back().body, body);
    }
  }
}

TEST_F(StreamTest, OnlyWellFormedLimitAndRetryHeadersReachTheClient) {
  // A bare CR inside a value would let the back end start a header line of its own.
  const std::string split = "abc\rSet-Cookie: session=x";
  MockResponse busy = MockResponse::json(429, R"({"error":"busy"})");
  // One back-end answer mixes fields that pass with fields that do not. A control byte in a name,
  // a blank in a name and a bare CR in a value each get a field rejected, and x-request-id is not
  // relayed.
  busy.headers = {
      {"x-request-id", "r1"},
      {"Retry-After", "7"},
      {"x-ratelimit-\x01" "bad", "1"},
      {"x-ratelimit-reset requests", "1"},
      {"x-ratelimit-limit-requests", split},
      {"retry-after-ms", "7000"},
      {"retry-after", split},
      {"x-ratelimit-remaining-requests", "0"},
  };
  const std::string overflow = R"({"error":"the request exceeds the available context size"})";
  const struct {
    std::string name;
    std::string model;
    std::string question;
    bool through_overflow;  // local 400 first, then the remote fallback answers
    std::string content_type;
  } cases[] = {
      {"remote answer", "headers-remote", kDebug, false, "text/event-stream"},
      {"failed overflow fallback", "headers-fallback", kShell, true, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.through_overflow) local_->enqueue(MockResponse::json(400, overflow));
    upstream_->enqueue(busy);
    RawClient client(server_->port());
    client.post(stream_body(c.model, c.question));
    const RawAnswer got = client.read_all();
    EXPECT_EQ(got.status, 429U);
    EXPECT_EQ(got.header("content-type"), c.content_type);
    EXPECT_EQ(got.body, R"({"error":"busy"})");
    // Exactly these three, in the back end's order, and nothing else of its own.
    std::vector<std::string> relayed;
    // getline splits on LF only, so each collected line keeps its CR, which is why the expected
    // strings end in \r.
    std::istringstream lines(got.head);
    for (std::string line; std::getline(lines, line);) {
      std::string lowered = line;
      // Lowered only to match the prefixes; the original line is the one kept, so the check also
      // covers the name's case as the back end sent it.
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // set-cookie and x-korvald are in the list so that any such line also shows up in the
      // comparison below.
      for (const std::string_view prefix : {"x-ratelimit", "x-request", "retry-after", "x-korvald", "set-cookie"})
        if (lowered.starts_with(prefix)) relayed.push_back(line);
    }
    EXPECT_EQ(relayed, (std::vector<std::string>{"Retry-After: 7\r", "retry-after-ms: 7000\r",
                                                 "x-ratelimit-remaining-requests: 0\r"}))
        << got.head;
    // Also catches a Set-Cookie that appears inside another line.
    EXPECT_EQ(got.head.find("Set-Cookie"), std::string::npos) << got.head;
  }
  // Recorded for the remote answer only, and without the retry headers.
  const json::value doc = stats_of(server_->port());
  // Only the remaining-requests field is stored under the remote model; the retry fields are
  // relayed but not stored.
  EXPECT_EQ(doc.at("per_model").at("headers-remote").at("rate_limits"),
            json::value(json::object{{"x-ratelimit-remaining-requests", "0"}}));
}

TEST_F(StreamTest, SendFailures) {
  {
    // All three cases use down_, whose local LLM and dead-model upstream refuse connections.
    SCOPED_TRACE("explicit local: no fallback");
    const std::size_t seen = upstream_->requests().size();
    const std::size_t mark = down_->logs().size();
    RawClient client(down_->port());
    client.post(stream_body("local-model", kShell));
    const RawAnswer got = client.read_all();
    EXPECT_EQ(got.status, 502U);
    EXPECT_NE(got.body.find("Upstream error: Local LLM unavailable: "), std::string::npos) << got.body;
    EXPECT_TRUE(down_->wait_for_log("— explicit local request, not falling back", mark));
    // The upstream count must not move: an explicit local-model request gets a 502 and no remote
    // attempt.
    EXPECT_EQ(upstream_->requests().size(), seen);
  }
  {
    SCOPED_TRACE("fast local: connect fallback relays the remote stream, counted once as local");
    // Queued for the fallback. The fast-routed request fails to connect locally and is sent on to
    // the working upstream.
    upstream_->enqueue(MockResponse::event_stream({{event(R"({"usage":{"prompt_tokens":3,"completion_tokens":2}})"), 0ms}}));
    const json::value before = stats_of(down_->port());
    const std::size_t mark = down_->logs().size();
    RawClient client(down_->port());
    const std::string body = stream_body("gpt-fast", kShell);
    client.post(body);
    const RawAnswer got = client.read_all();
    EXPECT_EQ(got.status, 200U);
    EXPECT_EQ(got.body, event(R"({"usage":{"prompt_tokens":3,"completion_tokens":2}})"));
    EXPECT_EQ(upstream_->requests().back().body, body);
    const std::string line = "Local LLM stream failed (model=gpt-fast elapsed=";
    EXPECT_TRUE(down_->wait_for_log(line, mark));
    EXPECT_TRUE(down_->wait_for_log("— falling back to remote", mark));
    EXPECT_TRUE(down_->wait_for_log("Stream complete (model=gpt-fast", mark));
    const json::value after = stats_of(down_->port());
    // The request is counted once, under llm, while the remote answer's tokens are counted under
    // remote and under the model.
    EXPECT_EQ(delta(before, after, {"llm", "stream_requests"}), 1U);
    EXPECT_EQ(delta(before, after, {"remote", "stream_requests"}), 0U);
    EXPECT_EQ(delta(before, after, {"remote", "stream_input_tokens"}), 3U);
    EXPECT_EQ(delta(before, after, {"per_model", "gpt-fast", "output_tokens"}), 2U);
  }
  {
    SCOPED_TRACE("remote: error and a probe of the port the URL names");
    const std::size_t mark = down_->logs().size();
    RawClient client(down_->port());
    // dead-model is served by the "dead" upstream, whose URL names the refused port.
    client.post(stream_body("dead-model", kDebug));
    const RawAnswer got = client.read_all();
    EXPECT_EQ(got.status, 502U);
    EXPECT_NE(got.body.find("Upstream error: Failed to call upstream: "), std::string::npos) << got.body;
    EXPECT_TRUE(down_->wait_for_log("Stream connect failed (model=dead-model elapsed=", mark));
    // The log flags say the failure was in connecting, not a timeout, a body error or a decoding
    // error.
    EXPECT_NE(down_->logs().find("connect=true timeout=false body=false decode=false): ", mark), std::string::npos);
    const std::string probe =
        "TCP probe 127.0.0.1:" + std::to_string(MockBackend::refused_port()) + " → unreachable: ";
    // The refused port is fresh per call; match the shape instead of the number.
    EXPECT_TRUE(down_->wait_for_log("TCP probe 127.0.0.1:", mark)) << down_->logs().substr(mark);
    EXPECT_TRUE(std::regex_search(down_->logs().substr(mark), std::regex(R"(TCP probe 127\.0\.0\.1:\d+ → unreachable: )")))
        << down_->logs().substr(mark);
    // The probe must use the port named in the URL; ":443" would mean a default port was probed
    // instead. probe is only printed when this check fails.
    EXPECT_EQ(down_->logs().find(":443", mark), std::string::npos) << probe;
  }
}

TEST_F(StreamTest, BackEndBreakingOffMidStreamBreaksTheClientsStream) {
  const std::string first(1000, 'a');
  // close_mid_body makes the mock drop the connection after the 1000 body bytes, without ending
  // the stream.
  MockResponse answer = MockResponse::event_stream({{first, 0ms}});
  answer.close_mid_body = true;
  upstream_->enqueue(answer);
  const json::value before = stats_of(server_->port());
  const std::size_t mark = server_->logs().size();
  RawClient client(server_->port());
  client.post(stream_body("gpt-break", kDebug));
  const RawAnswer got = client.read_all();
  // The 200 head was sent before the break, so the client sees success with a truncated body and
  // no terminating chunk.
  EXPECT_EQ(got.status, 200U);
  EXPECT_EQ(got.body, first);
  EXPECT_FALSE(got.clean_end);
  EXPECT_TRUE(server_->wait_for_log("Stream mid-response disconnect (model=gpt-break elapsed=", mark));
  // bytes counts what was relayed before the break.
  EXPECT_NE(server_->logs().find("bytes=1000 connect=false", mark), std::string::npos) << server_->logs().substr(mark);
  EXPECT_EQ(delta(before, stats_of(server_->port()), {"remote", "stream_mid_errors"}), 1U);
}

TEST_F(StreamTest, ClientLeavingMidStreamEndsTheBackEndTransfer) {
  // Without the end of the transfer the back end would write on for 6 s and
  // then keep the connection for reuse; the mock sees a hang-up at once.
  upstream_->enqueue(MockResponse::event_stream(
      {{event(R"({"n":1})"), 0ms}, {event(R"({"n":2})"), 3000ms}, {event(R"({"n":3})"), 3000ms}}));
  const json::value before = stats_of(server_->port());
  const std::size_t mark = server_->logs().size();
  {
    RawClient client(server_->port());
    client.post(stream_body("gpt-leave", kDebug));
    // Waits only for the first event, which the mock sends at once; the next one is due 3 s later.
    client.read_until(R"({"n":1})");
    client.close();
  }
  // The close must reach the mock within 2 s, before the second event is due at 3 s.
  EXPECT_TRUE(upstream_->wait_for_connection_closed(upstream_->requests().back().connection_id, 2000ms));
  // Gives the server time to write any log line it would write for this request.
  std::this_thread::sleep_for(200ms);
  // A client leaving is no back-end fault: there must be no log line with this model and no
  // mid-stream error counted.
  EXPECT_EQ(server_->logs().find("(model=gpt-leave", mark), std::string::npos) << server_->logs().substr(mark);
  EXPECT_EQ(delta(before, stats_of(server_->port()), {"remote", "stream_mid_errors"}), 0U);
}

TEST_F(StreamTest, ClientLeavingBeforeTheHeadEndsTheBackEndRequest) {
  // Each case names the mock that gets the request; the fast local case also checks that no remote
  // fallback is tried.
  const struct {
    std::string name;
    MockBackend* backend;
    std::string model;
    std::string question;
  } cases[] = {
      {"remote", upstream_.get(), "gpt-early", kDebug},
      {"fast local: no connect fallback either", local_.get(), "gpt-early-local", kShell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockResponse late = MockResponse::event_stream({{event(R"({"n":1})"), 0ms}});
    // The mock holds back its head for 3 s, so the client leaves while the server is still waiting
    // for it.
    late.delay = 3000ms;
    c.backend->enqueue(late);
    const std::size_t asked = c.backend->requests().size();
    const std::size_t local_seen = local_->requests().size();
    const std::size_t upstream_seen = upstream_->requests().size();
    const std::size_t mark = server_->logs().size();
    {
      RawClient client(server_->port());
      client.post(stream_body(c.model, c.question));
      // Closing only after the back end has the request, plus 200 ms, makes the server see the
      // close while its back-end request is in flight.
      ASSERT_TRUE(c.backend->wait_for_requests(asked + 1, 2s)) << "the back end was not asked";
      std::this_thread::sleep_for(200ms);
      client.close();
    }
    const auto left = std::chrono::steady_clock::now();
    // 1500 ms is well under the 3000 ms delay, so a close within that time can only come from the
    // server ending the request.
    EXPECT_TRUE(c.backend->wait_for_connection_closed(c.backend->requests().back().connection_id, 1500ms))
        << "the back end was left to answer";
    EXPECT_LT(std::chrono::steady_clock::now() - left, 1500ms);
    EXPECT_TRUE(server_->wait_for_log("Client left before the answer; back-end request ended (model=" + c.model, mark))
        << server_->logs().substr(mark);
    // Summed over both mocks, there must be exactly this one request, so the fast local case made
    // no remote fallback.
    EXPECT_EQ(local_->requests().size() - local_seen + upstream_->requests().size() - upstream_seen, 1U);
  }
}

}  // namespace
}  // namespace korvald

/*
 * Tests the promises every HttpClient engine keeps, plus the proxy handling of the client the
 * server builds. HttpClientTest is parameterized over kEngines, so each TEST_P runs once with the
 * native engine and once with the curl engine; ServerClientTest keeps the fixture's default
 * factory, make_http_client. Each test queues answers on the fixture's MockBackend in the order
 * its sends consume them. It then builds a client with make_client and drives a coroutine through
 * run or run_all. Finally it checks both what the coroutine saw and what the back end recorded:
 * requests, connection ids, and open and accepted connections.
 */
#include "server/outbound/client.hpp"
#include "server/outbound/curl/curl_client.hpp"
#include "server/outbound/http_client.hpp"
#include "server/outbound/native/native_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "server/outbound/client_fixture.hpp"
#include "support/mock_backend.hpp"

namespace korvald {
namespace {

using namespace client_test;

// Every engine behind HttpClient keeps the same promises: the contract tests
// below run against each of them.
struct EngineCase {
  // Becomes the suffix of every test name through the name generator below, so it has to be a
  // valid gtest name.
  const char* name;
  // A plain function pointer taking the fixture's loops and settings; the captureless lambdas in
  // kEngines convert to it.
  Result<HttpClient, ClientError> (*make)(Loops, HttpClientSettings);
};

// Each entry adds one instantiation of every HttpClientTest test, so an engine listed here is held
// to the whole contract.
const EngineCase kEngines[] = {
    {"native", [](Loops loops, HttpClientSettings s) { return make_native_client(loops, std::move(s)); }},
    {"curl", [](Loops loops, HttpClientSettings s) { return make_curl_client(loops, std::move(s)); }},
};

// The contract: run once per engine.
class HttpClientTest : public ClientFixture, public ::testing::WithParamInterface<EngineCase> {
 protected:
  // Replaces the fixture's default factory, so make_client and any direct create call build the
  // current parameter's engine instead of make_http_client.
  Result<HttpClient, ClientError> create(Loops loops, HttpClientSettings settings) override {
    return GetParam().make(loops, std::move(settings));
  }
};

// Names each instantiation after its engine, so test names end in /native or /curl.
INSTANTIATE_TEST_SUITE_P(Engines, HttpClientTest, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<EngineCase>& engine) { return std::string(engine.param.name); });

// The client the server builds: native for direct requests, curl through proxies.
using ServerClientTest = ClientFixture;

// --- whole answers ------------------------------------------------------------

TEST_P(HttpClientTest, RelaysStatusRepeatedHeadersAndBodyWhateverTheStatus) {
  struct Case {
    unsigned status;
    std::string reason;
  };
  // Two of the three statuses are errors, to show that status, reason, headers and body are
  // relayed the same way whatever the status; the three sends below consume one queued answer
  // each.
  const std::vector<Case> cases = {{200, "OK"}, {429, "Too Many Requests"}, {503, "Service Unavailable"}};
  for (const auto& c : cases) {
    // The doubled braces are fmt escapes: for status 429 the body reads {"id":"x","status":429}.
    MockResponse r = MockResponse::json(c.status, fmt::format(R"({{"id":"x","status":{}}})", c.status));
    // Two Set-Cookie headers split by another header check that repeats reach the caller
    // separately and in their order, not merged.
    r.headers.emplace_back("Set-Cookie", "a=1");
    r.headers.emplace_back("X-RateLimit-Remaining-Requests", "99");
    r.headers.emplace_back("Set-Cookie", "b=2");
    backend_.enqueue(r);
  }
  HttpClient client = make_client();

  struct Seen {
    unsigned status;
    std::string reason;
    HeaderList headers;
    std::string body;
  };
  // The sends run one after another in a single coroutine; a failed send or body read throws, and
  // run rethrows it from the future, which fails the test.
  auto seen = run([&]() -> asio::awaitable<std::vector<Seen>> {
    std::vector<Seen> out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ClientRequest rq = ClientRequest::post_json(backend_.url(), R"({"model":"m","messages":[]})");
      rq.headers.emplace_back("authorization", "Bearer sk-test");
      rq.headers.emplace_back("user-agent", "probe/1.0");
      auto r = co_await client.send(std::move(rq));
      if (!r) throw std::runtime_error(r.error().debug());
      auto body = co_await r->body.read_all();
      if (!body) throw std::runtime_error(body.error().debug());
      out.push_back({r->status, r->reason, r->headers, *body});
    }
    co_return out;
  }());

  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    EXPECT_EQ(seen[i].status, cases[i].status);
    EXPECT_EQ(seen[i].reason, cases[i].reason);
    EXPECT_EQ(seen[i].body, fmt::format(R"({{"id":"x","status":{}}})", cases[i].status));
    std::vector<std::string> cookies;
    for (const auto& [n, v] : seen[i].headers)
      if (n == "Set-Cookie") cookies.push_back(v);
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    // Looked up with a lower-case name while the back end sent mixed case, so the lookup must not
    // depend on the case of header names.
    EXPECT_EQ(find_header(seen[i].headers, "x-ratelimit-remaining-requests"), "99");
    EXPECT_EQ(find_header(seen[i].headers, "content-type"), "application/json");
  }

  // What the back end received: the caller's headers, one JSON content type,
  // and nothing that would make it compress or hold back the answer.
  const auto requests = backend_.requests();
  // Exactly one recorded request per case: nothing was retried or sent twice.
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& rq : requests) {
    EXPECT_EQ(rq.method, "POST");
    EXPECT_EQ(rq.target, "/v1/chat/completions");
    EXPECT_EQ(rq.body, R"({"model":"m","messages":[]})");
    EXPECT_EQ(rq.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(rq.header("user-agent"), "probe/1.0");
    int content_types = 0;
    for (const auto& [n, v] : rq.headers) {
      // Either spelling is counted, so two Content-Type headers in any mix of case would make the
      // count two.
      if (n != "content-type" && n != "Content-Type") continue;
      ++content_types;
      EXPECT_EQ(v, "application/json");
    }
    EXPECT_EQ(content_types, 1);
    EXPECT_FALSE(rq.header("expect").has_value());
    EXPECT_FALSE(rq.header("accept-encoding").has_value());
  }
}

TEST_P(HttpClientTest, BodyBytesArriveExactlyAsSent) {
  // An odd size, 1,048,593 bytes, that no chunk size below divides evenly.
  const std::string large = random_bytes(1024 * 1024 + 17, 7);
  struct Case {
    std::string name;
    MockResponse response;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    MockResponse r;
    r.body = large;
    cases.push_back({"one megabyte with a content length", r, large});
  }
  {
    MockResponse r;
    // Splits the same bytes into 27 parts: 26 of 40,000 bytes and a last one of 8,593.
    for (std::size_t at = 0; at < large.size(); at += 40000) r.parts.push_back({large.substr(at, 40000), 0ms});
    cases.push_back({"one megabyte in chunks", r, large});
  }
  {
    // Compressed bytes are passed on as they came, not decoded.
    MockResponse r;
    r.headers.emplace_back("Content-Encoding", "gzip");
    r.body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00", 21);
    // The expected body is the very bytes sent, so any decoding by the client fails the
    // comparison.
    cases.push_back({"gzip-encoded body", r, r.body});
  }
  {
    MockResponse r;
    // A 204 with no body set: read_all must return an empty string rather than wait for bytes.
    r.status = 204;
    cases.push_back({"empty body", r, ""});
  }
  for (const auto& c : cases) backend_.enqueue(c.response);
  HttpClient client = make_client();
  // The same 1 MiB binary request body goes out with every send and is compared byte for byte on
  // the back end below.
  const std::string request_body = random_bytes(1024 * 1024, 11);

  auto bodies = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ClientRequest rq;
      rq.url = backend_.url();
      rq.headers.emplace_back("content-type", "application/octet-stream");
      rq.body = request_body;
      auto r = co_await client.send(std::move(rq));
      if (!r) throw std::runtime_error(r.error().debug());
      auto body = co_await r->body.read_all();
      if (!body) throw std::runtime_error(body.error().debug());
      out.push_back(std::move(*body));
    }
    co_return out;
  }());

  ASSERT_EQ(bodies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(bodies[i].size(), cases[i].expected.size());
    // EXPECT_TRUE reports a mismatch without printing both megabyte-sized strings, as EXPECT_EQ
    // would.
    EXPECT_TRUE(bodies[i] == cases[i].expected);
  }
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& rq : requests) EXPECT_TRUE(rq.body == request_body);
}

TEST_P(HttpClientTest, HeadArrivesBeforeTheBody) {
  // The only part waits 1500 ms, so the head goes out well before any body byte.
  backend_.enqueue(MockResponse::event_stream({{"data: late\n\n", 1500ms}}));
  HttpClient client = make_client();
  struct Timing {
    double head_after;
    double chunk_after;
    std::string chunk;
  };
  auto timing = run([&]() -> asio::awaitable<Timing> {
    const auto start = Clock::now();
    auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
    if (!r) throw std::runtime_error(r.error().debug());
    // Taken as soon as send returns: send must resolve on the head, not once the body is in.
    const double head_after = seconds_since(start);
    auto chunk = co_await r->body.next();
    if (!chunk || !chunk->has_value()) throw std::runtime_error("no first chunk");
    co_return Timing{head_after, seconds_since(start), **chunk};
  }());
  EXPECT_LT(timing.head_after, 1.0);
  // 1.4 rather than 1.5 leaves room for timer slack around the 1500 ms delay.
  EXPECT_GE(timing.chunk_after, 1.4);
  EXPECT_EQ(timing.chunk, "data: late\n\n");
}

// --- failures -------------------------------------------------------------------

TEST_P(HttpClientTest, SendFailuresAreClassified) {
  struct Case {
    std::string name;
    std::string url;
    ClientError::Kind kind;
  };
  // Three ways to fail before any answer: a refused connect counts as Connect, while an unparsable
  // URL and an unknown scheme both count as Other.
  const std::vector<Case> cases = {
      {"refused port", fmt::format("http://127.0.0.1:{}/v1/chat/completions", MockBackend::refused_port()),
       ClientError::Kind::Connect},
      {"unparsable URL", "http://[::1/v1", ClientError::Kind::Other},
      {"unsupported scheme", "gopherx://127.0.0.1/", ClientError::Kind::Other},
  };
  HttpClient client = make_client();
  auto errors = run([&]() -> asio::awaitable<std::vector<std::optional<ClientError>>> {
    std::vector<std::optional<ClientError>> out;
    for (const auto& c : cases) {
      auto r = co_await client.send(ClientRequest::post_json(c.url, "{}"));
      out.push_back(r ? std::nullopt : std::optional<ClientError>(r.error()));
    }
    co_return out;
  }());
  ASSERT_EQ(errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(errors[i].has_value());
    EXPECT_EQ(errors[i]->kind, cases[i].kind) << errors[i]->debug();
    EXPECT_FALSE(errors[i]->text.empty());
    // Every failure carries some text and a nonzero code, whatever its kind.
    EXPECT_NE(errors[i]->code, 0);
  }
  // The refusal carries its cause chain down to the operating system's text.
  const auto& refused = *errors[0];
  // errors[0] is the refused-port case; its deepest cause holds the system's message.
  ASSERT_FALSE(refused.causes.empty());
  EXPECT_NE(refused.causes.back().find("refused"), std::string::npos) << refused.debug();
  // error_chain puts the text first, then each cause after " → ", ending with the deepest one;
  // ErrorChainTest below pins the exact form.
  EXPECT_TRUE(error_chain(refused).starts_with(refused.text + " → ")) << error_chain(refused);
  EXPECT_TRUE(error_chain(refused).ends_with(" → " + refused.causes.back())) << error_chain(refused);
}

// A loopback listener whose accept queue is full drops every further SYN,
// so a connect to it neither succeeds nor fails until the client gives up.
class SilentListener {
 public:
  // Binds an IPv4 loopback socket to port 0 with a backlog of 0, never accepts on it, and opens
  // filler connections to occupy its queue.
  SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address lets the system choose one; getsockname writes the chosen port
    // back into address, which the fillers then connect to.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot set up the silent listener");
    port_ = ntohs(address.sin_port);
    // The fillers are nonblocking, so connect returns at once instead of waiting for a handshake;
    // its result is ignored for that reason.
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);  // the fillers' handshakes complete
  }
  // The descriptors are owned here, which is why copying is deleted; fillers are closed before the
  // listener.
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Descriptors of the filler connections, held open for the listener's whole lifetime.
  std::vector<int> fillers_;
};

TEST_P(HttpClientTest, ConnectTimeoutEndsAConnectNobodyAnswers) {
  SilentListener silent;
  HttpClientSettings settings;
  // The connect limit is far below the total limit, so a Timeout within 2 s can only come from the
  // connect limit.
  settings.connect_timeout = 300ms;
  settings.total_timeout = 5000ms;
  HttpClient client = make_client(settings);
  const TimedSend outcome = timed_send(client, fmt::format("http://127.0.0.1:{}/v1/chat/completions", silent.port()));
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->kind, ClientError::Kind::Timeout) << outcome.error->debug();
  // 0.25 rather than 0.3 allows for timer slack; the 2 s ceiling stays well under the 5 s total
  // limit.
  EXPECT_GE(outcome.elapsed, 0.25);
  EXPECT_LE(outcome.elapsed, 2.0);
}

// With no causes the chain is the text alone; with causes, each is appended after " → " in order.
TEST(ErrorChainTest, JoinsTextAndCausesInOrder) {
  ClientError e;
  e.text = "Couldn't connect to server";
  EXPECT_EQ(error_chain(e), "Couldn't connect to server");
  e.causes = {"Failed to connect to 127.0.0.1 port 9", "Connection refused (os error 111)"};
  EXPECT_EQ(error_chain(e),
            "Couldn't connect to server → Failed to connect to 127.0.0.1 port 9 → Connection refused (os error 111)");
}

TEST_P(HttpClientTest, TotalTimeoutEndsAWaitForTheHead) {
  struct Case {
    std::string name;
    std::chrono::milliseconds total_timeout;
    std::chrono::milliseconds backend_delay;
    double min_secs;
    double max_secs;
    bool reaches_backend;
  };
  // The one-second limit expires while the back end holds its head back for three seconds, after
  // the request arrived; the zero limit expires before anything is written, so the back end
  // records nothing.
  const std::vector<Case> cases = {
      {"one second against a three-second answer", 1000ms, 3000ms, 0.9, 2.5, true},
      {"a zero limit times out before sending", 0ms, 0ms, 0.0, 0.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockResponse slow = MockResponse::json(200, "{}");
    slow.delay = c.backend_delay;
    // Installed per case, so each case's delay replaces the one before.
    backend_.set_handler([slow](const test::RecordedRequest&) { return slow; });
    // Counted before the send because the back end keeps requests from earlier cases; the final
    // check compares against this count.
    const std::size_t seen_before = backend_.requests().size();
    HttpClientSettings settings;
    settings.total_timeout = c.total_timeout;
    HttpClient client = make_client(settings);
    const TimedSend outcome = timed_send(client, backend_.url());
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->kind, ClientError::Kind::Timeout) << outcome.error->debug();
    EXPECT_GE(outcome.elapsed, c.min_secs);
    EXPECT_LE(outcome.elapsed, c.max_secs);
    EXPECT_EQ(backend_.requests().size(), seen_before + (c.reaches_backend ? 1 : 0));
  }
}

TEST_P(HttpClientTest, TotalTimeoutBreaksOffAStreamedBody) {
  // Both read styles must time out: read_all hides the chunks, while the next loop also shows that
  // the first part was delivered before the limit.
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "read_all" : "next");
    std::vector<MockPart> parts = {{"data: 0\n\n", 0ms}};
    // The first part goes out at once and each of twenty more waits 200 ms, so the stream cannot
    // end within the one-second total limit.
    for (int i = 1; i <= 20; ++i) parts.push_back({fmt::format("data: {}\n\n", i), 200ms});
    backend_.enqueue(MockResponse::event_stream(parts));
    HttpClientSettings settings;
    settings.total_timeout = 1000ms;
    HttpClient client = make_client(settings);
    struct Outcome {
      std::string received;
      std::optional<ClientError> error;
      double elapsed;
    };
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
      const auto start = Clock::now();
      auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
      if (!r) throw std::runtime_error(r.error().debug());
      Outcome out;
      if (whole) {
        auto body = co_await r->body.read_all();
        if (!body) out.error = body.error();
      } else {
        for (;;) {
          auto chunk = co_await r->body.next();
          if (!chunk) {
            out.error = chunk.error();
            break;
          }
          // An empty optional from next marks the normal end of the body; an error leaves the loop
          // through the branch above.
          if (!chunk->has_value()) break;
          out.received += **chunk;
        }
      }
      out.elapsed = seconds_since(start);
      co_return out;
    }());
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->kind, ClientError::Kind::Timeout) << outcome.error->debug();
    EXPECT_GE(outcome.elapsed, 0.9);
    EXPECT_LE(outcome.elapsed, 2.5);
    if (!whole) {
      // rfind from position 0 only matches at the start: the received text must begin with the
      // first part.
      EXPECT_EQ(outcome.received.rfind("data: 0\n\n", 0), 0U) << outcome.received;
    }
  }
}

// A 1 MiB body against a 4096-byte buffer pauses the transfer almost at once, and the consumer
// then sleeps past the limit.
TEST_P(HttpClientTest, TotalTimeoutAlsoEndsATransferPausedForAStalledConsumer) {
  MockResponse r;
  r.body = std::string(1024 * 1024, 'x');
  backend_.enqueue(r);
  HttpClientSettings settings;
  settings.total_timeout = 1000ms;
  settings.body_buffer_limit = 4096;
  HttpClient client = make_client(settings);
  struct Outcome {
    std::size_t received = 0;
    std::optional<ClientError> error;
  };
  auto outcome = run([&]() -> asio::awaitable<Outcome> {
    auto resp = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
    if (!resp) throw std::runtime_error(resp.error().debug());
    // Sleeps 2 s, twice the total limit, while the transfer sits paused; the limit must fire even
    // then, so reading afterwards fails.
    co_await sleep_for(2000ms);
    Outcome out;
    for (;;) {
      auto chunk = co_await resp->body.next();
      if (!chunk) {
        out.error = chunk.error();
        break;
      }
      if (!chunk->has_value()) break;
      out.received += (*chunk)->size();
    }
    co_return out;
  }());
  ASSERT_TRUE(outcome.error.has_value()) << "received " << outcome.received << " bytes";
  EXPECT_EQ(outcome.error->kind, ClientError::Kind::Timeout) << outcome.error->debug();
  // Fewer than all the bytes: the timeout cut the body short instead of letting the paused
  // transfer finish.
  EXPECT_LT(outcome.received, 1024U * 1024U);
}

// In both framings the head must arrive, so send succeeds; the lost connection then has to surface
// from read_all as Kind::Body.
TEST_P(HttpClientTest, ConnectionLostInsideTheBodyIsABodyError) {
  struct Case {
    std::string name;
    MockResponse response;
  };
  std::vector<Case> cases;
  {
    MockResponse r = MockResponse::json(200, std::string(10000, 'x'));
    r.close_mid_body = true;
    cases.push_back({"content length not reached", r});
  }
  {
    MockResponse r = MockResponse::event_stream({{"data: 1\n\n", 0ms}, {"data: 2\n\n", 50ms}});
    r.close_mid_body = true;
    cases.push_back({"chunked body without its last chunk", r});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.enqueue(c.response);
    HttpClient client = make_client();
    auto error = run([&]() -> asio::awaitable<std::optional<ClientError>> {
      auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
      if (!r) throw std::runtime_error("the head should arrive: " + r.error().debug());
      auto body = co_await r->body.read_all();
      co_return body ? std::nullopt : std::optional<ClientError>(body.error());
    }());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, ClientError::Kind::Body) << error->debug();
  }
}

// --- bounded whole bodies -----------------------------------------------------------

TEST_P(HttpClientTest, WholeBodyReadsStopAtTheLimit) {
  // Each pair of cases sends one body exactly at the 100,000-byte limit and one a byte over. It is
  // once announced by Content-Length and once chunked into 8,000-byte parts: 13 parts either way,
  // the last holding 4,000 or 4,001 bytes.
  constexpr std::size_t kLimit = 100'000;
  const std::string at_limit = random_bytes(kLimit, 21);
  const std::string over = random_bytes(kLimit + 1, 22);
  const auto announced = [](const std::string& body) {
    MockResponse r;
    r.body = body;
    return r;
  };
  const auto chunked = [](const std::string& body) {
    MockResponse r;
    for (std::size_t at = 0; at < body.size(); at += 8000) r.parts.push_back({body.substr(at, 8000), 0ms});
    return r;
  };
  struct Case {
    std::string name;
    MockResponse response;
    std::size_t limit;
    std::chrono::milliseconds wait_before_read;
    std::optional<std::string> expected;  // std::nullopt: refused as too large
    // std::nullopt: up to the engine (whether it had read ahead to the end).
    std::optional<bool> connection_dropped;
  };
  const std::vector<Case> cases = {
      {"announced length at the limit", announced(at_limit), kLimit, 0ms, at_limit, false},
      {"announced length one byte over", announced(over), kLimit, 0ms, std::nullopt, true},
      {"chunked body at the limit", chunked(at_limit), kLimit, 0ms, at_limit, false},
      {"chunked body one byte over", chunked(over), kLimit, 0ms, std::nullopt, true},
        // Arrived, at least in part, while nobody read.
      {"held before the read, over a limit below the held bytes", chunked(random_bytes(2000, 23)), 1000, 200ms,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.enqueue(c.response);
    // The answer for the follow-up send, which shows the client still works after a refusal.
    backend_.enqueue(MockResponse::json(200, "next"));
    HttpClientSettings settings;
    settings.max_whole_body = c.limit;
    HttpClient client = make_client(settings);
    struct Outcome {
      Result<std::string, ClientError> body = std::string();
      std::string next;
    };
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
      Outcome out;
      auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
      if (!r) throw std::runtime_error(r.error().debug());
      // Only the last case sleeps; that gives its 2000 bytes time to pile up past the 1000-byte
      // limit before read_all starts.
      if (c.wait_before_read > 0ms) co_await sleep_for(c.wait_before_read);
      out.body = co_await r->body.read_all();
      // The client stays usable after a refusal.
      auto again = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
      if (!again) throw std::runtime_error(again.error().debug());
      auto next = co_await again->body.read_all();
      if (!next) throw std::runtime_error(next.error().debug());
      out.next = *next;
      co_return out;
    }());
    if (c.expected) {
      ASSERT_TRUE(outcome.body) << outcome.body.error().debug();
      EXPECT_TRUE(*outcome.body == *c.expected) << "received " << outcome.body->size() << " bytes";
    } else {
      ASSERT_FALSE(outcome.body) << "received " << outcome.body->size() << " bytes";
      EXPECT_EQ(outcome.body.error().kind, ClientError::Kind::TooLarge) << outcome.body.error().debug();
      // is_too_large must agree with the kind.
      EXPECT_TRUE(outcome.body.error().is_too_large());
    }
    EXPECT_EQ(outcome.next, "next");
    const auto requests = backend_.requests();
    ASSERT_GE(requests.size(), 2U);
    // Compares the refused request with the follow-up: a different connection id means the
    // over-limit connection was dropped rather than reused.
    const bool new_connection = requests[requests.size() - 2].connection_id != requests.back().connection_id;
    if (c.connection_dropped) {
      EXPECT_EQ(new_connection, *c.connection_dropped);
    }
  }
}

// --- cancellation ----------------------------------------------------------------------

enum class Waiting { ForTheHead, ForTheWholeBody, ForTheNextChunk };

// Filled by wait_until_cancelled; elapsed is set by the caller, measured from just before the
// spawned wait starts.
struct CancelOutcome {
  std::optional<ClientError> pending;  // how the wait that was cancelled ended
  std::optional<ClientError> later;    // a send begun after the cancellation
  double elapsed = 0;
};

// Sends, then waits at `stage` until cancelled; then tries to send again.
asio::awaitable<CancelOutcome> wait_until_cancelled(HttpClient client, std::string url, Waiting stage) {
  // Cancellation does not throw at the next co_await, so the coroutine keeps running and records
  // what the client returns: first the interrupted wait's error, then the later send's.
  co_await asio::this_coro::throw_if_cancelled(false);
  CancelOutcome out;
  auto sent = co_await client.send(ClientRequest::post_json(url, "{}"));
  // Here the cancellation must surface as send's own error; a successful send means it was
  // ignored.
  if (stage == Waiting::ForTheHead) {
    if (sent) throw std::runtime_error("the head arrived despite the cancellation");
    out.pending = sent.error();
  } else if (!sent) {
    throw std::runtime_error(sent.error().debug());
  } else if (stage == Waiting::ForTheWholeBody) {
    auto all = co_await sent->body.read_all();
    if (!all) out.pending = all.error();
  } else {
    // The first chunk is sent at once and the second is 3 s away, so the 200 ms cancellation lands
    // on this second next.
    auto first = co_await sent->body.next();
    if (!first || !first->has_value()) throw std::runtime_error("no first chunk");
    auto second = co_await sent->body.next();
    if (!second) out.pending = second.error();
  }
  // Must fail as well, which the test checks as Cancelled.
  auto again = co_await client.send(ClientRequest::post_json(url, "{}"));
  if (!again) out.later = again.error();
  co_return out;
}

TEST_P(HttpClientTest, CancellingAWaitEndsTheTransferAndRefusesLaterSends) {
  MockResponse slow_head = MockResponse::json(200, "{}");
  slow_head.delay = 3000ms;
  // The first part comes at once and the second after 3 s, so the cancellation falls in the gap.
  const MockResponse slow_body = MockResponse::event_stream({{"data: 1\n\n", 0ms}, {"data: 2\n\n", 3000ms}});
  const struct {
    std::string name;
    MockResponse response;
    Waiting stage;
  } cases[] = {
      {"waiting for the head", slow_head, Waiting::ForTheHead},
      {"reading the whole body", slow_body, Waiting::ForTheWholeBody},
      {"pulling the next chunk", slow_body, Waiting::ForTheNextChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits for the previous case's connection to close, so the open-connection check below
    // measures this case alone.
    ASSERT_TRUE(backend_.wait_for_open_connections_at_most(0, 5s));
    backend_.enqueue(c.response);
    const std::size_t seen = backend_.requests().size();
    HttpClient client = make_client();
    // One thread: the signal is emitted on the thread that runs the wait.
    const auto outcome = run(
        [&]() -> asio::awaitable<CancelOutcome> {
          const auto executor = co_await asio::this_coro::executor;
          asio::cancellation_signal signal;
          // Fires after 200 ms, long before either 3 s delay ends; an aborted wait, with a nonzero
          // ec, emits nothing.
          asio::steady_timer timer(executor, 200ms);
          timer.async_wait([&signal](boost::system::error_code ec) {
            if (!ec) signal.emit(asio::cancellation_type::terminal);
          });
          const auto start = Clock::now();
          // The slot is bound to the spawned coroutine, so the terminal signal reaches whichever
          // client wait it is in at that moment.
          CancelOutcome out =
              co_await asio::co_spawn(executor, wait_until_cancelled(client, backend_.url(), c.stage),
                                      asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
          out.elapsed = seconds_since(start);
          co_return out;
        }(),
        1);
    ASSERT_TRUE(outcome.pending.has_value()) << "the wait ended normally";
    EXPECT_EQ(outcome.pending->kind, ClientError::Kind::Cancelled) << outcome.pending->debug();
    ASSERT_TRUE(outcome.later.has_value()) << "a send after the cancellation went ahead";
    EXPECT_EQ(outcome.later->kind, ClientError::Kind::Cancelled) << outcome.later->debug();
    // Far below the 3 s the back end would take, so the wait ended on the signal.
    EXPECT_LT(outcome.elapsed, 1.0);
    // The back end sees the hang-up long before it would have answered.
    EXPECT_TRUE(backend_.wait_for_open_connections_at_most(0, 1500ms));
    // Only the first send reached the back end; the refused later send made no request.
    EXPECT_EQ(backend_.requests().size(), seen + 1);
  }
}

// --- connections and proxies ------------------------------------------------------

TEST_P(HttpClientTest, SequentialRequestsShareOneConnectionUntilTheServerCloses) {
  // The third answer asks to close the connection, so the fourth request needs a new one: three
  // requests share the first connection and two connections are accepted in all.
  MockResponse closing = MockResponse::json(200, "{}");
  closing.keep_alive = false;
  backend_.enqueue(MockResponse::json(200, "{}"));
  backend_.enqueue(MockResponse::json(200, "{}"));
  backend_.enqueue(closing);
  backend_.enqueue(MockResponse::json(200, "{}"));
  HttpClient client = make_client();
  auto statuses = run([&]() -> asio::awaitable<std::vector<unsigned>> {
    std::vector<unsigned> out;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
      if (!r) throw std::runtime_error(r.error().debug());
      auto body = co_await r->body.read_all();
      if (!body) throw std::runtime_error(body.error().debug());
      out.push_back(r->status);
    }
    co_return out;
  }());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200, 200}));
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
  EXPECT_EQ(requests[1].connection_id, requests[2].connection_id);
  EXPECT_NE(requests[3].connection_id, requests[2].connection_id);
  EXPECT_EQ(backend_.connections_accepted(), 2U);
}

TEST_F(ServerClientTest, ProxiesComeFromTheEnvironment) {
  MockBackend proxy;
  // The proxy answers 403 to CONNECT and 200 with "via proxy" to anything else, so a tunnelled
  // https request fails while a forwarded http one succeeds.
  proxy.set_handler([](const test::RecordedRequest& rq) {
    if (rq.method == "CONNECT") return MockResponse::json(403, "");
    return MockResponse::json(200, "via proxy");
  });
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  // A refused port: if the upper-case variable won over the lower-case one, that case's request
  // would fail.
  const std::string dead_proxy_url = fmt::format("http://127.0.0.1:{}", MockBackend::refused_port());
  const std::string http_target = backend_.url();
  // An https URL to the plain-HTTP back end; the case using it goes through the proxy, whose
  // CONNECT is refused.
  const std::string https_target = fmt::format("https://127.0.0.1:{}/v1/chat/completions", backend_.port());

  enum class Expect { Proxy, ProxyConnect, Direct };
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> variables;
    std::string url;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, http_target, Expect::Proxy},
      {"lower case wins", {{"http_proxy", proxy_url}, {"HTTP_PROXY", dead_proxy_url}}, http_target, Expect::Proxy},
      {"ALL_PROXY as fallback", {{"ALL_PROXY", proxy_url}}, http_target, Expect::Proxy},
      {"NO_PROXY exempts the host", {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, http_target, Expect::Direct},
      {"HTTPS_PROXY ignored for http", {{"HTTPS_PROXY", proxy_url}}, http_target, Expect::Direct},
      {"HTTPS_PROXY tunnels https", {{"HTTPS_PROXY", proxy_url}}, https_target, Expect::ProxyConnect},
  };

  std::size_t proxy_seen = 0;
  std::size_t backend_seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A nested guard clears every proxy variable again for this case. At the end of the iteration
    // it restores the cleared state the fixture's guard set up, so no case's variables reach the
    // next.
    ProxyEnvironmentGuard scoped;
    for (const auto& [name, value] : c.variables) ProxyEnvironmentGuard::set(name, value);
    HttpClient client = make_client();
    auto result = run([&]() -> asio::awaitable<std::optional<std::string>> {
      auto r = co_await client.send(ClientRequest::post_json(c.url, "{}"));
      if (!r) co_return std::nullopt;
      auto body = co_await r->body.read_all();
      co_return body ? std::optional<std::string>(*body) : std::nullopt;
    }());

    const auto via_proxy = proxy.requests();
    const auto direct = backend_.requests();
    switch (c.expect) {
      case Expect::Proxy:
        ASSERT_EQ(via_proxy.size(), proxy_seen + 1);
        // Through a plain HTTP proxy the request names the full URL as its target.
        EXPECT_EQ(via_proxy.back().target, http_target);  // absolute form
        EXPECT_EQ(via_proxy.back().body, "{}");
        EXPECT_EQ(result, "via proxy");
        EXPECT_EQ(direct.size(), backend_seen);
        break;
      case Expect::ProxyConnect:
        ASSERT_EQ(via_proxy.size(), proxy_seen + 1);
        EXPECT_EQ(via_proxy.back().method, "CONNECT");
        // CONNECT names host and port, not a URL.
        EXPECT_EQ(via_proxy.back().target, fmt::format("127.0.0.1:{}", backend_.port()));
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(direct.size(), backend_seen);
        break;
      case Expect::Direct:
        ASSERT_EQ(direct.size(), backend_seen + 1);
        EXPECT_EQ(direct.back().target, "/v1/chat/completions");
        EXPECT_EQ(result, "{}");
        EXPECT_EQ(via_proxy.size(), proxy_seen);
        break;
    }
    // Running totals, so each case checks only the request it added.
    proxy_seen = via_proxy.size();
    backend_seen = direct.size();
  }
}

// --- streaming consumers ------------------------------------------------------------

TEST_P(HttpClientTest, SlowConsumerGetsEveryByteWhileTheTransferWaits) {
  // 512 KiB against the 4096-byte pause threshold set by client_that_pauses_on.
  const std::string body = random_bytes(512 * 1024, 3);
  HttpClient client = client_that_pauses_on(body);
  struct Outcome {
    std::string received;
    std::size_t largest_chunk = 0;
  };
  auto outcome = run([&]() -> asio::awaitable<Outcome> {
    auto resp = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
    if (!resp) throw std::runtime_error(resp.error().debug());
    co_await sleep_for(200ms);  // the whole body is on the wire by now
    Outcome out;
    for (;;) {
      auto chunk = co_await resp->body.next();
      if (!chunk) throw std::runtime_error(chunk.error().debug());
      if (!chunk->has_value()) break;
      out.largest_chunk = std::max(out.largest_chunk, (*chunk)->size());
      out.received += **chunk;
      // Yields between chunks so the consumer stays slower than the transfer.
      co_await sleep_for(1ms);
    }
    co_return out;
  }());
  EXPECT_TRUE(outcome.received == body);
  // Without pausing, the bytes that arrived while the consumer slept would
  // come back as one huge chunk; an engine may add one read of its own.
  EXPECT_LE(outcome.largest_chunk, kSmallBuffer + 16 * 1024);
}

TEST_P(HttpClientTest, DroppingTheBodyMidStreamAbortsTheTransfer) {
  std::vector<MockPart> parts;
  // 200 parts 20 ms apart, about 4 s in all, so the stream is still running when its body is
  // dropped.
  for (int i = 0; i < 200; ++i) parts.push_back({fmt::format("data: {}\n\n", i), 20ms});
  backend_.enqueue(MockResponse::event_stream(parts));
  backend_.enqueue(MockResponse::json(200, "after"));
  HttpClient client = make_client();
  struct Outcome {
    std::string first;
    bool backend_saw_close;
    std::string after;
  };
  auto outcome = run([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    {
      auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
      if (!r) throw std::runtime_error(r.error().debug());
      auto chunk = co_await r->body.next();
      if (!chunk || !chunk->has_value()) throw std::runtime_error("no first chunk");
      out.first = **chunk;
    }  // the response and its body go away here
    out.backend_saw_close = false;
    // Polls up to 150 times, 20 ms apart (about 3 s), until the back end counts no open
    // connection.
    for (int i = 0; i < 150 && !out.backend_saw_close; ++i) {
      out.backend_saw_close = backend_.open_connections() == 0;
      if (!out.backend_saw_close) co_await sleep_for(20ms);
    }
    auto again = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
    if (!again) throw std::runtime_error(again.error().debug());
    auto body = co_await again->body.read_all();
    if (!body) throw std::runtime_error(body.error().debug());
    out.after = *body;
    co_return out;
  }());
  EXPECT_EQ(outcome.first, "data: 0\n\n");
  EXPECT_TRUE(outcome.backend_saw_close) << "the streamed connection stayed open";
  EXPECT_EQ(outcome.after, "after");
  EXPECT_EQ(backend_.connections_accepted(), 2U);  // the aborted connection is not reused
}

TEST_P(HttpClientTest, ManyConcurrentRequestsEachGetTheirOwnAnswer) {
  // Bodies whose last character is even get one JSON answer, odd ones a stream. "request-07" ends
  // in '7' (code 55, odd), so "echo:request-07" goes out in pieces of 7, 7 and 1 bytes.
  backend_.set_handler([](const test::RecordedRequest& rq) {
    const std::string echo = "echo:" + rq.body;
    if (rq.body.back() % 2 == 0) return MockResponse::json(200, echo);
    // Odd ones stream their answer in pieces.
    std::vector<MockPart> parts;
    for (std::size_t at = 0; at < echo.size(); at += 7) parts.push_back({echo.substr(at, 7), 2ms});
    return MockResponse::event_stream(parts);
  });
  HttpClientSettings settings;
  // A 16-byte pause threshold makes the streamed answers pause and resume many times while fifty
  // requests share one client.
  settings.body_buffer_limit = 16;
  HttpClient client = make_client(settings);
  constexpr int kRequests = 50;
  std::vector<asio::awaitable<std::string>> tasks;
  for (int i = 0; i < kRequests; ++i) {
    // The client and URL are coroutine parameters taken by value, so each frame owns its copies
    // while it runs on another loop's thread.
    tasks.push_back([](HttpClient c, std::string url, int n) -> asio::awaitable<std::string> {
      auto r = co_await c.send(ClientRequest::post_json(url, fmt::format("request-{:02}", n)));
      if (!r) co_return "send failed: " + r.error().debug();
      auto body = co_await r->body.read_all();
      if (!body) co_return "body failed: " + body.error().debug();
      co_return *body;
    }(client, backend_.url(), i));
  }
  // Spread over all four loops, one thread each: task i runs on loop i % 4.
  auto bodies = run_all(std::move(tasks), 4);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRequests));
  // Each answer must carry its own request number, so answers crossed between concurrent requests
  // fail here.
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[static_cast<std::size_t>(i)], fmt::format("echo:request-{:02}", i));
  EXPECT_EQ(backend_.requests().size(), static_cast<std::size_t>(kRequests));
}

TEST_P(HttpClientTest, WholeBodyReadAfterTheTransferPausedGetsEveryByte) {
  const std::string body = random_bytes(512 * 1024, 5);
  HttpClient client = client_that_pauses_on(body);
  auto received = run([&]() -> asio::awaitable<std::string> {
    auto resp = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
    if (!resp) throw std::runtime_error(resp.error().debug());
    co_await sleep_for(200ms);  // long enough for the transfer to fill its buffer and pause
    // read_all must resume the paused transfer and gather every byte, not only the buffered ones.
    auto all = co_await resp->body.read_all();
    if (!all) throw std::runtime_error(all.error().debug());
    co_return *all;
  }());
  EXPECT_TRUE(received == body) << "received " << received.size() << " of " << body.size() << " bytes";
}

// Both requests share one connection, checked at the end, so anything a reused handle kept from
// the first request would show in the second.
TEST_P(HttpClientTest, ReusedHandlesCarryNothingOverFromTheRequestBefore) {
  HttpClient client = make_client();
  run([&]() -> asio::awaitable<int> {
    ClientRequest first = ClientRequest::post_json(backend_.url("/first"), R"({"a":1})");
    first.headers.emplace_back("x-first", "1");
    ClientRequest second;
    // A GET with no body or headers: it must not inherit the first request's method, content type
    // or x-first header.
    second.method = "GET";
    second.url = backend_.url("/second");
    for (ClientRequest* rq : {&first, &second}) {
      auto resp = co_await client.send(std::move(*rq));
      if (!resp) throw std::runtime_error(resp.error().debug());
      if (auto all = co_await resp->body.read_all(); !all) throw std::runtime_error(all.error().debug());
    }
    co_return 0;
  }());
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].header("x-first"), "1");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/second");
  EXPECT_EQ(requests[1].header("x-first"), std::nullopt);
  EXPECT_EQ(requests[1].header("content-type"), std::nullopt);
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
}

// Twelve requests in flight together open twelve connections; the second round must reuse them,
// leaving twelve accepted connections for twenty-four requests.
TEST_P(HttpClientTest, ConnectionsOfABurstServeTheNextBurst) {
  constexpr int kBurst = 12;
  backend_.set_handler([](const test::RecordedRequest&) {
    MockResponse r = MockResponse::json(200, "{}");
    r.delay = 100ms;  // keeps the whole burst in flight at once
    return r;
  });
  HttpClient client = make_client();
  for (int round = 0; round < 2; ++round) {
    std::vector<asio::awaitable<unsigned>> tasks;
    for (int i = 0; i < kBurst; ++i) {
      tasks.push_back([](HttpClient c, std::string url) -> asio::awaitable<unsigned> {
        auto r = co_await c.send(ClientRequest::post_json(url, "{}"));
        // 0 stands for any failure, which the status check below reports.
        if (!r) co_return 0;
        if (auto all = co_await r->body.read_all(); !all) co_return 0;
        co_return r->status;
      }(client, backend_.url()));
    }
    // run_all's default spreads each round over two loops.
    for (unsigned status : run_all(std::move(tasks))) EXPECT_EQ(status, 200U);
  }
  EXPECT_EQ(backend_.requests().size(), 2U * kBurst);
  EXPECT_EQ(backend_.connections_accepted(), static_cast<std::uint64_t>(kBurst));
}

// A client built for several loops carries out each request on the loop it
// is sent from: here only the second loop runs, so a request routed through
// the first one would never finish.
TEST_P(HttpClientTest, EachLoopSendsThroughItsOwnPool) {
  // Never run, so a request queued on it would never progress.
  asio::io_context idle_loop;
  asio::io_context busy_loop;
  asio::io_context* const loops[] = {&idle_loop, &busy_loop};
  // Calls the parameterized factory directly with these two loops instead of the fixture's four.
  auto created = create(loops, {});
  ASSERT_TRUE(created) << created.error().debug();
  HttpClient client = std::move(*created);
  backend_.enqueue(MockResponse::json(200, "from the busy loop"));

  // fetch_on_loop spawns the send on busy_loop and runs only that loop, for at most 10 s.
  const std::optional<std::string> body = fetch_on_loop(busy_loop, client, backend_.url());
  ASSERT_TRUE(body.has_value()) << "the request waited for a loop that does not run";
  EXPECT_EQ(*body, "from the busy loop");
}


// --- answers the peer ends or breaks itself -------------------------------------------

MockResponse raw_answer(std::string bytes) {
  MockResponse r;
  // The exact bytes the back end writes for this answer, head included, as the wire strings below
  // show.
  r.raw = std::move(bytes);
  return r;
}

// None of these answers has a Content-Length or chunked framing, so each body runs until the back
// end closes; the "after" answer must then come over a fresh connection.
TEST_P(HttpClientTest, AnswersEndedByClosingTheConnectionAreWhole) {
  const std::string big = random_bytes(300 * 1024, 31);
  const struct {
    std::string name;
    std::string wire;
    std::string expected;
  } cases[] = {
      {"no body at all", "HTTP/1.1 200 OK\r\n\r\n", ""},
      {"a body up to the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", "hello"},
      {"a large body up to the close", "HTTP/1.1 200 OK\r\n\r\n" + big, big},
  };
  for (const auto& c : cases) backend_.enqueue(raw_answer(c.wire));
  backend_.enqueue(MockResponse::json(200, "after"));
  HttpClient client = make_client();
  // The same answers are read twice, whole and chunk by chunk; the queue is filled for the first
  // pass up front and for the second inside the loop.
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "read_all" : "next");
    if (!whole) {
      for (const auto& c : cases) backend_.enqueue(raw_answer(c.wire));
      backend_.enqueue(MockResponse::json(200, "after"));
    }
    auto bodies = run([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      // The <= adds one more send, for the "after" answer.
      for (std::size_t i = 0; i <= std::size(cases); ++i) {
        auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
        if (!r) throw std::runtime_error(r.error().debug());
        std::string body;
        if (whole) {
          auto all = co_await r->body.read_all();
          if (!all) throw std::runtime_error(all.error().debug());
          body = std::move(*all);
        } else {
          for (;;) {
            auto chunk = co_await r->body.next();
            if (!chunk) throw std::runtime_error(chunk.error().debug());
            if (!chunk->has_value()) break;
            body += **chunk;
          }
        }
        out.push_back(std::move(body));
      }
      co_return out;
    }());
    ASSERT_EQ(bodies.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(bodies[i].size(), cases[i].expected.size());
      EXPECT_TRUE(bodies[i] == cases[i].expected);
    }
    EXPECT_EQ(bodies.back(), "after");  // on a new connection: the closed ones are not reused
  }
}

TEST_P(HttpClientTest, FieldsAWellBehavedServerNeverSendsAreLeftToTheCaller) {
  const struct {
    std::string name;
    std::string wire;
  } cases[] = {
      {"lines ending in CRLF",
       "HTTP/1.1 429 Too Many Requests\r\nX-Id: abc\rSet-Cookie: s=1\r\nX-Bad Name: 1\r\nX-Ctl: a\x01z\r\n"
       "X-Folded: one\r\n two\r\nContent-Length: 5\r\n\r\nbusy!"},
      {"lines ending in LF alone",
       "HTTP/1.1 429 Too Many Requests\nX-Id: abc\rSet-Cookie: s=1\nX-Bad Name: 1\nX-Ctl: a\x01z\n"
       "X-Folded: one\n two\nContent-Length: 5\n\nbusy!"},
  };
  // Both wire forms must give this one list. The bare CR stays inside X-Id's value, the space
  // stays in the name, and the control byte stays in the value. The folded line is joined into
  // "one two".
  const HeaderList expected = {{"X-Id", "abc\rSet-Cookie: s=1"},
                               {"X-Bad Name", "1"},
                               {"X-Ctl", "a\x01z"},
                               {"X-Folded", "one two"},
                               {"Content-Length", "5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.enqueue(raw_answer(c.wire));
    HttpClient client = make_client();
    auto seen = run([&]() -> asio::awaitable<std::pair<HeaderList, std::string>> {
      auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
      if (!r) throw std::runtime_error(r.error().debug());
      // Any status other than 429 means the head was misread.
      if (r->status != 429) throw std::runtime_error(fmt::format("status {}", r->status));
      auto all = co_await r->body.read_all();
      if (!all) throw std::runtime_error(all.error().debug());
      co_return std::pair{r->headers, *all};
    }());
    EXPECT_EQ(seen.first, expected);
    EXPECT_EQ(seen.second, "busy!");
  }
}

TEST_P(HttpClientTest, BrokenAnswersFailTheSendWithTheReason) {
  const struct {
    std::string name;
    std::string wire;
    std::string reason;  // found in one of the causes, in any case
  } cases[] = {
      {"closed inside the head", "HTTP/1.1 200 OK\r\n", "clos"},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello", "length"},
      {"a protocol switch nobody asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "101"},
  };
  // Each broken answer is consumed by one of the three sends, in order.
  for (const auto& c : cases) backend_.enqueue(raw_answer(c.wire));
  HttpClient client = make_client();
  // The status relayed, or the error that failed the send.
  using Outcome = std::pair<unsigned, std::optional<ClientError>>;
  auto outcomes = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    std::vector<Outcome> out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
      if (!r) {
        out.emplace_back(0, r.error());
        continue;
      }
      out.emplace_back(r->status, std::nullopt);
    }
    co_return out;
  }());
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(outcomes[i].second.has_value()) << "relayed as status " << outcomes[i].first;
    const ClientError& e = *outcomes[i].second;
    // A broken answer must not be taken for a failed connect or a timeout.
    EXPECT_FALSE(e.is_connect()) << e.debug();
    EXPECT_FALSE(e.is_timeout()) << e.debug();
    std::string chain = error_chain(e);
    // The whole chain is lower-cased before the search, so "clos" matches "closed" or "closing"
    // whatever their case.
    for (char& ch : chain) ch = ascii_lower(ch);
    EXPECT_NE(chain.find(cases[i].reason), std::string::npos) << e.debug();
  }
}

TEST_P(HttpClientTest, AConnectionThePeerClosedWhileIdleIsNotUsedAgain) {
  MockResponse closes = MockResponse::json(200, "first");
  // After this answer the back end closes the idle connection, so the second send has to use a new
  // one.
  closes.close_silently = true;
  backend_.enqueue(closes);
  backend_.enqueue(MockResponse::json(200, "second"));
  HttpClient client = make_client();
  auto bodies = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await client.send(ClientRequest::post_json(backend_.url(), fmt::format("request {}", i)));
      if (!r) throw std::runtime_error(r.error().debug());
      auto all = co_await r->body.read_all();
      if (!all) throw std::runtime_error(all.error().debug());
      out.push_back(*all);
      // The back end's close has reached this side before the next send.
      if (i == 0 && !backend_.wait_for_open_connections_at_most(0, 5s)) throw std::runtime_error("no close");
    }
    co_return out;
  }());
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"}));
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 2U);  // each request sent once
  EXPECT_EQ(requests[1].body, "request 1");
  // Different connection ids: the second request went over a new connection, not the closed one.
  EXPECT_NE(requests[0].connection_id, requests[1].connection_id);
}

}  // namespace
}  // namespace korvald

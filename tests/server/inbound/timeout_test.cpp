// Time limits on clients, at one second each so that the tests stay short.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/inbound/loopback_server.hpp"
#include "support/h2_client.hpp"
#include "support/http_client.hpp"
#include "support/mock_backend.hpp"

namespace korvald {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpClient;
using test::HttpResponse;
using test::LoopbackServer;

Config short_limits(std::uint64_t keep_alive_secs = 1) {
  Config config = LoopbackServer::loopback_config();
  config.server.header_timeout_secs = 1;
  config.server.body_timeout_secs = 1;
  config.server.write_timeout_secs = 1;
  config.server.keep_alive_timeout_secs = keep_alive_secs;
  return config;
}

// Sends `bytes` one at a time, `gap` apart, until done or the server closes;
// true when all went out.
bool trickle(HttpClient& client, const std::string& bytes, std::chrono::milliseconds gap) {
  for (const char c : bytes) {
    try {
      client.send_raw(std::string(1, c));
    } catch (const std::runtime_error&) {
      return false;
    }
    std::this_thread::sleep_for(gap);
  }
  return true;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class HttpTimeoutTest : public ::testing::Test {
 protected:
  std::uint64_t processed() { return server_.state().requests_processed->snapshot(); }
  LoopbackServer server_{short_limits()};
};

// The head has one limit in all, however the bytes trickle in; the
// connection closes without an answer.
TEST_F(HttpTimeoutTest, RequestHeadMustArriveInTime) {
  const struct {
    std::string name;
    std::string sent;
    std::chrono::milliseconds gap;
  } cases[] = {
      {"nothing", "", 0ms},
      {"half a head", "GET /health HTTP/1.1\r\nHost: local", 0ms},
      {"a head byte by byte", "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: 1234567890\r\n\r\n", 150ms},
      {"half an HTTP/2 preface", "PRI * HTTP/2.0\r\n", 0ms},
      {"an HTTP/2 preface byte by byte", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 150ms},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    HttpClient client(server_.port(), 5s);
    const bool all_sent = trickle(client, c.sent, c.gap);
    EXPECT_FALSE(all_sent && c.gap > 0ms) << c.name << ": the whole slow head went out";
    EXPECT_EQ(client.read_until_closed(), "") << c.name;
    const double took = seconds_since(start);
    EXPECT_GT(took, 0.9) << c.name;
    EXPECT_LT(took, 3.0) << c.name;
  }
}

// An HTTP/2 connection is held to the same limits: its first request by the
// head limit, and the quiet after its last stream by the keep-alive limit,
// which ends with a GOAWAY that names no error.
TEST_F(HttpTimeoutTest, Http2ConnectionsKeepTheHeadAndIdleLimits) {
  {
    const auto start = Clock::now();
    test::H2Client client(server_.port());
    EXPECT_TRUE(client.run_until([] { return false; }, 5000ms) || client.connection_closed());
    EXPECT_TRUE(client.connection_closed()) << "no request, yet the connection stayed";
    EXPECT_GT(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 3.0);
  }
  {
    test::H2Client client(server_.port());
    EXPECT_EQ(client.wait(client.submit("GET", "/health")).status, 200U);
    const auto served = Clock::now();
    client.run_until([] { return false; }, 5000ms);
    EXPECT_TRUE(client.connection_closed()) << "an idle connection stayed";
    EXPECT_EQ(client.goaway(), 0U);
    EXPECT_GT(seconds_since(served), 0.9);
    EXPECT_LT(seconds_since(served), 3.0);
  }
}

TEST_F(HttpTimeoutTest, StalledBodyClosesWithoutAnAnswer) {
  for (const std::string path : {"/v1/chat/completions", "/health"}) {
    HttpClient client(server_.port(), 5s);
    const auto start = Clock::now();
    client.send_raw("POST " + path +
                    " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                    "{\"model\":");
    EXPECT_EQ(client.read_until_closed(), "") << path;
    const double took = seconds_since(start);
    EXPECT_GT(took, 0.9) << path;
    EXPECT_LT(took, 3.0) << path;
  }
  EXPECT_EQ(processed(), 0U);
}

// A body that keeps moving is read however long it takes in all.
TEST_F(HttpTimeoutTest, SlowButSteadyBodyIsRead) {
  const std::string body = R"({"model":"m","messages":[]})";
  for (const std::string path : {"/v1/chat/completions", "/health"}) {
    HttpClient client(server_.port(), 10s);
    client.send_raw("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
    const auto start = Clock::now();
    ASSERT_TRUE(trickle(client, body, 100ms)) << path;
    ASSERT_GT(seconds_since(start), 2.0);
    const HttpResponse res = client.read_response();
    EXPECT_NE(res.result_int(), 400U) << path << ": " << res.body();
  }
  EXPECT_EQ(processed(), 1U);
}

TEST(HttpKeepAliveTimeoutTest, IdleConnectionClosesAndEachRequestRestartsTheWait) {
  LoopbackServer server(short_limits());
  HttpClient client(server.port(), 5s);
  // Together longer than the limit, each gap shorter.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(client.request(http::verb::get, "/health").result_int(), 200U) << i;
    std::this_thread::sleep_for(600ms);
  }
  const auto start = Clock::now();
  EXPECT_EQ(client.read_until_closed(), "");
  EXPECT_LT(seconds_since(start), 2.0);
}

// The wait for a next request has its own limit: a head limit shorter than
// the idle time does not apply before the first byte.
TEST(HttpKeepAliveTimeoutTest, HeadLimitStartsAtTheFirstByteOfTheNextRequest) {
  LoopbackServer server(short_limits(3));
  HttpClient client(server.port(), 5s);
  EXPECT_EQ(client.request(http::verb::get, "/health").result_int(), 200U);
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(client.request(http::verb::get, "/health").result_int(), 200U);
}

// A client that asks for answers and never reads them is dropped once a
// write has made no progress for the limit.
TEST(HttpWriteTimeoutTest, ClientThatStopsReadingIsDropped) {
  // A large /v1/models answer fills the socket buffers with a few requests.
  Config config = short_limits(30);
  UpstreamConfig upstream;
  upstream.name = "big";
  upstream.url = "http://127.0.0.1:9/v1";
  for (int i = 0; i < 2000; ++i) upstream.models.push_back("model-" + std::to_string(i) + std::string(40, 'x'));
  config.upstreams.push_back(upstream);
  LoopbackServer server(config);
  const std::size_t answer_size = server.router().models_body.size();
  ASSERT_GT(answer_size, 100000U);

  constexpr int kRequests = 1000;
  std::string pipelined;
  for (int i = 0; i < kRequests; ++i) pipelined += "GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n";
  HttpClient client(server.port(), 10s);
  try {
    client.send_raw(pipelined);
  } catch (const std::runtime_error&) {
  }
  std::this_thread::sleep_for(2500ms);
  const std::string received = client.read_until_closed();
  std::size_t answers = 0;
  for (auto at = received.find("HTTP/1.1 200"); at != std::string::npos; at = received.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_LT(answers, static_cast<std::size_t>(kRequests));
  EXPECT_GT(answers, 0U);

  // On HTTP/2 the same stall is a window the client keeps shut.
  test::H2Options shut;
  shut.stream_window = 1500;
  shut.auto_window_update = false;
  test::H2Client h2(server.port(), shut);
  const auto id = h2.submit("GET", "/v1/models");
  ASSERT_TRUE(h2.run_until([&] { return h2.answer(id).body.size() >= 1500; }));
  const auto stalled = Clock::now();
  h2.run_until([] { return false; }, 5000ms);
  EXPECT_TRUE(h2.connection_closed()) << "a shut window held the connection";
  EXPECT_EQ(h2.answer(id).body.size(), 1500U);
  EXPECT_GT(seconds_since(stalled), 0.9);
  EXPECT_LT(seconds_since(stalled), 3.0);
}

// Time spent with no read or write pending, here a slow back end, is not
// the client's: the answer still goes out.
TEST(HttpWaitTimeoutTest, SlowHandlerIsNotCutByClientLimits) {
  test::MockBackend upstream;
  test::MockResponse late = test::MockResponse::json(200, R"({"from":"upstream"})");
  late.delay = 2500ms;
  upstream.enqueue(late);
  Config config = short_limits();
  config.server.upstream_url = upstream.url("/v1");
  LoopbackServer server(config);
  HttpClient client(server.port(), 10s);
  const HttpResponse res =
      client.request(http::verb::post, "/v1/chat/completions",
                     {{"Content-Type", "application/json"}, {"X-Korvald-Bypass", "true"}},
                     R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(res.result_int(), 200U) << res.body();
  EXPECT_EQ(res.body(), R"({"from":"upstream"})");

  upstream.enqueue(late);
  test::H2Client h2(server.port());
  const auto& answer = h2.wait(h2.submit("POST", "/v1/chat/completions",
                                         {{"content-type", "application/json"}, {"x-korvald-bypass", "true"}},
                                         R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"));
  EXPECT_EQ(answer.status, 200U) << answer.body;
  EXPECT_EQ(answer.body, R"({"from":"upstream"})");
}

}  // namespace
}  // namespace korvald

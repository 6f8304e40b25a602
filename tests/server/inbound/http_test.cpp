/*
 * End-to-end tests against a LoopbackServer on a local port, driven over real sockets by a test
 * HttpClient. They pin down the router's answers (info routes, 404s, CORS preflight, the chat
 * route), each body refusal and whether it closes the connection, and the framing of chunked and
 * Content-Length bodies. After each test, processed() reads the requests_processed counter to show
 * that only bodies reaching the chat handler are counted. One test instead runs accept_loop on its
 * own io_context and checks that it ends with the listener's error.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "server/inbound/body.hpp"
#include "server/inbound/loopback_server.hpp"
#include "server/stats/info.hpp"
#include "support/http_client.hpp"

namespace korvald {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using test::HeaderList;
using test::HttpClient;
using test::HttpResponse;
using test::LoopbackServer;

const HeaderList kJson{{"Content-Type", "application/json"}};
const std::string kChatBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

// Every answer checked here, including 404s and refusals, must carry these same CORS fields.
void expect_cors(const HttpResponse& res, const std::string& context) {
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*") << context;
  EXPECT_EQ(res[http::field::vary], "origin, access-control-request-method, access-control-request-headers")
      << context;
}

// These are the statuses the body reader uses for refusals. Any other status is taken here to mean
// the body reached the chat handler.
bool is_body_refusal(unsigned status) { return status == 400 || status == 413 || status == 415 || status == 422; }

// Each test gets its own server, so the counter starts at 0.
class HttpTest : public ::testing::Test {
 protected:
  std::uint64_t processed() { return server_.state().requests_processed->snapshot(); }
  LoopbackServer server_;
};

TEST_F(HttpTest, InfoRoutesAnswerUnderEveryMethod) {
  HttpClient client(server_.port());
  const std::string models = server_.router().models_body;
  // Every method is served the same way, including the unknown "BREW". HEAD must return the same
  // headers with an empty body.
  for (const std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "BREW"}) {
    // The query string plays no part in matching: "/health?probe=1" is answered as /health.
    for (const std::string path : {"/health", "/v1/models", "/stats", "/health?probe=1"}) {
      const std::string context = method + " " + path;
      const bool head = method == "HEAD";
      HttpResponse res = head ? client.request(http::verb::head, path) : client.request(method, path);
      EXPECT_EQ(res.result_int(), 200U) << context;
      EXPECT_EQ(res[http::field::content_type], "application/json") << context;
      expect_cors(res, context);
      if (head) {
        EXPECT_TRUE(res.body().empty()) << context;
        continue;
      }
      if (path.starts_with("/health")) {
        EXPECT_EQ(res.body(), R"({"service":"korvald","status":"healthy","version":"0.1.0"})") << context;
      } else if (path == "/v1/models") {
        EXPECT_EQ(res.body(), models) << context;
      } else {
        // The counter is still 0 because answers from info routes are not counted.
        EXPECT_EQ(json::parse(res.body()).at("requests_processed"), json::value(0)) << context;
      }
    }
  }
}

TEST_F(HttpTest, UnknownPathsAre404WithEmptyBodyAndCors) {
  HttpClient client(server_.port());
  // Matching is exact and case-sensitive. A trailing slash, an extra segment or upper case each
  // gives a 404.
  for (const std::string path : {"/health/", "/v1/chat", "/", "/HEALTH", "/stats/x", "/v1/models/", "*"}) {
    for (const auto method : {http::verb::get, http::verb::post}) {
      HttpResponse res = client.request(method, path);
      EXPECT_EQ(res.result_int(), 404U) << path;
      EXPECT_TRUE(res.body().empty()) << path;
      EXPECT_EQ(res[http::field::content_length], "0") << path;
      expect_cors(res, path);
    }
  }
}

TEST_F(HttpTest, OptionsIsAnsweredOnAnyPathWithoutReachingHandlers) {
  HttpClient client(server_.port());
  for (const std::string path : {"/v1/chat/completions", "/health", "/nowhere"}) {
    // The preflight is answered the same with or without Origin and request-method fields, and its
    // body is ignored.
    for (const HeaderList& headers : {HeaderList{}, HeaderList{{"Origin", "http://localhost:3000"},
                                                             {"Access-Control-Request-Method", "POST"}}}) {
      HttpResponse res = client.request(http::verb::options, path, headers, "ignored body");
      EXPECT_EQ(res.result_int(), 200U) << path;
      EXPECT_TRUE(res.body().empty()) << path;
      expect_cors(res, path);
      EXPECT_EQ(res[http::field::access_control_allow_methods], "GET,POST,OPTIONS") << path;
      EXPECT_EQ(res[http::field::access_control_allow_headers], "*") << path;
    }
  }
  // No preflight reaches a handler, so nothing is counted.
  EXPECT_EQ(processed(), 0U);
}

struct BodyCase {
  std::string name;
  HeaderList headers;
  std::string body;
  unsigned status;
  std::string text_prefix;
};

TEST_F(HttpTest, ChatBodyRefusalsArePlainTextAndNotCounted) {
  const BodyCase cases[] = {
      {"no content type", {}, kChatBody, 415, "Expected request with `Content-Type: application/json`"},
      {"text content type", {{"Content-Type", "text/plain"}}, kChatBody, 415,
       "Expected request with `Content-Type: application/json`"},
      {"invalid json", kJson, "{\"model\":", 400, "Failed to parse the request body as JSON: "},
      {"no body", kJson, "", 400, "Failed to parse the request body as JSON: "},
      {"one byte over the limit", kJson, test::json_body_of_size(kJsonBodyLimit + 1), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"three MiB", kJson, test::json_body_of_size(3 * 1024 * 1024), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    // A fresh client per case, because some refusals close the connection.
    HttpClient client(server_.port());
    HttpResponse res = client.request(http::verb::post, "/v1/chat/completions", c.headers, c.body);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_TRUE(res.body().starts_with(c.text_prefix)) << c.name << ": " << res.body();
    EXPECT_EQ(res[http::field::content_type], kPlainTextContentType) << c.name;
    expect_cors(res, c.name);
  }
  EXPECT_EQ(processed(), 0U);
}

// Repeated three times so a lost answer is not hidden by timing luck.
TEST_F(HttpTest, EarlyRefusalReachesAClientThatIsStillSending) {
  // The 413 goes out after the header; the client is still writing 16 MiB.
  // Closing with unread bytes would reset the connection and lose the answer.
  for (int i = 0; i < 3; ++i) {
    HttpClient client(server_.port());
    HttpResponse res = client.request(http::verb::post, "/v1/chat/completions", kJson,
                                      test::json_body_of_size(16 * 1024 * 1024));
    EXPECT_EQ(res.result_int(), 413U);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.wait_closed());
  }
}

// A body of exactly kJsonBodyLimit bytes is not refused, so the limit is inclusive and the
// one-byte-larger case above gets 413.
TEST_F(HttpTest, ChatBodyAtExactlyTheLimitReachesTheHandler) {
  HttpClient client(server_.port());
  HttpResponse res =
      client.request(http::verb::post, "/v1/chat/completions", kJson, test::json_body_of_size(kJsonBodyLimit));
  EXPECT_FALSE(is_body_refusal(res.result_int())) << res.result_int() << " " << res.body();
  expect_cors(res, "limit");
  EXPECT_EQ(processed(), 1U);
}

// The chat route does not check the method. Each of the three accepted bodies adds one to the
// counter.
TEST_F(HttpTest, ChatRouteServesEveryMethodAndCountsAcceptedBodies) {
  HttpClient client(server_.port());
  for (const auto method : {http::verb::post, http::verb::get, http::verb::put}) {
    HttpResponse res = client.request(method, "/v1/chat/completions",
                                      {{"Content-Type", "application/json; charset=utf-8"}}, kChatBody);
    EXPECT_FALSE(is_body_refusal(res.result_int())) << res.body();
    expect_cors(res, "chat");
  }
  EXPECT_EQ(processed(), 3U);
  // A GET without a body is refused while the body is read.
  HttpResponse refused = client.request(http::verb::get, "/v1/chat/completions");
  EXPECT_EQ(refused.result_int(), 415U);
  EXPECT_EQ(processed(), 3U);
}

// Each chunk is 0x100000 = 1 MiB, so three of them make 3 MiB, past the limit.
TEST_F(HttpTest, ChunkedBodyOverTheLimitIsRefusedAndTheConnectionClosed) {
  HttpClient client(server_.port());
  std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1024 * 1024, ' ');
  for (int i = 0; i < 3; ++i) request += "100000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  // The server may close while the tail is still being sent.
  try {
    client.send_raw(request);
  } catch (const std::runtime_error&) {
  }
  HttpResponse res = client.read_response();
  EXPECT_EQ(res.result_int(), 413U);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.wait_closed());
  // The counter is unchanged because the body never reaches the handler.
  EXPECT_EQ(processed(), 0U);
}

TEST_F(HttpTest, ChunkedBodyWithinTheLimitIsAccepted) {
  HttpClient client(server_.port());
  // The sizes are hex: 0x10 = 16 bytes for {"model":"m","me and 0xf = 15 bytes for ssages":[]}
  // plus four spaces. The trailing spaces are valid JSON whitespace.
  client.send_raw(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"model\":\"m\",\"me\r\n"
      "f\r\nssages\":[]}    \r\n0\r\n\r\n");
  HttpResponse res = client.read_response();
  EXPECT_FALSE(is_body_refusal(res.result_int())) << res.body();
  EXPECT_EQ(processed(), 1U);
}

// Info and unknown routes read and drop their bodies while keeping the connection. A 400 parse
// refusal comes after the body is fully read, so the connection also survives it. The 415 below
// comes before the body and closes the connection.
TEST_F(HttpTest, KeepAliveSurvivesIgnoredBodiesAndParseRefusals) {
  HttpClient client(server_.port());
  EXPECT_EQ(client.request(http::verb::post, "/health", kJson, std::string(100000, 'x')).result_int(), 200U);
  EXPECT_EQ(client.request(http::verb::post, "/nowhere", {}, std::string(5000, 'y')).result_int(), 404U);
  EXPECT_EQ(client.request(http::verb::post, "/v1/chat/completions", kJson, "not json").result_int(), 400U);
  HttpResponse last = client.request(http::verb::get, "/health");
  EXPECT_EQ(last.result_int(), 200U);
  EXPECT_TRUE(last.keep_alive());
}

TEST_F(HttpTest, RefusalBeforeTheBodyIsReadClosesTheConnection) {
  HttpClient client(server_.port());
  HttpResponse res = client.request(http::verb::post, "/v1/chat/completions", {}, kChatBody);
  EXPECT_EQ(res.result_int(), 415U);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.wait_closed());
}

// The 404 route must skip exactly its 3-byte body, or "abc" would corrupt the start of the third
// request.
TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
  HttpClient client(server_.port());
  client.send_raw(
      "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
      "GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(client.read_response().body(), server_.router().health_body);
  EXPECT_EQ(client.read_response().result_int(), 404U);
  EXPECT_EQ(client.read_response().body(), server_.router().models_body);
}

TEST_F(HttpTest, ClientThatNeverClosesIsDroppedAfterARefusal) {
  // After an early refusal the server keeps reading (and dropping) for a
  // bounded time, then closes: the client's writes start to fail.
  HttpClient client(server_.port());
  client.send_raw("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n");
  EXPECT_EQ(client.read_response().result_int(), 415U);
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // Writes "x" every 100 ms until one fails or 15 s pass. Failing within 3 to 10 s shows the
  // linger is bounded.
  while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(15)) {
    try {
      client.send_raw("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const std::runtime_error&) {
      closed = true;
    }
  }
  const auto lingered = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(closed);
  EXPECT_GT(lingered, std::chrono::seconds(3));
  EXPECT_LT(lingered, std::chrono::seconds(10));
}

// A request whose body length two parties could read differently is
// refused once and the connection closed: the bytes after its head must
// never be taken for another request.
TEST_F(HttpTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  // Every case follows its head with a chunked "hello" body and then a GET /stats. An empty
  // read_until_closed proves that GET was never taken as a request.
  const struct {
    std::string name;
    std::string fields;
  } cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n"},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n"},
      {"another coding before chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n"},
      {"codings over two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"empty coding", "Transfer-Encoding: \r\n"},
      {"chunked then length", "Transfer-Encoding: chunked\r\nContent-Length: 14\r\n"},
      {"length then chunked", "Content-Length: 14\r\nTransfer-Encoding: chunked\r\n"},
      {"other coding then length", "Transfer-Encoding: gzip\r\nContent-Length: 14\r\n"},
  };
  for (const auto& c : cases) {
    // Both an info route and the chat route must refuse, because the framing check comes before
    // routing.
    for (const std::string path : {"/health", "/v1/chat/completions"}) {
      const std::string context = c.name + " on " + path;
      HttpClient client(server_.port());
      client.send_raw("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + c.fields +
                      "\r\n5\r\nhello\r\n0\r\n\r\nGET /stats HTTP/1.1\r\nHost: localhost\r\n\r\n");
      const HttpResponse res = client.read_response();
      EXPECT_EQ(res.result_int(), 400U) << context;
      EXPECT_FALSE(res.keep_alive()) << context;
      EXPECT_EQ(client.read_until_closed(), "") << context;
    }
  }
  EXPECT_EQ(processed(), 0U);
}

// With an unknown coding the body length is unknown. Treating the following bytes as a new request
// would answer the GET, so only the 400 is sent.
TEST_F(HttpTest, SmuggledRequestBehindAnUnknownCodingIsNeverAnswered) {
  HttpClient client(server_.port());
  client.send_raw(
      "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
      "GET /stats HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_response().result_int(), 400U);
  EXPECT_EQ(client.read_until_closed(), "");
}

// "Chunked" in mixed case still frames the 5-byte body. The models answer shows the next request
// was read at the right byte.
TEST_F(HttpTest, ChunkedInAnyCaseStillFramesTheBody) {
  HttpClient client(server_.port());
  client.send_raw(
      "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
      "GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(client.read_response().body(), server_.router().health_body);
  EXPECT_EQ(client.read_response().body(), server_.router().models_body);
}

// Routes that ignore the body drop at most as much as a chat body may hold;
// beyond that they answer at once and close instead of reading on.
TEST_F(HttpTest, IgnoredBodiesAreDroppedUpToTheChatLimit) {
  // Three 1 MiB chunks, 3 MiB in all, which is past the 2 MiB kJsonBodyLimit.
  const std::string over_chunked = [] {
    std::string body;
    const std::string chunk(1024 * 1024, 'z');
    for (int i = 0; i < 3; ++i) body += "100000\r\n" + chunk + "\r\n";
    return body + "0\r\n\r\n";
  }();
  const struct {
    std::string name;
    std::string head;  // up to the blank line
    std::string body;
    unsigned status;
    bool keep_alive;
  } cases[] = {
      {"announced terabyte", "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000000\r\n", "", 200,
       false},
      {"announced one over", "PUT /v1/models HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097153\r\n", "", 200,
       false},
      {"preflight with a large body", "OPTIONS /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999\r\n", "",
       200, false},
      {"chunked past the limit", "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n",
       over_chunked, 404, false},
      {"exactly the limit", "POST /stats HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097152\r\n",
       std::string(kJsonBodyLimit, 'y'), 200, true},
      {"chunked within the limit", "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n",
       "10\r\n0123456789abcdef\r\n0\r\n\r\n", 404, true},
  };
  for (const auto& c : cases) {
    HttpClient client(server_.port());
    // The server may stop reading, and close, before all of it is sent.
    try {
      client.send_raw(c.head + "\r\n" + c.body);
    } catch (const std::runtime_error&) {
    }
    const HttpResponse res = client.read_response();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.keep_alive(), c.keep_alive) << c.name;
    if (!c.keep_alive) {
      EXPECT_TRUE(client.wait_closed()) << c.name;
      continue;
    }
    // The cases that stay open must be ready for another request on the same connection.
    EXPECT_EQ(client.request(http::verb::get, "/health").body(), server_.router().health_body) << c.name;
  }
}

// Closes the acceptor while accept_loop is waiting and records the error code it finishes with.
// run_for caps the test at 5 s if the loop never ends.
TEST(AcceptLoopTest, EndsWithTheErrorWhenTheListenerFails) {
  boost::asio::io_context ioc;
  Acceptor acceptor{ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  auto state = AppState::create(Config{}, ioc);
  auto router = std::make_shared<const Router>(state.value());
  std::optional<boost::system::error_code> result;
  boost::asio::co_spawn(ioc, accept_loop(acceptor, router),
                        [&](const std::exception_ptr&, boost::system::error_code ec) { result = ec; });
  // The close is posted, so it runs only after ioc starts running the already spawned loop.
  boost::asio::post(ioc, [&] { acceptor.close(); });
  ioc.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(result);
  // A set error code means the loop returned the listener's failure rather than ending cleanly.
  EXPECT_TRUE(*result);
}

// An unparsable request line gets 400 and a close. The second client shows the server still
// accepts connections afterwards.
TEST_F(HttpTest, MalformedRequestGets400AndClose) {
  HttpClient client(server_.port());
  client.send_raw("GARBAGE\r\n\r\n");
  HttpResponse res = client.read_response();
  EXPECT_EQ(res.result_int(), 400U);
  EXPECT_TRUE(client.wait_closed());

  HttpClient next(server_.port());
  EXPECT_EQ(next.request(http::verb::get, "/health").result_int(), 200U);
}

TEST_F(HttpTest, Http10WithoutKeepAliveIsClosedAfterTheAnswer) {
  HttpClient client(server_.port());
  client.send_raw("GET /health HTTP/1.0\r\n\r\n");
  HttpResponse res = client.read_response();
  EXPECT_EQ(res.result_int(), 200U);
  EXPECT_EQ(res.body(), server_.router().health_body);
  EXPECT_TRUE(client.wait_closed());
}

// With Expect: 100-continue, the interim 100 answer arrives before any body byte is sent. The
// final answer follows the body.
TEST_F(HttpTest, ExpectContinueGetsInterimAnswerBeforeTheBody) {
  HttpClient client(server_.port());
  client.send_raw("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(kChatBody.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read_response().result_int(), 100U);
  client.send_raw(kChatBody);
  EXPECT_FALSE(is_body_refusal(client.read_response().result_int()));
  EXPECT_EQ(processed(), 1U);
}

TEST_F(HttpTest, ClientLeavingMidBodyEndsOnlyItsConnection) {
  {
    HttpClient client(server_.port());
    client.send_raw("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                    "Content-Length: 1000\r\n\r\n{\"model\":");
  }
  HttpClient next(server_.port());
  EXPECT_EQ(next.request(http::verb::get, "/health").result_int(), 200U);
  EXPECT_EQ(processed(), 0U);
}

// 8 threads each send 25 chat requests interleaved with /stats reads. The counter must reach
// exactly 200, both when read directly and when reported by /stats, so concurrent increments are
// not lost.
TEST_F(HttpTest, ConcurrentRequestsAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      try {
        HttpClient client(server_.port());
        for (int i = 0; i < kPerThread; ++i) {
          if (is_body_refusal(client.request(http::verb::post, "/v1/chat/completions", kJson, kChatBody)
                                  .result_int())) {
            ++failures;
          }
          if (client.request(http::verb::get, "/stats").result_int() != 200) ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(processed(), std::uint64_t{kThreads * kPerThread});
  HttpClient client(server_.port());
  EXPECT_EQ(json::parse(client.request(http::verb::get, "/stats").body()).at("requests_processed"),
            json::value(kThreads * kPerThread));
}

}  // namespace
}  // namespace korvald

/*
 * Runs the server binary over HTTP/1.1 against a fixed configuration and compares its answers byte
 * for byte. The ServerIntegrationTest cases share one KorvaldProcess. ServerSettingsTest and
 * ServerStartTest start their own processes with other configurations or bind addresses and check
 * exit codes, log output and timeouts. requests_processed reads the /stats counter, and since the
 * server is shared, counts are compared as differences. Heads that a client library would not
 * build, such as a missing Host or an odd Transfer-Encoding, go out through send_raw.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/korvald_process.hpp"
#include "support/mock_backend.hpp"
#include "support/process.hpp"

namespace korvald {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::HeaderList;
using test::HttpClient;
using test::HttpResponse;

// Body size limit in bytes. ChatBodyLimitsAndRefusals shows that a body of kLimit passes the
// reader and one of kLimit + 1 gets 413.
constexpr std::size_t kLimit = 2097152;
const HeaderList kJson{{"Content-Type", "application/json"}};

// The default upstream is a refused loopback port: a chat request that gets
// past the body reader fails at once without leaving the machine.
const std::string kUpstream = "http://127.0.0.1:" + std::to_string(test::MockBackend::refused_port()) + "/v1";

// The alpha upstream lists m-1, local-test-model and M-1. InfoRoutesUnderSeveralMethods expects
// /v1/models to hold local-test-model once, owned by korvald-local, with m-1 and M-1 as separate
// entries.
std::string config_yaml(const std::string& bind) {
  return "server:\n"
         "  bind: \"" + bind + "\"\n"
         "  upstream_url: \"" + kUpstream + "\"\n"
         "llm:\n"
         "  model: \"local-test-model\"\n"
         "  endpoint: \"http://127.0.0.1:9/v1/chat/completions\"\n"
         "upstreams:\n"
         "  - name: \"alpha\"\n"
         "    url: \"https://alpha.invalid/v1\"\n"
         "    api_key: \"sk-test\"\n"
         "    models: [\"m-1\", \"local-test-model\", \"M-1\"]\n";
}

// Returns the bare process so that the caller can wait for its exit and read its output.
std::unique_ptr<test::Process> start(const test::TempDir& dir, const std::string& bind) {
  return test::start_korvald(dir, config_yaml(bind));
}

// context is streamed into each failure message so it shows which method or path failed.
void expect_cors(const HttpResponse& res, const std::string& context) {
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*") << context;
  EXPECT_EQ(res[http::field::vary], "origin, access-control-request-method, access-control-request-headers")
      << context;
}

class ServerIntegrationTest : public ::testing::Test {
 protected:
  // config_yaml is passed as the function that maps a bind address to YAML.
  static void SetUpTestSuite() { server_ = std::make_unique<test::KorvaldProcess>(config_yaml); }
  static void TearDownTestSuite() { server_.reset(); }

  std::int64_t requests_processed() {
    HttpClient client(server_->port());
    return json::parse(client.request(http::verb::get, "/stats").body()).at("requests_processed").as_int64();
  }

  static std::unique_ptr<test::KorvaldProcess> server_;
};

std::unique_ptr<test::KorvaldProcess> ServerIntegrationTest::server_;

TEST_F(ServerIntegrationTest, InfoRoutesUnderSeveralMethods) {
  HttpClient client(server_->port());
  // All four methods must get identical answers from the three info routes.
  for (const auto method : {http::verb::get, http::verb::post, http::verb::put, http::verb::delete_}) {
    const std::string context(http::to_string(method));
    HttpResponse health = client.request(method, "/health");
    EXPECT_EQ(health.result_int(), 200U) << context;
    EXPECT_EQ(health[http::field::content_type], "application/json") << context;
    EXPECT_EQ(health.body(), R"({"service":"korvald","status":"healthy","version":"0.1.0"})") << context;
    expect_cors(health, context);

    HttpResponse models = client.request(method, "/v1/models");
    EXPECT_EQ(models.result_int(), 200U) << context;
    EXPECT_EQ(models.body(),
              R"({"data":[{"created":1700000000,"id":"local-test-model","object":"model","owned_by":"korvald-local"},)"
              R"({"created":1700000000,"id":"m-1","object":"model","owned_by":"alpha"},)"
              R"({"created":1700000000,"id":"M-1","object":"model","owned_by":"alpha"}],"object":"list"})")
        << context;
    expect_cors(models, context);

    HttpResponse stats = client.request(method, "/stats");
    EXPECT_EQ(stats.result_int(), 200U) << context;
    EXPECT_EQ(stats[http::field::content_type], "application/json") << context;
    expect_cors(stats, context);
    const json::value doc = json::parse(stats.body());
    EXPECT_EQ(doc.at("upstream"), json::value(kUpstream));
    EXPECT_EQ(doc.at("local_llm"), json::value("http://127.0.0.1:9/v1/chat/completions"));
    EXPECT_EQ(json::serialize(doc.at("upstreams")),
              R"([{"has_api_key":true,"models":["m-1","local-test-model","M-1"],"name":"alpha",)"
              R"("url":"https://alpha.invalid/v1","user_agent":null}])");
    EXPECT_TRUE(stats.body().starts_with(R"({"image_pipeline_enabled":)"));
    EXPECT_EQ(stats.body().find("sk-test"), std::string::npos);
  }
}

TEST_F(ServerIntegrationTest, UnknownPathsAndPreflights) {
  HttpClient client(server_->port());
  // A trailing slash, a prefix of a real route and the root all get 404 with an empty body, still
  // carrying CORS headers.
  for (const std::string path : {"/health/", "/v1/chat", "/"}) {
    HttpResponse res = client.request(http::verb::get, path);
    EXPECT_EQ(res.result_int(), 404U) << path;
    EXPECT_TRUE(res.body().empty()) << path;
    expect_cors(res, path);
  }
  for (const std::string path : {"/v1/chat/completions", "/stats", "/nowhere"}) {
    // Preflights from a loopback origin get 200 and the allow headers on any path, known or
    // unknown.
    HttpResponse res = client.request(http::verb::options, path, {{"Origin", "http://127.0.0.1:5173"}});
    EXPECT_EQ(res.result_int(), 200U) << path;
    EXPECT_TRUE(res.body().empty()) << path;
    expect_cors(res, path);
    EXPECT_EQ(res[http::field::access_control_allow_methods], "GET,POST,OPTIONS") << path;
    EXPECT_EQ(res[http::field::access_control_allow_headers], "*") << path;
  }
}

TEST_F(ServerIntegrationTest, ChatBodyLimitsAndRefusals) {
  const std::int64_t before = requests_processed();
  {
    HttpClient client(server_->port());
    HttpResponse over = client.request(http::verb::post, "/v1/chat/completions", kJson,
                                       test::json_body_of_size(kLimit + 1));
    EXPECT_EQ(over.result_int(), 413U);
    EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
    expect_cors(over, "413");
  }
  const struct {
    HeaderList headers;
    std::string body;
    unsigned status;
    std::string prefix;
  } refusals[] = {
      {{}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "text/plain"}}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {kJson, "{\"model\": oops}", 400, "Failed to parse the request body as JSON: "},
      {kJson, R"({"model":"m","messages":[{"content":"hi"}]})", 422,
       "Failed to deserialize the JSON body into the target type: messages[0]: "},
      {kJson, R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"robot","content":"b"}]})", 422,
       "Failed to deserialize the JSON body into the target type: messages[1].role: "},
  };
  // Each refusal uses a fresh connection.
  for (const auto& r : refusals) {
    HttpClient client(server_->port());
    HttpResponse res = client.request(http::verb::post, "/v1/chat/completions", r.headers, r.body);
    EXPECT_EQ(res.result_int(), r.status) << r.body;
    EXPECT_TRUE(res.body().starts_with(r.prefix)) << res.body();
    // Every reader refusal is plain text, not JSON.
    EXPECT_TRUE(res[http::field::content_type].starts_with("text/plain")) << r.body;
    expect_cors(res, r.body);
  }
  EXPECT_EQ(requests_processed(), before);

  HttpClient client(server_->port());
  // At exactly kLimit the body passes the reader, and the request then fails against the refused
  // upstream. The status must therefore be none of the reader's refusals, and the count rises by
  // one.
  HttpResponse at_limit =
      client.request(http::verb::post, "/v1/chat/completions", kJson, test::json_body_of_size(kLimit));
  EXPECT_NE(at_limit.result_int(), 413U);
  EXPECT_NE(at_limit.result_int(), 415U);
  EXPECT_NE(at_limit.result_int(), 400U);
  EXPECT_NE(at_limit.result_int(), 422U);
  expect_cors(at_limit, "at limit");
  EXPECT_EQ(requests_processed(), before + 1);
  // The server process must still be running after all of this.
  EXPECT_TRUE(server_->process().running());
}

TEST_F(ServerIntegrationTest, ForeignOriginsAndHostNamesAreRefused) {
  const struct {
    std::string name;
    std::string head;
    unsigned status;
    std::string body;
  } cases[] = {
      {"loopback origin", "GET /health HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:5173", 200,
       R"({"service":"korvald","status":"healthy","version":"0.1.0"})"},
      {"foreign origin", "GET /health HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example", 403,
       R"({"error":{"code":"FORBIDDEN","message":"Origin not allowed: https://evil.example"}})"},
      {"foreign preflight",
       "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\n"
       "Access-Control-Request-Method: POST",
       403, R"({"error":{"code":"FORBIDDEN","message":"Origin not allowed: https://evil.example"}})"},
      {"rebound host name", "GET /stats HTTP/1.1\r\nHost: evil.example:8080", 403,
       R"({"error":{"code":"FORBIDDEN","message":"Host not allowed: evil.example:8080"}})"},
      {"no host", "GET /health HTTP/1.1", 400, ""},
  };
  for (const auto& c : cases) {
    HttpClient client(server_->port());
    // The heads above lack their final blank line, which is added here.
    client.send_raw(c.head + "\r\n\r\n");
    const HttpResponse res = client.read_response();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.body) << c.name;
    // Refused answers must close the connection; the 200 case may stay open.
    if (c.status != 200) {
      EXPECT_TRUE(client.wait_closed()) << c.name;
    }
  }
  EXPECT_TRUE(server_->process().running());
}

// xchunked is not chunked, so the head gets 400. read_until_closed returning nothing shows the GET
// packed behind it was never answered.
TEST_F(ServerIntegrationTest, SmuggledRequestIsNeverAnswered) {
  HttpClient client(server_->port());
  client.send_raw(
      "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
      "GET /stats HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_response().result_int(), 400U);
  EXPECT_EQ(client.read_until_closed(), "");
}

TEST_F(ServerIntegrationTest, HugeIgnoredBodyIsNotWaitedFor) {
  HttpClient client(server_->port(), 5s);
  // /health ignores bodies. With 10^12 bytes declared, the server answers at once, marks the
  // answer as not keep-alive and closes.
  client.send_raw("POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000000\r\n\r\n");
  const HttpResponse res = client.read_response();
  EXPECT_EQ(res.result_int(), 200U);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.wait_closed());
}

// The listener's keys reach it from the file.
TEST(ServerSettingsTest, OriginsHostsAndTimeoutsComeFromTheConfiguration) {
  // "*" lets any origin through, and allowed_hosts adds dev.box. Both timeouts are 1 s, which the
  // blocks further down time.
  test::KorvaldProcess server([](const std::string& bind) {
    return "server:\n"
           "  bind: \"" + bind + "\"\n"
           "  upstream_url: \"" + kUpstream + "\"\n"
           "  cors_allowed_origins: [\"*\"]\n"
           "  allowed_hosts: [dev.box]\n"
           "  header_timeout_secs: 1\n"
           "  keep_alive_timeout_secs: 1\n";
  });
  // localhost with a foreign origin passes because of "*". dev.box passes even with a port.
  // other.box is refused even though its origin is loopback.
  const struct {
    std::string host;
    std::string origin;
    unsigned status;
  } cases[] = {
      {"localhost", "https://evil.example", 200},
      {"dev.box:8080", "http://other.example:1", 200},
      {"other.box", "http://localhost", 403},
  };
  for (const auto& c : cases) {
    HttpClient client(server.port());
    client.send_raw("GET /health HTTP/1.1\r\nHost: " + c.host + "\r\nOrigin: " + c.origin + "\r\n\r\n");
    EXPECT_EQ(client.read_response().result_int(), c.status) << c.host << " " << c.origin;
  }

  using Clock = std::chrono::steady_clock;
  {
    SCOPED_TRACE("unfinished head");
    // The 5 s client timeout is longer than any expected close, so the close comes from the
    // server.
    HttpClient client(server.port(), 5s);
    const auto start = Clock::now();
    // With no end to the head, the server must close after header_timeout_secs, which means
    // between 900 ms and 3 s.
    client.send_raw("GET /health HTTP/1.1\r\nHost: local");
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_GT(Clock::now() - start, 900ms);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  {
    SCOPED_TRACE("idle after an answer");
    HttpClient client(server.port(), 5s);
    EXPECT_EQ(client.request(http::verb::get, "/health").result_int(), 200U);
    const auto start = Clock::now();
    // Once the answer is given, an idle connection must be closed after keep_alive_timeout_secs.
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_GT(Clock::now() - start, 900ms);
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

TEST(ServerStartTest, PortInUseEndsWithIoError) {
  boost::asio::io_context ioc;
  // Binding to port 0 gets a free port, and keeping it listening makes the server's bind on it
  // fail.
  boost::asio::ip::tcp::acceptor holder{
      ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}};  // listening: the port is taken
  const auto port = holder.local_endpoint().port();
  test::TempDir dir;
  auto process = start(dir, "127.0.0.1:" + std::to_string(port));
  // An empty status means the process was still running after 10 s.
  const auto status = process->wait(10s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(process->err().starts_with("Error: Io(")) << process->err();
  // The start line is logged with the configured address before the bind fails.
  EXPECT_NE(process->out().find("Starting KORVALD proxy server on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << process->out();
}

TEST(ServerStartTest, HostNameBindIsRefused) {
  test::TempDir dir;
  // A host name is refused at config validation with exit code 1, before any start line is
  // written.
  auto process = start(dir, "localhost:8080");
  const auto status = process->wait(10s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(process->err().starts_with("Error: Config(Validation(\"Invalid bind address: ")) << process->err();
  EXPECT_EQ(process->out().find("Starting KORVALD proxy server"), std::string::npos);
}

TEST(ServerStartTest, PortZeroServesAndLogsTheConfiguredAddress) {
  test::TempDir dir;
  auto process = start(dir, "127.0.0.1:0");
  EXPECT_TRUE(process->wait_for_output(
      [](const std::string& out, const std::string&) {
        // The log shows the configured port 0, not the port the system picked.
        return out.find("Starting KORVALD proxy server on 127.0.0.1:0\n") != std::string::npos;
      },
      10s))
      << process->out() << process->err();
  // The process must still be running 300 ms later, which shows the server keeps serving.
  EXPECT_FALSE(process->wait(300ms)) << "exited: " << process->err();
}

}  // namespace
}  // namespace korvald

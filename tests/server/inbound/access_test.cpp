// Which origins and host names the listener serves: the policy on its own,
// then its answers on a live connection.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/inbound/access.hpp"
#include "server/inbound/loopback_server.hpp"
#include "support/http_client.hpp"

namespace korvald {
namespace {

namespace http = boost::beast::http;
using test::HeaderList;
using test::HttpClient;
using test::HttpResponse;
using test::LoopbackServer;
using Strings = std::vector<std::string>;

// Only the bind address and the two allow-lists are set; everything else keeps the ServerConfig
// defaults.
ServerConfig server_config(const std::string& bind, Strings origins, Strings hosts) {
  ServerConfig server;
  server.bind = bind;
  server.cors_allowed_origins = std::move(origins);
  server.allowed_hosts = std::move(hosts);
  return server;
}

TEST(AccessPolicyTest, Origins) {
  // The default origin list, which the first cases show admits loopback hosts on http or https at
  // any port.
  const Strings loopback = ServerConfig{}.cors_allowed_origins;
  const struct {
    Strings allowed;
    std::string origin;
    bool served;
  } cases[] = {
      {loopback, "http://localhost", true},
      {loopback, "http://localhost:5173", true},
      {loopback, "https://localhost:8443", true},
      {loopback, "http://127.0.0.1:3000", true},
      {loopback, "https://127.0.0.1", true},
      {loopback, "http://[::1]", true},
      {loopback, "http://[::1]:8080", true},
      {loopback, "HTTP://LocalHost:1", true},
      {loopback, "http://evil.example", false},
      {loopback, "http://localhost.evil.example", false},
      {loopback, "http://127.0.0.1.evil.example:80", false},
      {loopback, "http://evil.example/http://localhost", false},
      {loopback, "http://localhost:80/path", false},
      {loopback, "http://localhost:", true},
      {loopback, "http://localhost:8o", false},
      {loopback, "ftp://localhost", false},
      {loopback, "http://127.0.0.2", false},
      {loopback, "http://[::2]:80", false},
      {loopback, "null", false},
      {loopback, "", false},
      {{"*"}, "http://evil.example", true},
      {{"*"}, "null", true},
      {{"http://app.test:3000"}, "http://app.test:3000", true},
      {{"http://app.test:3000"}, "http://app.test:3001", false},
      {{"http://app.test:3000"}, "http://app.test", false},
      {{"https://app.test/"}, "https://app.test:444", true},
      {{"https://app.test"}, "http://app.test", false},
      {{"null"}, "null", true},
      {{}, "http://localhost", false},
  };
  for (const auto& c : cases) {
    // The bind address is fixed to a loopback one; only the origin list varies here.
    const AccessPolicy policy(server_config("127.0.0.1:8080", c.allowed, {}));
    EXPECT_EQ(policy.allows_origin(c.origin), c.served) << c.origin << " against " << testing::PrintToString(c.allowed);
  }
}

TEST(AccessPolicyTest, HostNames) {
  // On a loopback bind, Host may name localhost with or without a trailing dot, any dotted
  // four-part 127 address, or the bracketed IPv6 loopback in short, full or IPv4-mapped form, each
  // with an optional numeric port. Shorthand IPv4, unbracketed IPv6, a named or repeated port, an
  // empty name and look-alike suffixes are refused.
  const struct {
    std::string bind;
    Strings allowed;
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1:8080", {}, "localhost", true},
      {"127.0.0.1:8080", {}, "localhost:8080", true},
      {"127.0.0.1:8080", {}, "LOCALHOST:1", true},
      {"127.0.0.1:8080", {}, "localhost.", true},
      {"127.0.0.1:8080", {}, "127.0.0.1", true},
      {"127.0.0.1:8080", {}, "127.0.0.1:9999", true},
      {"127.0.0.1:8080", {}, "127.255.3.4", true},
      {"127.0.0.1:8080", {}, "[::1]", true},
      {"127.0.0.1:8080", {}, "[::1]:8080", true},
      {"127.0.0.1:8080", {}, "[0:0:0:0:0:0:0:1]", true},
      {"127.0.0.1:8080", {}, "[::ffff:127.0.0.1]:80", true},
      {"127.0.0.1:8080", {}, "evil.example", false},
      {"127.0.0.1:8080", {}, "evil.example:8080", false},
      {"127.0.0.1:8080", {}, "localhost.evil.example", false},
      {"127.0.0.1:8080", {}, "127.0.0.1.evil.example", false},
      {"127.0.0.1:8080", {}, "127.1", false},
      {"127.0.0.1:8080", {}, "10.0.0.1", false},
      {"127.0.0.1:8080", {}, "[::2]", false},
      {"127.0.0.1:8080", {}, "[::1", false},
      {"127.0.0.1:8080", {}, "::1", false},
      {"127.0.0.1:8080", {}, "localhost:http", false},
      {"127.0.0.1:8080", {}, "localhost:80:80", false},
      {"127.0.0.1:8080", {}, "", false},
      {"127.0.0.1:8080", {}, ":8080", false},
      // The bind address itself, wherever in the loopback range.
      {"127.0.0.5:80", {}, "127.0.0.5:80", true},
      {"[::1]:8080", {}, "[::1]:8080", true},
      {"[::1]:8080", {}, "evil.example", false},
      // Listed names, port or no port on either side.
      {"127.0.0.1:8080", {"dev.box"}, "dev.box", true},
      {"127.0.0.1:8080", {"dev.box"}, "DEV.box:8080", true},
      {"127.0.0.1:8080", {"tunnel.example:443"}, "tunnel.example", true},
      {"127.0.0.1:8080", {"[fd00::5]"}, "[fd00::5]:80", true},
      {"127.0.0.1:8080", {"dev.box"}, "other.box", false},
      {"127.0.0.1:8080", {"dev.box"}, "sub.dev.box", false},
      {"127.0.0.1:8080", {"*"}, "evil.example", true},
      // Off a loopback address, Host names nothing worth checking.
      {"0.0.0.0:8080", {}, "evil.example", true},
      {"[::]:8080", {}, "evil.example", true},
      {"192.168.1.2:8080", {}, "anything", true},
  };
  for (const auto& c : cases) {
    const AccessPolicy policy(server_config(c.bind, {}, c.allowed));
    EXPECT_EQ(policy.allows_host(c.host), c.served)
        << c.host << " on " << c.bind << " with " << testing::PrintToString(c.allowed);
  }
}

// The body /health returns when a request is served; matching it shows the request reached the
// route.
const std::string kHealth = R"({"service":"korvald","status":"healthy","version":"0.1.0"})";

// Checks the shape of each 403 refusal: a JSON error body with the given message, a JSON content
// type, no CORS header, and the server closing the connection.
void expect_forbidden(HttpClient& client, const HttpResponse& res, const std::string& message,
                      const std::string& context) {
  EXPECT_EQ(res.result_int(), 403U) << context;
  EXPECT_EQ(res.body(), R"({"error":{"code":"FORBIDDEN","message":")" + message + R"("}})") << context;
  EXPECT_EQ(res[http::field::content_type], "application/json") << context;
  // A page of another origin must not be able to read even the refusal.
  EXPECT_EQ(res.count(http::field::access_control_allow_origin), 0U) << context;
  EXPECT_FALSE(res.keep_alive()) << context;
  EXPECT_TRUE(client.wait_closed()) << context;
}

class HttpOriginTest : public ::testing::Test {
 protected:
  // Reads the server's processed-request counter; staying at zero shows the refused requests were
  // never counted as processed.
  std::uint64_t processed() { return server_.state().requests_processed->snapshot(); }
  LoopbackServer server_;
};

TEST_F(HttpOriginTest, ListedOriginsAreServedAsWithoutOne) {
  for (const std::optional<std::string>& origin :
       {std::optional<std::string>{}, std::optional<std::string>{"http://localhost:5173"},
        std::optional<std::string>{"https://127.0.0.1:8443"}, std::optional<std::string>{"http://[::1]:3000"}}) {
    const std::string context = origin.value_or("no origin");
    // The first pass sends no Origin, so each listed origin is compared against the plain request.
    const HeaderList headers = origin ? HeaderList{{"Origin", *origin}} : HeaderList{};
    HttpClient client(server_.port());
    HttpResponse res = client.request(http::verb::get, "/health", headers);
    EXPECT_EQ(res.result_int(), 200U) << context;
    EXPECT_EQ(res.body(), kHealth) << context;
    // A served origin is answered with the wildcard value, not an echo of the request's origin.
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*") << context;
    EXPECT_TRUE(res.keep_alive()) << context;

    // The connection is still open, so the preflight travels on the same client.
    HeaderList preflight_headers = headers;
    preflight_headers.emplace_back("Access-Control-Request-Method", "POST");
    const HttpResponse preflight = client.request(http::verb::options, "/v1/chat/completions", preflight_headers);
    EXPECT_EQ(preflight.result_int(), 200U) << context;
    EXPECT_EQ(preflight[http::field::access_control_allow_methods], "GET,POST,OPTIONS") << context;
    EXPECT_EQ(preflight[http::field::access_control_allow_origin], "*") << context;
  }
}

TEST_F(HttpOriginTest, OtherOriginsAreRefusedBeforeAnyRoute) {
  const struct {
    http::verb method;
    std::string path;
    std::string origin;
  } cases[] = {
      {http::verb::get, "/health", "http://evil.example"},
      {http::verb::options, "/v1/chat/completions", "http://evil.example"},
      {http::verb::post, "/v1/chat/completions", "https://localhost.evil.example"},
      {http::verb::get, "/nowhere", "null"},
      {http::verb::get, "/stats", "http://localhost:80/x"},
  };
  for (const auto& c : cases) {
    const std::string context = std::string(http::to_string(c.method)) + " " + c.path + " from " + c.origin;
    HttpClient client(server_.port());
    // Each request carries a JSON body and a preflight header, so the origin alone is the reason
    // for refusal, whatever the method or path, unknown paths included.
    const HttpResponse res = client.request(
        c.method, c.path,
        {{"Origin", c.origin}, {"Content-Type", "application/json"}, {"Access-Control-Request-Method", "POST"}},
        R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    expect_forbidden(client, res, "Origin not allowed: " + c.origin, context);
  }
  // None of the refused requests reached request processing.
  EXPECT_EQ(processed(), 0U);
}

TEST_F(HttpOriginTest, OneRefusedOriginAmongSeveralRefusesTheRequest) {
  HttpClient client(server_.port());
  // Raw bytes are needed to send two Origin fields. The allowed first one does not save the
  // request, and the refusal names the second.
  client.send_raw(
      "GET /health HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nOrigin: http://evil.example\r\n\r\n");
  expect_forbidden(client, client.read_response(), "Origin not allowed: http://evil.example", "two origins");
}

TEST(HttpOriginConfigTest, WildcardServesEveryOriginAndAnEmptyListNone) {
  const struct {
    Strings allowed;
    std::string origin;
    bool served;
  } cases[] = {
      {{"*"}, "http://evil.example", true},
      {{"http://localhost", "*"}, "https://evil.example:1", true},
      {{}, "http://localhost", false},
      {{"http://app.test:3000"}, "http://app.test:3000", true},
      {{"http://app.test:3000"}, "http://localhost", false},
  };
  for (const auto& c : cases) {
    // Each case needs its own server, because the allow-list comes from the config the server is
    // built with.
    Config config = LoopbackServer::loopback_config();
    config.server.cors_allowed_origins = c.allowed;
    LoopbackServer server(config);
    const std::string context = c.origin + " against " + testing::PrintToString(c.allowed);
    // A plain GET and a bare OPTIONS go through the same origin check.
    for (const auto method : {http::verb::get, http::verb::options}) {
      HttpClient client(server.port());
      const HttpResponse res = client.request(method, "/health", {{"Origin", c.origin}});
      if (!c.served) {
        expect_forbidden(client, res, "Origin not allowed: " + c.origin, context);
        continue;
      }
      EXPECT_EQ(res.result_int(), 200U) << context;
      EXPECT_EQ(res[http::field::access_control_allow_origin], "*") << context;
    }
    // Requests without an origin are never affected.
    HttpClient plain(server.port());
    EXPECT_EQ(plain.request(http::verb::get, "/health").body(), kHealth) << context;
  }
}

class HttpHostTest : public ::testing::Test {
 protected:
  LoopbackServer server_;
};

TEST_F(HttpHostTest, HostHeaderIsCheckedOnALoopbackListener) {
  // A missing Host on HTTP/1.1, or any duplicate Host even on HTTP/1.0, gets an empty 400 and a
  // closed connection. A non-loopback name, including an empty one, gets a 403 naming it, and
  // HTTP/1.0 without Host is served. A preflight with an allowed origin is still refused because
  // of its Host.
  const struct {
    std::string name;
    std::string head;  // request line and fields, without the blank line
    unsigned status;
    std::string refused_host;  // for 403
  } cases[] = {
      {"missing", "GET /health HTTP/1.1", 400, ""},
      {"two", "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: localhost", 400, ""},
      {"two on HTTP/1.0", "GET /health HTTP/1.0\r\nHost: localhost\r\nHost: evil.example", 400, ""},
      {"rebinding name", "GET /health HTTP/1.1\r\nHost: evil.example", 403, "evil.example"},
      {"rebinding name with port", "GET /health HTTP/1.1\r\nHost: evil.example:8080", 403, "evil.example:8080"},
      {"empty", "GET /health HTTP/1.1\r\nHost: ", 403, ""},
      {"preflight", "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: attacker.test\r\nOrigin: http://localhost", 403,
       "attacker.test"},
      {"localhost with port", "GET /health HTTP/1.1\r\nHost: localhost:8080", 200, ""},
      {"loopback address", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:9", 200, ""},
      {"ipv6 loopback", "GET /health HTTP/1.1\r\nHost: [::1]:8080", 200, ""},
      {"no host on HTTP/1.0", "GET /health HTTP/1.0", 200, ""},
  };
  for (const auto& c : cases) {
    HttpClient client(server_.port());
    // The blank line that ends the header block is added here.
    client.send_raw(c.head + "\r\n\r\n");
    const HttpResponse res = client.read_response();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    if (c.status == 403) {
      expect_forbidden(client, res, "Host not allowed: " + c.refused_host, c.name);
    } else if (c.status == 400) {
      EXPECT_TRUE(res.body().empty()) << c.name;
      EXPECT_TRUE(client.wait_closed()) << c.name;
    } else {
      EXPECT_EQ(res.body(), kHealth) << c.name;
    }
  }
}

TEST(HttpHostConfigTest, ListedNamesAndNonLoopbackListenersAreServed) {
  const struct {
    std::string bind;
    Strings allowed;
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1:8080", {"dev.box"}, "dev.box:8080", true},
      {"127.0.0.1:8080", {"dev.box"}, "other.box", false},
      {"127.0.0.1:8080", {"*"}, "other.box", true},
      {"0.0.0.0:8080", {}, "evil.example", true},
  };
  for (const auto& c : cases) {
    // Starts from the loopback test config and swaps in each case's bind address and host list.
    Config config = LoopbackServer::loopback_config();
    config.server.bind = c.bind;
    config.server.allowed_hosts = c.allowed;
    LoopbackServer server(config);
    const std::string context = c.host + " on " + c.bind;
    HttpClient client(server.port());
    client.send_raw("GET /health HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    const HttpResponse res = client.read_response();
    if (c.served) {
      EXPECT_EQ(res.result_int(), 200U) << context;
    } else {
      expect_forbidden(client, res, "Host not allowed: " + c.host, context);
    }
  }
}

TEST(ForbiddenResponseTest, MessageIsJsonEscapedAndValidUtf8) {
  // The message mixes a quote, a backslash, a control byte, a valid multi-byte sequence and a byte
  // that is not valid UTF-8.
  const Response res = forbidden_response("Origin not allowed: \"a\"\\\x01 \xC3\xA9 \xFF!");
  EXPECT_EQ(res.status, 403U);
  EXPECT_EQ(res.body,
            R"({"error":{"code":"FORBIDDEN","message":"Origin not allowed: \"a\"\\\u0001 )"
            "\xC3\xA9 \xEF\xBF\xBD!\"}}");
}

}  // namespace
}  // namespace korvald

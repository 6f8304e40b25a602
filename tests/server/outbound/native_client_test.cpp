#include "server/outbound/native/native_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "server/outbound/client_fixture.hpp"
#include "support/tls_backend.hpp"

namespace korvald {
namespace {

using namespace client_test;
using namespace std::chrono_literals;
using test::MockResponse;

class NativeClientTest : public ClientFixture {
 protected:
  Result<HttpClient, ClientError> create(Loops loops, HttpClientSettings settings) override {
    return make_native_client(loops, std::move(settings));
  }
};

TEST_F(NativeClientTest, IdlePooledConnectionsCloseAfterTheIdleTimeout) {
  HttpClientSettings settings;
  settings.pool_idle_timeout = 1s;
  HttpClient client = make_client(settings);
  auto body = run([&]() -> asio::awaitable<std::string> {
    auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
    if (!r) co_return r.error().debug();
    auto all = co_await r->body.read_all();
    if (!all) co_return all.error().debug();
    // Kept while younger than the limit...
    co_await sleep_for(500ms);
    if (backend_.open_connections() != 1) co_return "closed too early";
    // ...and closed by this side once past it (the loop must run for that).
    for (int i = 0; i < 100 && backend_.open_connections() != 0; ++i) co_await sleep_for(20ms);
    co_return *all;
  }());
  EXPECT_EQ(body, "{}");
  EXPECT_EQ(backend_.open_connections(), 0U);
}

TEST_F(NativeClientTest, PoolsAreKeptPerOrigin) {
  test::MockBackend other;
  HttpClient client = make_client();
  run([&]() -> asio::awaitable<int> {
    for (const std::string& url : {backend_.url(), other.url(), backend_.url("/again"), other.url("/again")}) {
      auto r = co_await client.send(ClientRequest::post_json(url, "{}"));
      if (!r) throw std::runtime_error(r.error().debug());
      if (auto all = co_await r->body.read_all(); !all) throw std::runtime_error(all.error().debug());
    }
    co_return 0;
  }());
  EXPECT_EQ(backend_.connections_accepted(), 1U);
  EXPECT_EQ(other.connections_accepted(), 1U);
  ASSERT_EQ(backend_.requests().size(), 2U);
  EXPECT_EQ(backend_.requests()[1].target, "/again");
  EXPECT_EQ(backend_.requests()[1].header("host"), fmt::format("127.0.0.1:{}", backend_.port()));
}

// A thread that runs none of the client's loops shares no pool with them:
// its request gets a connection of its own, which goes with the request.
TEST_F(NativeClientTest, ARequestFromAForeignLoopUsesAConnectionOfItsOwn) {
  HttpClient client = make_client();
  backend_.enqueue(MockResponse::json(200, "foreign"));
  backend_.enqueue(MockResponse::json(200, "own loop"));
  asio::io_context foreign;
  const std::optional<std::string> foreign_body = fetch_on_loop(foreign, client, backend_.url());
  ASSERT_TRUE(foreign_body.has_value());
  EXPECT_EQ(*foreign_body, "foreign");
  EXPECT_TRUE(backend_.wait_for_open_connections_at_most(0, 5s)) << "the foreign request's connection stayed open";
  auto body = run([&]() -> asio::awaitable<std::string> {
    auto r = co_await client.send(ClientRequest::post_json(backend_.url(), "{}"));
    if (!r) co_return r.error().debug();
    auto all = co_await r->body.read_all();
    co_return all ? *all : all.error().debug();
  }());
  EXPECT_EQ(body, "own loop");
  EXPECT_EQ(backend_.connections_accepted(), 2U);
}

// --- https ----------------------------------------------------------------------------

class NativeTlsTest : public NativeClientTest {
 protected:
  static const test::TestCertificates& certificates() {
    static const test::TestCertificates made = test::TestCertificates::make({"localhost"});
    return made;
  }
};

TEST_F(NativeTlsTest, VerifiesTheChainAndTheName) {
  test::TlsBackend server(certificates());
  const std::string ca_file = fmt::format("/tmp/korvald-test-ca-{}.pem", ::getpid());
  {
    std::ofstream out(ca_file);
    out << certificates().ca_pem;
  }
  const struct {
    std::string name;
    std::string url;
    std::string extra_ca;
    std::optional<std::string> refusal;  // std::nullopt: answered; else found in the causes
  } cases[] = {
      {"trusted authority as PEM text", fmt::format("https://localhost:{}/v1/x", server.port()), certificates().ca_pem,
       std::nullopt},
      {"trusted authority as a file", fmt::format("https://localhost:{}/v1/y", server.port()), ca_file, std::nullopt},
      {"name not in the certificate", fmt::format("https://127.0.0.1:{}/v1/x", server.port()), certificates().ca_pem,
       "mismatch"},
      {"authority not trusted", fmt::format("https://localhost:{}/v1/x", server.port()), "",
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings settings;
    settings.extra_ca_certificates = c.extra_ca;
    HttpClient client = make_client(settings);
    auto outcome = run([&]() -> asio::awaitable<Result<std::string, ClientError>> {
      auto r = co_await client.send(ClientRequest::post_json(c.url, "{}"));
      if (!r) co_return r.error();
      co_return co_await r->body.read_all();
    }());
    if (!c.refusal) {
      ASSERT_TRUE(outcome) << outcome.error().debug();
      EXPECT_EQ(*outcome, "secure:" + c.url.substr(c.url.find("/v1")));
    } else {
      ASSERT_FALSE(outcome) << "answered: " << *outcome;
      EXPECT_NE(error_chain(outcome.error()).find(*c.refusal), std::string::npos) << outcome.error().debug();
      EXPECT_NE(error_chain(outcome.error()).find("TLS handshake"), std::string::npos) << outcome.error().debug();
    }
  }
  std::remove(ca_file.c_str());
  EXPECT_EQ(server.answered(), 2U);
}

TEST_F(NativeTlsTest, VerifiedConnectionsAreKeptAlive) {
  test::TlsBackend server(certificates());
  HttpClientSettings settings;
  settings.extra_ca_certificates = certificates().ca_pem;
  HttpClient client = make_client(settings);
  auto bodies = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await client.send(ClientRequest::post_json(fmt::format("https://localhost:{}/{}", server.port(), i), "{}"));
      if (!r) throw std::runtime_error(r.error().debug());
      auto all = co_await r->body.read_all();
      if (!all) throw std::runtime_error(all.error().debug());
      out.push_back(*all);
    }
    co_return out;
  }());
  EXPECT_EQ(bodies, (std::vector<std::string>{"secure:/0", "secure:/1", "secure:/2"}));
  EXPECT_EQ(server.connections_accepted(), 1U);
}

TEST_F(NativeTlsTest, AnUnreadableAuthorityFailsTheClient) {
  HttpClientSettings settings;
  settings.extra_ca_certificates = "/nonexistent/korvald-ca.pem";
  auto made = create(loop_ptrs_, settings);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text.find("/nonexistent/korvald-ca.pem"), std::string::npos) << made.error().debug();
}

}  // namespace
}  // namespace korvald

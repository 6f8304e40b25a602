#include "server/outbound/probe.hpp"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log.hpp"
#include "support/log_capture.hpp"

namespace korvald {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- the address a URL names ----

struct AddressCase {
  std::string url;
  std::string expected;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class ProbeAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ProbeAddressTest, HostAndPortTheUrlConnectsTo) {
  EXPECT_EQ(probe_address(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ProbeAddressTest,
    ::testing::Values(AddressCase{"https://api.example.com/v1", "api.example.com:443"},
                      AddressCase{"https://api.example.com", "api.example.com:443"},
                      AddressCase{"http://10.0.0.5:8000/v1", "10.0.0.5:8000"},
                      AddressCase{"http://llm.lan/v1/chat/completions", "llm.lan:80"},
                      AddressCase{"https://api.example.com:8443/v1?x=1#f", "api.example.com:8443"},
                      AddressCase{"http://[::1]:8443/v1", "[::1]:8443"},
                      AddressCase{"https://[::1]/v1", "[::1]:443"},
                      AddressCase{"http://[fe80::1]/", "[fe80::1]:80"},
                      AddressCase{"https://user:secret@api.example.com:9000/v1", "api.example.com:9000"},
                      AddressCase{"http://user@10.0.0.5/v1", "10.0.0.5:80"},
                      AddressCase{"HTTP://Example.com/v1", "Example.com:80"},
                      AddressCase{"HTTPS://example.com/v1", "example.com:443"},
                      AddressCase{"http://example.com:/v1", "example.com:80"},
                      // Not URLs with a host: what precedes the path, on 443.
                      AddressCase{"api.example.com/v1", "api.example.com:443"},
                      AddressCase{"https://bad host/v1", "bad host:443"},
                      AddressCase{"", ":443"}));

// ---- reaching an address ----

class ProbeTest : public ::testing::Test {
 protected:
  // Starts the probe and runs the loop until it has finished (bounded).
  std::vector<test::LogLine> probe(const std::string& address) {
    probe_upstream(io_.get_executor(), address);
    io_.run_for(15s);
    EXPECT_TRUE(io_.stopped()) << "the probe of " << address << " did not finish";
    return log_.lines();
  }

  test::LogCapture log_{target_name(LogTarget::Server)};
  asio::io_context io_;
};

TEST_F(ProbeTest, ListeningPortIsReachable) {
  tcp::acceptor listener(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = fmt::format("127.0.0.1:{}", listener.local_endpoint().port());

  const auto lines = probe(address);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[0].text, "TCP probe " + address + " → reachable");
}

TEST_F(ProbeTest, HostNameIsResolvedFirst) {
  tcp::acceptor listener(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = fmt::format("localhost:{}", listener.local_endpoint().port());

  const auto lines = probe(address);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "TCP probe " + address + " → reachable");
}

TEST_F(ProbeTest, RefusedPortIsUnreachable) {
  // Bound but not listening: connections are refused, and no one else can
  // take the port meanwhile.
  tcp::socket bound(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = fmt::format("127.0.0.1:{}", bound.local_endpoint().port());

  const auto lines = probe(address);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].text, "TCP probe " + address + " → unreachable: Connection refused");
}

TEST_F(ProbeTest, UnknownHostIsUnreachable) {
  const auto lines = probe("no-such-host.invalid:443");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_TRUE(lines[0].text.starts_with("TCP probe no-such-host.invalid:443 → unreachable: ")) << lines[0].text;
  EXPECT_GT(lines[0].text.size(), std::string("TCP probe no-such-host.invalid:443 → unreachable: ").size());
}

TEST_F(ProbeTest, ConnectionThatHangsTimesOut) {
  // A loopback listener whose accept queue is full drops further handshakes,
  // so the probe's connection neither succeeds nor fails.
  tcp::acceptor listener(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.listen(0);
  tcp::socket filler(io_);
  filler.connect(listener.local_endpoint());
  const std::string address = fmt::format("127.0.0.1:{}", listener.local_endpoint().port());

  const auto started = std::chrono::steady_clock::now();
  const auto lines = probe(address);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].text, "TCP probe " + address + " → timed out (5s)");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
}

TEST_F(ProbeTest, ReturnsBeforeTheProbeRuns) {
  tcp::acceptor listener(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string address = fmt::format("127.0.0.1:{}", listener.local_endpoint().port());
  probe_upstream(io_.get_executor(), address);
  EXPECT_TRUE(log_.lines().empty());
  // The probe keeps its own copy of the text.
  const std::string expected = "TCP probe " + address + " → reachable";
  address.assign(address.size(), '#');

  io_.run_for(15s);
  ASSERT_TRUE(io_.stopped());
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, expected);
}

}  // namespace
}  // namespace korvald

/*
 * Checks how bind addresses are parsed and how Server::create turns a configuration into state.
 * The first test walks a case table through parse_bind_address: IP literals with a port are
 * accepted, IPv6 only in brackets, and everything else is refused as a validation error whose
 * message starts with a fixed prefix. The other two tests go through Server::create. On a bad bind
 * it reports a Config error that wraps that validation error; otherwise the configuration is
 * carried into the state it builds.
 */
#include <string>

#include <gtest/gtest.h>

#include "server/inbound/server.hpp"

namespace korvald {
namespace {

TEST(BindAddressTest, ParsesIpLiteralsAndRefusesTheRest) {
  const struct {
    std::string_view text;
    bool ok;
    std::string_view address;
    unsigned short port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:8080", true, "::1", 8080},
      {"[::]:65535", true, "::", 65535},
      {"127.0.0.1:08080", true, "127.0.0.1", 8080},
      {"localhost:8080", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"[::1]", false, "", 0},
      {"[::1:8080", false, "", 0},
      {"::1:8080", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
      {"256.0.0.1:80", false, "", 0},
      {"[127.0.0.1]:80", false, "", 0},
      {" 127.0.0.1:80", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_bind_address(c.text);
    ASSERT_EQ(endpoint.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(endpoint.error().kind(), ConfigError::Kind::Validation);
      EXPECT_TRUE(endpoint.error().message().starts_with("Invalid bind address: ")) << endpoint.error().message();
      continue;
    }
    EXPECT_EQ(endpoint.value().address().to_string(), c.address) << c.text;
    EXPECT_EQ(endpoint.value().port(), c.port) << c.text;
  }
}

TEST(ServerCreateTest, RefusesHostNamesAsConfigValidationError) {
  Config config;
  config.server.bind = "localhost:8080";
  auto server = Server::create(config);
  ASSERT_FALSE(server);
  const Error& error = server.error();
  EXPECT_EQ(error.kind(), Error::Kind::Config);
  ASSERT_TRUE(error.config_error());
  EXPECT_EQ(error.config_error()->kind(), ConfigError::Kind::Validation);
  EXPECT_TRUE(error.config_error()->message().starts_with("Invalid bind address: ")) << error.config_error()->message();
  // The message must also quote the rejected text itself.
  EXPECT_NE(error.config_error()->message().find("localhost:8080"), std::string::npos);
}

TEST(ServerCreateTest, BuildsStateFromTheConfiguration) {
  Config config;
  config.server.bind = "[::1]:0";
  config.llm.model = "m";
  auto server = Server::create(config);
  ASSERT_TRUE(server);
  // The parsed port 0 is reported as given, and the bracketed "::1" yields an IPv6 address.
  EXPECT_EQ(server.value().addr().port(), 0);
  EXPECT_TRUE(server.value().addr().address().is_v6());
  const AppState& state = *server.value().state();
  // The one configuration reaches the state, the pipeline and the intent classifier alike, and
  // both counters start at zero.
  EXPECT_EQ(state.config, config);
  EXPECT_EQ(state.pipeline.config, config);
  EXPECT_EQ(state.pipeline.intent_classifier.llm.model, "m");
  EXPECT_EQ(state.pipeline.intent_classifier.routing, config.routing);
  EXPECT_EQ(state.requests_processed->snapshot(), 0U);
  EXPECT_EQ(state.stats->snapshot(), Stats{});
}

}  // namespace
}  // namespace korvald

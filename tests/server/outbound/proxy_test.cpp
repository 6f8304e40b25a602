#include "server/outbound/proxy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvald {
namespace {

TEST(NoProxyTest, MatchesHostsAndTheNamesBelowThem) {
  const struct {
    const char* list;
    const char* host;
    bool matches;
  } cases[] = {
      {"*", "api.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {"EXAMPLE.com", "api.Example.COM", true},
      {"localhost, 127.0.0.1 ,::1", "127.0.0.1", true},
      {"localhost,127.0.0.1", "127.0.0.10", false},
      {"[::1]", "::1", true},
      {"::1", "[::1]", true},
      {"", "example.com", false},
      {",,", "example.com", false},
      {"other.org,example.com", "example.com.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches);
  }
}

TEST(ProxyEnvironmentTest, PicksTheProxyForTheSchemeUnlessTheHostIsExempt) {
  ProxyEnvironment env;
  env.http_proxy = "http://plain:3128";
  env.all_proxy = "socks5://any:1080";
  env.no_proxy = "internal.example,localhost";
  const struct {
    const char* scheme;
    const char* host;
    const char* proxy;
  } cases[] = {
      {"http", "api.example.com", "http://plain:3128"},
      {"HTTP", "api.example.com", "http://plain:3128"},
      {"https", "api.example.com", "socks5://any:1080"},  // no https_proxy: the catch-all
      {"http", "db.internal.example", ""},
      {"https", "localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
    EXPECT_EQ(env.proxy_for(c.scheme, c.host), c.proxy);
  }
  ProxyEnvironment none;
  EXPECT_FALSE(none.any());
  EXPECT_EQ(none.proxy_for("https", "api.example.com"), "");
}

}  // namespace
}  // namespace korvald

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "test_support.hpp"

namespace korvald {
namespace {

constexpr const char* kDefaultUrl = "https://default.test/v1";

// Upstreams a, b, c with distinct credentials; profiles cover chain order,
// unknown chain names, repeated keys and an empty key.
Config fixture() {
  auto result = Config::from_yaml(R"(
server: {upstream_url: "https://default.test/v1"}
upstreams:
  - {name: a, url: "https://a.test/v1", api_key: key-a, user_agent: agent-a, models: [model-a]}
  - {name: b, url: "https://b.test/v1", models: []}
  - {name: c, url: "https://c.test/v1", api_key: key-c, models: [model-c]}
  - {name: a, url: "https://second-a.test/v1", models: [model-a2]}
api_key_profiles:
  - {name: ba, key: tok-ba, chain: [b, a]}
  - {name: ghosts, key: tok-ghost, chain: [nowhere, missing]}
  - {name: shadowed, key: tok-ba, chain: [c]}
  - {name: empty, key: "", chain: [c]}
  - {name: repeats, key: tok-rep, chain: [nowhere, b, b, a]}
  - {name: none, key: tok-none, chain: []}
)");
  if (!result) throw std::runtime_error(result.error().debug());
  return *result;
}

const UpstreamSelection kDefault{kDefaultUrl, std::nullopt, std::nullopt};
const UpstreamSelection kA{"https://a.test/v1", "key-a", "agent-a"};
const UpstreamSelection kB{"https://b.test/v1", std::nullopt, std::nullopt};
const UpstreamSelection kC{"https://c.test/v1", "key-c", std::nullopt};

struct ResolveCase {
  const char* name;
  const char* model;
  std::optional<std::string> token;
  UpstreamSelection want;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ResolveUpstream : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveUpstream, Selects) {
  static const Config config = fixture();
  const ResolveCase& c = GetParam();
  EXPECT_EQ(config.resolve_upstream(c.model, c.token), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveUpstream,
    ::testing::Values(
        // Profile route: the first chain member serving the model...
        ResolveCase{"ChainMemberServingModel", "model-a", "tok-ba", kA},
        // ...else the first chain member, never the default.
        ResolveCase{"ChainHeadWhenNoneServes", "unknown", "tok-ba", kB},
        // An upstream outside the chain is never chosen for the token.
        ResolveCase{"OutsideChainIgnored", "model-c", "tok-ba", kB},
        // A chain of unknown names gives the default, even if the model is served.
        ResolveCase{"UnknownChainGivesDefault", "model-c", "tok-ghost", kDefault},
        ResolveCase{"EmptyChainGivesDefault", "model-a", "tok-none", kDefault},
        ResolveCase{"UnknownNamesSkippedInChain", "unknown", "tok-rep", kB},
        ResolveCase{"RepeatedChainNames", "model-a", "tok-rep", kA},
        // Chain names resolve to the first upstream with that name.
        ResolveCase{"FirstUpstreamOfAName", "model-a2", "tok-ba", kB},
        ResolveCase{"EmptyTokenMatchesEmptyKey", "model-a", "", kC},
        // Model route.
        ResolveCase{"TokenMatchingNoProfile", "model-c", "tok-other", kC},
        ResolveCase{"KeysCompareCaseSensitively", "model-c", "TOK-BA", kC},
        ResolveCase{"NoToken", "model-a", std::nullopt, kA},
        ResolveCase{"ModelsCompareCaseSensitively", "MODEL-A", std::nullopt, kDefault},
        ResolveCase{"SecondUpstreamOfAName", "model-a2", std::nullopt,
                    UpstreamSelection{"https://second-a.test/v1", std::nullopt, std::nullopt}},
        ResolveCase{"NothingMatches", "unknown", std::nullopt, kDefault}),
    config_test::case_name<ResolveCase>);

TEST(ResolveUpstreamDefaults, EmptyListsAlwaysGiveTheDefault) {
  const Config config;
  const UpstreamSelection want{config.server.upstream_url, std::nullopt, std::nullopt};
  EXPECT_EQ(config.resolve_upstream("gpt-4o", std::nullopt), want);
  EXPECT_EQ(config.resolve_upstream("gpt-4o", "sk-client"), want);
  EXPECT_EQ(config.resolve_upstream("", ""), want);
}

}  // namespace
}  // namespace korvald

/*
 * Checks that Config::from_yaml accepts valid YAML and rejects YAML that breaks a validation rule,
 * using a Validation-kind error whose message names the first broken rule. Each ValidationCase
 * pairs a YAML snippet with the exact expected message, or with nullopt when loading must succeed.
 * One parameterised test runs all three suites. The Order suite fixes the sequence of checks:
 * bind, endpoint, threshold, dimension, quality, then one pass over upstream entries. Two plain
 * tests show that a parse error outranks every rule, and give the display, debug and cause forms
 * of a validation error.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "test_support.hpp"

namespace korvald {
namespace {

struct ValidationCase {
  // Used as the gtest case name through case_name and by PrintTo, so it must be unique within a
  // suite and contain only letters, digits or underscores.
  const char* name;
  const char* yaml;
  std::optional<std::string> violation;  // nullopt: the file loads
};

// Makes gtest failure output show the case name rather than a dump of the struct's bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ConfigValidation : public ::testing::TestWithParam<ValidationCase> {};

// Covers both outcomes in one body: an accepting case returns early, and a rejecting case checks
// the error kind and then the exact message text.
TEST_P(ConfigValidation, ReportsFirstBrokenRule) {
  const ValidationCase& c = GetParam();
  auto result = Config::from_yaml(c.yaml);
  if (!c.violation) {
    // gtest evaluates the streamed message only when the expectation fails, so error() is read
    // only when loading returned an error.
    EXPECT_TRUE(result) << result.error().debug();
    return;
  }
  // ASSERT rather than EXPECT stops the test here, so the lines below never read error() from a
  // successful result.
  ASSERT_FALSE(result) << "accepted:\n" << c.yaml;
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::Validation) << result.error().debug();
  // The comparison is exact, so rewording a rule's message breaks every case that uses it.
  EXPECT_EQ(result.error().message(), *c.violation);
}

// These shared messages are reused by the SingleRules and Order suites, so both stay in step when
// a message changes.
const std::string kBind = "server.bind must not be empty";
const std::string kEndpoint = "llm.endpoint must not be empty";
const std::string kThreshold = "routing.confidence_threshold must be between 0.0 and 1.0";
const std::string kDimension = "image_pipeline.max_dimension must be greater than 0";
const std::string kQuality = "image_pipeline.jpeg_quality must be between 1 and 100";

// For example, model_clash("gpt-4o") gives "upstreams: model 'gpt-4o' is mapped to multiple
// upstreams". The same text is expected when one entry lists a model twice.
std::string model_clash(const std::string& model) {
  return "upstreams: model '" + model + "' is mapped to multiple upstreams";
}

// These cases pin the bounds: the threshold range is inclusive at 0 and 1 and rejects both
// infinities but accepts NaN, and quality is inclusive from 1 to 100. Upstream url errors name the
// entry in brackets. Model names compare case-sensitively. Profiles and repeated upstream names
// are not checked.
INSTANTIATE_TEST_SUITE_P(
    SingleRules, ConfigValidation,
    ::testing::Values(
        ValidationCase{"EmptyBind", "server: {bind: ''}", kBind},
        // Bind syntax is checked when the server starts, not here.
        ValidationCase{"UnparsableBindPasses", "server: {bind: nonsense}", std::nullopt},
        ValidationCase{"EmptyEndpoint", "llm: {endpoint: \"\"}", kEndpoint},
        ValidationCase{"ThresholdBelowZero", "routing: {confidence_threshold: -0.01}", kThreshold},
        ValidationCase{"ThresholdAboveOne", "routing: {confidence_threshold: 1.01}", kThreshold},
        ValidationCase{"ThresholdZero", "routing: {confidence_threshold: 0.0}", std::nullopt},
        ValidationCase{"ThresholdOne", "routing: {confidence_threshold: 1}", std::nullopt},
        ValidationCase{"ThresholdNan", "routing: {confidence_threshold: .nan}", std::nullopt},
        ValidationCase{"ThresholdInfinite", "routing: {confidence_threshold: .inf}", kThreshold},
        ValidationCase{"ThresholdMinusInfinite", "routing: {confidence_threshold: -.inf}", kThreshold},
        ValidationCase{"ZeroDimension", "image_pipeline: {max_dimension: 0}", kDimension},
        ValidationCase{"QualityZero", "image_pipeline: {jpeg_quality: 0}", kQuality},
        ValidationCase{"QualityAbove100", "image_pipeline: {jpeg_quality: 101}", kQuality},
        ValidationCase{"QualityLimits", "image_pipeline: {jpeg_quality: 1}\n", std::nullopt},
        ValidationCase{"EmptyUpstreamUrl", "upstreams: [{name: primary, url: ''}]", "upstreams[primary] url must not be empty"},
        ValidationCase{"ModelInTwoUpstreams",
                       "upstreams:\n  - {name: a, url: u, models: [gpt-4o]}\n  - {name: b, url: v, models: [x, gpt-4o]}\n",
                       model_clash("gpt-4o")},
        ValidationCase{"ModelTwiceInOneUpstream", "upstreams: [{name: a, url: u, models: [gpt-4o, gpt-4o]}]",
                       model_clash("gpt-4o")},
        ValidationCase{"ModelsCompareCaseSensitively", "upstreams: [{name: a, url: u, models: [GPT-4o, gpt-4o]}]",
                       std::nullopt},
        // Profiles are not examined: unknown chain names and repeated keys pass.
        ValidationCase{"ProfilesUnchecked",
                       "api_key_profiles:\n  - {name: p, key: k, chain: [nowhere]}\n  - {name: p, key: k, chain: []}\n",
                       std::nullopt},
        ValidationCase{"UpstreamNamesUnchecked", "upstreams: [{name: a, url: u}, {name: a, url: u}]", std::nullopt}),
    config_test::case_name<ValidationCase>);

// Each client timeout is 1 to 86400 seconds.
INSTANTIATE_TEST_SUITE_P(
    ClientTimeouts, ConfigValidation,
    ::testing::Values(
        ValidationCase{"HeaderZero", "server: {header_timeout_secs: 0}",
                       "server.header_timeout_secs must be between 1 and 86400"},
        ValidationCase{"BodyZero", "server: {body_timeout_secs: 0}", "server.body_timeout_secs must be between 1 and 86400"},
        ValidationCase{"WriteAboveADay", "server: {write_timeout_secs: 86401}",
                       "server.write_timeout_secs must be between 1 and 86400"},
        ValidationCase{"KeepAliveHuge", "server: {keep_alive_timeout_secs: 18446744073709551615}",
                       "server.keep_alive_timeout_secs must be between 1 and 86400"},
        ValidationCase{"Limits", "server: {header_timeout_secs: 1, body_timeout_secs: 86400, write_timeout_secs: 1}",
                       std::nullopt},
        ValidationCase{"FirstBrokenTimeoutReported", "server: {keep_alive_timeout_secs: 0, header_timeout_secs: 0}",
                       "server.header_timeout_secs must be between 1 and 86400"}),
    config_test::case_name<ValidationCase>);

// Each case breaks two rules and expects the message of the one checked first. In
// FirstClashInPassOrder, entry a lists [x, y] and entry b lists [y, x]. The pass reaches b's y
// before b's x, so the clash is reported for y.
INSTANTIATE_TEST_SUITE_P(
    Order, ConfigValidation,
    ::testing::Values(
        ValidationCase{"BindBeforeEndpoint", "server: {bind: ''}\nllm: {endpoint: ''}", kBind},
        ValidationCase{"EndpointBeforeThreshold", "llm: {endpoint: ''}\nrouting: {confidence_threshold: 2}", kEndpoint},
        ValidationCase{"ThresholdBeforeDimension", "routing: {confidence_threshold: 2}\nimage_pipeline: {max_dimension: 0}",
                       kThreshold},
        ValidationCase{"DimensionBeforeQuality", "image_pipeline: {jpeg_quality: 0, max_dimension: 0}", kDimension},
        ValidationCase{"QualityBeforeUpstreams", "image_pipeline: {jpeg_quality: 0}\nupstreams: [{name: a, url: ''}]",
                       kQuality},
        // One pass over the entries: url of an entry, then its models.
        ValidationCase{"UrlOfLaterEntryBeforeItsModels",
                       "upstreams:\n  - {name: first, url: u, models: [m]}\n  - {name: second, url: '', models: [m]}\n",
                       "upstreams[second] url must not be empty"},
        ValidationCase{"EarlierClashBeforeLaterUrl",
                       "upstreams:\n  - {name: first, url: u, models: [m, m]}\n  - {name: second, url: ''}\n",
                       model_clash("m")},
        ValidationCase{"ClashWithEarlierEntryBeforeLaterUrl",
                       "upstreams:\n  - {name: a, url: u, models: [m]}\n  - {name: b, url: v, models: [m]}\n"
                       "  - {name: c, url: ''}\n",
                       model_clash("m")},
        ValidationCase{"FirstClashInPassOrder",
                       "upstreams:\n  - {name: a, url: u, models: [x, y]}\n  - {name: b, url: v, models: [y, x]}\n",
                       model_clash("y")}),
    config_test::case_name<ValidationCase>);

// A value that does not fit its type is a parse error, before every rule.
TEST(ConfigValidationOrder, ParseErrorWinsOverBrokenRule) {
  // The empty bind would fail the first rule, yet the out-of-range quality makes the result a
  // Parse error instead.
  auto result = Config::from_yaml("server: {bind: ''}\nimage_pipeline: {jpeg_quality: 300}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::Parse);
}

// Shows the three forms: display adds the "Invalid configuration: " prefix, debug wraps the quoted
// message in Validation(...), and a validation error carries no cause.
TEST(ConfigValidationOrder, ErrorForms) {
  auto result = Config::from_yaml("server: {bind: ''}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Invalid configuration: server.bind must not be empty");
  EXPECT_EQ(result.error().debug(), "Validation(\"server.bind must not be empty\")");
  EXPECT_EQ(result.error().cause(), std::nullopt);
}

}  // namespace
}  // namespace korvald

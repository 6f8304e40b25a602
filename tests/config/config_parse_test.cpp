/*
 * Tests how Config::from_yaml turns YAML text into a Config. It checks every default and every
 * key, and finds that empty or null documents give the defaults. A null section or list keeps its
 * defaults, while an empty list replaces them. Unknown keys are ignored, and merge keys and
 * aliases resolve as YAML defines them. The parameterized suites pair each input with either a
 * change to a default Config or text fragments that must appear in a Parse error. Error messages
 * name the path to the bad value, such as upstreams[1].url, and give a line and column where there
 * is one.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "test_support.hpp"

namespace korvald {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Parses text that must load; reports the error text otherwise.
Config parsed(std::string_view yaml) {
  // On failure this records a non-fatal failure with the input and returns the defaults, so the
  // caller's comparison still runs.
  auto result = Config::from_yaml(yaml);
  if (!result) {
    ADD_FAILURE() << "unexpected error: " << result.error().debug() << "\nfor:\n" << yaml;
    return Config{};
  }
  return *result;
}

// Lists each field's built-in default, so a changed default must be changed here too.
TEST(ConfigDefaults, EveryKeyHasItsDefault) {
  const Config c;
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  // Only the scheme and the trailing /v1 of upstream_url are fixed by this test, not the host.
  EXPECT_TRUE(c.server.upstream_url.starts_with("https://"));
  EXPECT_TRUE(c.server.upstream_url.ends_with("/v1"));
  EXPECT_EQ(c.server.upstream_timeout_secs, 120U);
  EXPECT_FALSE(c.server.sanitize_tools);
  EXPECT_EQ(c.server.cors_allowed_origins, (Strings{"http://localhost", "https://localhost", "http://127.0.0.1",
                                                     "https://127.0.0.1", "http://[::1]", "https://[::1]"}));
  EXPECT_EQ(c.server.allowed_hosts, Strings{});
  EXPECT_EQ(c.server.header_timeout_secs, 60U);
  EXPECT_EQ(c.server.body_timeout_secs, 60U);
  EXPECT_EQ(c.server.write_timeout_secs, 60U);
  EXPECT_EQ(c.server.keep_alive_timeout_secs, 75U);

  EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(c.llm.max_context, 8192U);
  // Exact float equality holds because both sides come from the same float literal.
  EXPECT_EQ(c.llm.temperature, 0.1F);
  EXPECT_EQ(c.llm.top_p, 0.9F);
  EXPECT_EQ(c.llm.top_k, 40U);
  EXPECT_EQ(c.llm.repeat_penalty, 1.1F);
  EXPECT_EQ(c.llm.timeout_secs, 30U);

  EXPECT_EQ(c.routing.local_only_intents, Strings{});
  EXPECT_EQ(c.routing.remote_only_intents, Strings{});
  EXPECT_EQ(c.routing.fast_local_intents, (Strings{"SHELL", "META"}));
  EXPECT_EQ(c.routing.confidence_threshold, 0.8F);
  EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);

  EXPECT_EQ(c.text_compression.max_files_in_listing, 20U);
  EXPECT_EQ(c.text_compression.max_lines_per_file, 50U);
  EXPECT_EQ(c.text_compression.max_diff_hunks, 10U);
  EXPECT_TRUE(c.text_compression.include_file_sizes);
  EXPECT_FALSE(c.text_compression.include_timestamps);

  EXPECT_TRUE(c.image_pipeline.enabled);
  EXPECT_EQ(c.image_pipeline.max_dimension, 1024U);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 75U);
  EXPECT_TRUE(c.image_pipeline.strip_metadata);
  EXPECT_EQ(c.image_pipeline.ocr_engine, "tesseract");
  EXPECT_EQ(c.image_pipeline.ocr_fallback_threshold, 0.3F);
  EXPECT_EQ(c.image_pipeline.vision_caption_max_tokens, 128U);
  EXPECT_TRUE(c.image_pipeline.drop_decorative);
  EXPECT_EQ(c.image_pipeline.allowed_extensions, (Strings{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(c.image_pipeline.ignored_directories,
            (Strings{"assets", "icons", "images", "img", "static", "public"}));

  EXPECT_TRUE(c.tool_execution.enabled);
  EXPECT_EQ(c.tool_execution.allowed_commands,
            (Strings{"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"}));
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 30U);
  EXPECT_EQ(c.tool_execution.max_output_bytes, 65536U);
  EXPECT_EQ(c.tool_execution.require_confirmation_for, Strings{"rm"});

  EXPECT_TRUE(c.cache.enabled);
  EXPECT_EQ(c.cache.ttl_minutes, 60U);
  EXPECT_EQ(c.cache.similarity_threshold, 0.92F);
  EXPECT_TRUE(c.cache.image_hash_cache);
  EXPECT_EQ(c.cache.cache_dir, ".cache/korvald");

  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  // logging.file is optional and has no value by default, unlike the other text keys.
  EXPECT_EQ(c.logging.file, std::nullopt);
  EXPECT_TRUE(c.logging.include_request_id);

  EXPECT_TRUE(c.upstreams.empty());
  EXPECT_TRUE(c.api_key_profiles.empty());
}

// Documents with nothing in them configure nothing.
TEST(ConfigParse, EmptyDocumentsGiveTheDefaults) {
  // Covers an empty string, blank lines, a comment only, an empty mapping, bare document markers
  // and the two null spellings.
  for (const char* yaml : {"", "\n\n", "# only a comment\n", "{}", "---\n", "---\n{}\n...\n", "~", "null"}) {
    // Labels any failure with the input that caused it.
    SCOPED_TRACE(yaml);
    EXPECT_EQ(parsed(yaml), Config{});
  }
}

// Every key set to a value other than its default: catches a key that is
// misspelt or read into the wrong field.
TEST(ConfigParse, ReadsEveryKey) {
  const char* yaml = R"(
server:
  bind: "0.0.0.0:9000"
  upstream_url: "https://remote.test/v1"
  upstream_timeout_secs: 5
  sanitize_tools: true
  cors_allowed_origins: ["https://app.test"]
  allowed_hosts: [dev.box, "other:81"]
  header_timeout_secs: 11
  body_timeout_secs: 12
  write_timeout_secs: 13
  keep_alive_timeout_secs: 14
llm:
  endpoint: "http://127.0.0.1:1/v1/chat/completions"
  model: "tiny"
  max_context: 4096
  temperature: 0.7
  top_p: 0.5
  top_k: 7
  repeat_penalty: 1.3
  timeout_secs: 9
routing:
  local_only_intents: [DEBUG]
  remote_only_intents: [REVIEW, VISION]
  fast_local_intents: [shell]
  confidence_threshold: 0.25
  uncertain_fallback_to_remote: false
text_compression:
  max_files_in_listing: 1
  max_lines_per_file: 2
  max_diff_hunks: 3
  include_file_sizes: false
  include_timestamps: true
image_pipeline:
  enabled: false
  max_dimension: 64
  jpeg_quality: 90
  strip_metadata: false
  ocr_engine: none
  ocr_fallback_threshold: 0.75
  vision_caption_max_tokens: 16
  drop_decorative: false
  allowed_extensions: [".tif"]
  ignored_directories: []
tool_execution:
  enabled: false
  allowed_commands: [ls]
  command_timeout_sec: 4
  max_output_bytes: 100
  require_confirmation_for: [rm, mv]
cache:
  enabled: false
  ttl_minutes: 2
  similarity_threshold: 0.5
  image_hash_cache: false
  cache_dir: /tmp/c
logging:
  level: debug
  format: json
  file: logs/k.log
  include_request_id: false
upstreams:
  - name: a
    url: https://a.test/v1
    api_key: ka
    user_agent: ua/1
    models: [m1, m2]
api_key_profiles:
  - name: p
    key: secret
    chain: [a, b]
)";
  // Starts from the defaults, so any key the parser skips keeps its default and makes the
  // comparison fail.
  Config want;
  // The braced lists follow each section struct's field order, the same order as the defaults
  // test; reordering struct fields changes their meaning.
  want.server = {"0.0.0.0:9000", "https://remote.test/v1", 5, true, {"https://app.test"}, {"dev.box", "other:81"},
                 11, 12, 13, 14};
  want.llm = {"http://127.0.0.1:1/v1/chat/completions", "tiny", 4096, 0.7F, 0.5F, 7, 1.3F, 9};
  want.routing = {{"DEBUG"}, {"REVIEW", "VISION"}, {"shell"}, 0.25F, false};
  want.text_compression = {1, 2, 3, false, true};
  want.image_pipeline = {false, 64, 90, false, "none", 0.75F, 16, false, {".tif"}, {}};
  want.tool_execution = {false, {"ls"}, 4, 100, {"rm", "mv"}};
  want.cache = {false, 2, 0.5F, false, "/tmp/c"};
  want.logging = {"debug", "json", "logs/k.log", false};
  // Upstream fields are name, url, api_key, user_agent and models; profile fields are name, key
  // and chain.
  want.upstreams = {{"a", "https://a.test/v1", "ka", "ua/1", {"m1", "m2"}}};
  want.api_key_profiles = {{"p", "secret", {"a", "b"}}};
  EXPECT_EQ(parsed(yaml), want);
}

struct AcceptedCase {
  const char* name;
  const char* yaml;
  // Applied to a default Config to give the expected result.
  std::function<void(Config&)> expect;  // applied to Config{} to get the expected value
};

// Names the case in gtest output instead of printing its function member.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class ConfigAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(ConfigAccepts, Reads) {
  Config want;
  // Builds the expected value by changing only what the YAML sets.
  GetParam().expect(want);
  EXPECT_EQ(parsed(GetParam().yaml), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigAccepts,
    ::testing::Values(
        // A present tool_execution section starts from an empty confirmation list.
        AcceptedCase{"ToolExecutionPresentWithoutList", "tool_execution:\n  enabled: false\n",
                     [](Config& c) {
                       // A tool_execution section that is present but has no confirmation list
                       // gets an empty list, not the struct default of {"rm"}.
                       c.tool_execution.enabled = false;
                       // Only a missing or null section keeps {"rm"}, as the ToolExecutionNull
                       // case shows.
                       c.tool_execution.require_confirmation_for.clear();
                     }},
        AcceptedCase{"ToolExecutionEmptyMapping", "tool_execution: {}",
                     [](Config& c) { c.tool_execution.require_confirmation_for.clear(); }},
        // A key with no value (everything below it commented out) is absent.
        AcceptedCase{"ToolExecutionNull", "tool_execution:\n#  enabled: false\n", [](Config&) {}},
        AcceptedCase{"NullSectionsAndLists", "server: ~\nllm:\nupstreams:\napi_key_profiles: null\n",
                     [](Config&) {}},
        AcceptedCase{"NullListKeepsDefault", "routing: {fast_local_intents: ~}", [](Config&) {}},
        AcceptedCase{"EmptyListReplacesDefault", "routing: {fast_local_intents: []}",
                     [](Config& c) { c.routing.fast_local_intents.clear(); }},
        // An empty origin list allows no origin at all; a null one keeps the loopback origins.
        AcceptedCase{"EmptyOriginList", "server: {cors_allowed_origins: []}",
                     [](Config& c) { c.server.cors_allowed_origins.clear(); }},
        AcceptedCase{"NullOriginList", "server: {cors_allowed_origins: ~, allowed_hosts: null}", [](Config&) {}},
        AcceptedCase{"AnyOrigin", "server: {cors_allowed_origins: ['*']}",
                     [](Config& c) { c.server.cors_allowed_origins = {"*"}; }},
        AcceptedCase{"RoutingOnlyThreshold", "routing:\n  confidence_threshold: 0.5\n",
                     [](Config& c) { c.routing.confidence_threshold = 0.5F; }},
        AcceptedCase{"UpstreamWithoutModels", "upstreams:\n  - name: a\n    url: https://a/v1\n",
                     [](Config& c) { c.upstreams = {{"a", "https://a/v1", {}, {}, {}}}; }},
        AcceptedCase{"NullOptionalTexts",
                     "upstreams: [{name: a, url: u, api_key: null, user_agent: ~}]\nlogging: {file: }\n",
                     [](Config& c) { c.upstreams = {{"a", "u", {}, {}, {}}}; }},
        AcceptedCase{"EmptyApiKeyIsPresent", "upstreams: [{name: a, url: u, api_key: ''}]",
                     [](Config& c) { c.upstreams = {{"a", "u", "", {}, {}}}; }},
        AcceptedCase{"QuotedNullIsText", "upstreams: [{name: a, url: u, api_key: 'null'}]",
                     [](Config& c) { c.upstreams = {{"a", "u", "null", {}, {}}}; }},
        AcceptedCase{"UnknownKeysEverywhere",
                     "port: 1\nserver: {port: 9, bind: 'h:1'}\nextra: {deep: [1, 2]}\n"
                     "upstreams: [{name: a, url: u, weight: 3}]\n"
                     "api_key_profiles: [{name: p, key: k, chain: [], note: x}]\n",
                     [](Config& c) {
                       // Unknown keys are ignored at the top level, inside sections, in upstream
                       // entries and in profiles, and known keys beside them still apply.
                       c.server.bind = "h:1";
                       c.upstreams = {{"a", "u", {}, {}, {}}};
                       c.api_key_profiles = {{"p", "k", {}}};
                     }},
        // Spelt with "secs" the key is unknown; the section still counts as present.
        AcceptedCase{"CommandTimeoutSecsIsUnknown", "tool_execution:\n  command_timeout_secs: 5\n",
                     [](Config& c) { c.tool_execution.require_confirmation_for.clear(); }},
        AcceptedCase{"IntegerForms", "server: {upstream_timeout_secs: 0x1F}\nllm: {max_context: 0o17, top_k: +5}",
                     [](Config& c) {
                       // 0x1F is hexadecimal 31 and 0o17 is octal 15; a leading plus sign is
                       // allowed.
                       c.server.upstream_timeout_secs = 31;
                       c.llm.max_context = 15;
                       c.llm.top_k = 5;
                     }},
        AcceptedCase{"LimitsOfEachWidth",
                     "llm: {max_context: 18446744073709551615, top_k: 4294967295}\n"
                     "image_pipeline: {jpeg_quality: 100, max_dimension: 4294967295}",
                     [](Config& c) {
                       // max_context takes the full unsigned 64-bit range and top_k the full
                       // 32-bit range.
                       c.llm.max_context = std::numeric_limits<std::uint64_t>::max();
                       c.llm.top_k = std::numeric_limits<std::uint32_t>::max();
                       // jpeg_quality is an 8-bit field; 100 is in range, and the out-of-range
                       // case shows the limit of 255.
                       c.image_pipeline.jpeg_quality = 100;
                       c.image_pipeline.max_dimension = std::numeric_limits<std::uint32_t>::max();
                     }},
        AcceptedCase{"FloatForms", "llm: {temperature: 1, top_p: .5, repeat_penalty: 2.5e-1}\ncache: {similarity_threshold: 1e-50}",
                     [](Config& c) {
                       // An integer is accepted for a float field.
                       c.llm.temperature = 1.0F;
                       c.llm.top_p = 0.5F;
                       c.llm.repeat_penalty = 0.25F;
                       // 1e-50 rounds to zero as a float and is accepted, while 1e39 overflows
                       // float and is rejected further down.
                       c.cache.similarity_threshold = 0.0F;
                     }},
        AcceptedCase{"BooleanSpellings", "server: {sanitize_tools: True}\ncache: {enabled: FALSE, image_hash_cache: false}",
                     [](Config& c) {
                       // True and FALSE are read as booleans; the word yes and the number 1 are
                       // rejected further down.
                       c.server.sanitize_tools = true;
                       c.cache.enabled = false;
                       c.cache.image_hash_cache = false;
                     }},
        // Text keys take a plain scalar as written.
        AcceptedCase{"ScalarsAsText", "llm: {model: 123}\nlogging:\n  level: true\n  format: |\n    multi\n",
                     [](Config& c) {
                       // A plain scalar that looks like a number or a boolean is kept as text for
                       // a text key.
                       c.llm.model = "123";
                       c.logging.level = "true";
                       // A literal block keeps its final newline.
                       c.logging.format = "multi\n";
                     }},
        AcceptedCase{"Utf8Text", "image_pipeline: {ocr_engine: \"t\xC3\xA9sseract \xF0\x9D\x84\x9E\"}",
                     [](Config& c) { c.image_pipeline.ocr_engine = "t\xC3\xA9sseract \xF0\x9D\x84\x9E"; }},
        AcceptedCase{"AliasAsValue", "x-models: &ms [a, b]\nupstreams: [{name: n, url: u, models: *ms}]",
                     [](Config& c) { c.upstreams = {{"n", "u", {}, {}, {"a", "b"}}}; }},
        // Merge keys: explicit keys win wherever they stand; earlier merged
        // mappings win over later ones.
        AcceptedCase{"MergeSingleAlias",
                     "base: &b {url: 'https://b/v1', api_key: kb}\n"
                     "upstreams: [{<<: *b, name: one}]",
                     [](Config& c) { c.upstreams = {{"one", "https://b/v1", "kb", {}, {}}}; }},
        AcceptedCase{"MergeListOfAliases",
                     "a: &a {url: ua, api_key: ka}\n"
                     "b: &b {url: ub, user_agent: agent-b, models: [m]}\n"
                     "upstreams: [{name: n, <<: [*a, *b]}]",
                     [](Config& c) { c.upstreams = {{"n", "ua", "ka", "agent-b", {"m"}}}; }},
        AcceptedCase{"MergeExplicitKeysWin",
                     "a: &a {url: merged, api_key: merged-key}\n"
                     "upstreams:\n"
                     "  - {url: before, <<: *a, name: n}\n"
                     "  - {name: m, <<: *a, api_key: after}\n",
                     [](Config& c) {
                       // In the first entry the explicit url comes before the merge and still
                       // wins, while api_key comes from the merge; in the second the explicit
                       // api_key after the merge wins and url comes from the merge.
                       c.upstreams = {{"n", "before", "merged-key", {}, {}}, {"m", "merged", "after", {}, {}}};
                     }},
        AcceptedCase{"MergeIntoSectionAndNested",
                     "x-net: &net {bind: '10.0.0.1:1'}\n"
                     "x-srv: &srv {<<: *net, upstream_timeout_secs: 7}\n"
                     "server: {<<: *srv, sanitize_tools: true}\n",
                     [](Config& c) {
                       // Merges apply in nested order: x-srv takes bind from x-net, and server
                       // takes both keys from x-srv.
                       c.server.bind = "10.0.0.1:1";
                       c.server.upstream_timeout_secs = 7;
                       c.server.sanitize_tools = true;
                     }},
        AcceptedCase{"MergeInlineMapping", "server: {<<: {bind: 'h:2'}}",
                     [](Config& c) { c.server.bind = "h:2"; }},
        AcceptedCase{"MergeAtTopLevel", "x: &x {llm: {model: m}}\n<<: *x\n",
                     [](Config& c) { c.llm.model = "m"; }},
        // Only a plain << merges; quoted, it is an ordinary unknown key.
        AcceptedCase{"QuotedMergeKeyIsOrdinary", "x: &x {bind: 'h:3'}\nserver: {'<<': *x}",
                     [](Config&) {}}),
    config_test::case_name<AcceptedCase>);

// NaN for the threshold is accepted here; parsing alone does not check the value's range.
TEST(ConfigParse, NanThresholdIsAccepted) {
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    auto result = Config::from_yaml(std::string("routing: {confidence_threshold: ") + nan + "}");
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_TRUE(std::isnan(result->routing.confidence_threshold));
  }
}

// .inf and -.Inf are read as infinities and are not treated as out of range.
TEST(ConfigParse, InfinitiesReadAsFloats) {
  const Config c = parsed("llm: {temperature: .inf, top_p: -.Inf}");
  EXPECT_EQ(c.llm.temperature, std::numeric_limits<float>::infinity());
  EXPECT_EQ(c.llm.top_p, -std::numeric_limits<float>::infinity());
}

struct RejectedCase {
  const char* name;
  const char* yaml;
  // Each string must appear somewhere in the error message.
  std::vector<std::string> fragments;  // all must appear in the message
};

void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }

class ConfigRejects : public ::testing::TestWithParam<RejectedCase> {};

// Every rejected document gives a Parse error, whatever the cause: syntax, type, a missing field
// or a duplicate.
TEST_P(ConfigRejects, WithParseError) {
  auto result = Config::from_yaml(GetParam().yaml);
  ASSERT_FALSE(result) << "accepted:\n" << GetParam().yaml;
  const ConfigError& error = result.error();
  EXPECT_EQ(error.kind(), ConfigError::Kind::Parse) << error.debug();
  // Checks each fragment alone, so the wording between fragments can change.
  for (const std::string& fragment : GetParam().fragments) EXPECT_THAT(error.message(), HasSubstr(fragment));
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ConfigRejects,
    ::testing::Values(
        RejectedCase{"UnclosedFlow", "server: [", {"line 1"}},
        RejectedCase{"BadIndent", "server:\n  bind: a\n bad: b\n", {"line 3"}},
        RejectedCase{"UndefinedAlias", "server: *nowhere", {"anchor", "line 1"}},
        RejectedCase{"SelfContainingAlias", "x: &a [*a]", {"x[0]: alias *a refers to a node that contains it at line 1, column 8"}},
        RejectedCase{"TwoDocuments", "server: {}\n---\nllm: {}\n", {"single YAML document"}}),
    config_test::case_name<RejectedCase>);

INSTANTIATE_TEST_SUITE_P(
    Types, ConfigRejects,
    ::testing::Values(
        RejectedCase{"TopLevelSequence", "- a\n- b\n", {"invalid type: sequence, expected a mapping"}},
        RejectedCase{"TopLevelScalar", "just text", {"invalid type: string \"just text\", expected a mapping"}},
        RejectedCase{"SectionNotMapping", "server: 5", {"server: invalid type: integer `5`, expected a mapping"}},
        RejectedCase{"QuotedNumber",
                     "server:\n  upstream_timeout_secs: \"120\"\n",
                     {"server.upstream_timeout_secs: invalid type: string \"120\"", "at line 2, column 26"}},
        RejectedCase{"WordForNumber", "llm: {max_context: lots}", {"llm.max_context: invalid type: string \"lots\""}},
        RejectedCase{"Negative", "llm: {max_context: -1}", {"llm.max_context: invalid value -1, expected an unsigned"}},
        RejectedCase{"NegativeU8", "image_pipeline: {jpeg_quality: -5}", {"image_pipeline.jpeg_quality: invalid value -5"}},
        RejectedCase{"Fraction", "llm: {top_k: 1.5}", {"llm.top_k: invalid type: floating-point number `1.5`"}},
        RejectedCase{"WholeFloatForInteger", "text_compression: {max_diff_hunks: 2.0}",
                     {"text_compression.max_diff_hunks: invalid type: floating-point number `2.0`"}},
        RejectedCase{"U8OutOfRange", "image_pipeline:\n  jpeg_quality: 300\n",
                     {"image_pipeline.jpeg_quality: invalid value 300, expected an unsigned integer from 0 to 255",
                      "line 2"}},
        RejectedCase{"U32OutOfRange", "image_pipeline: {max_dimension: 4294967296}",
                     {"image_pipeline.max_dimension: invalid value 4294967296", "0 to 4294967295"}},
        RejectedCase{"U64OutOfRange", "cache: {ttl_minutes: 18446744073709551616}",
                     {"cache.ttl_minutes: invalid value 18446744073709551616"}},
        RejectedCase{"F32OutOfRange", "llm: {temperature: 1e39}", {"llm.temperature: invalid value 1e39"}},
        RejectedCase{"StringForFloat", "routing: {confidence_threshold: high}",
                     {"routing.confidence_threshold: invalid type: string \"high\""}},
        RejectedCase{"BooleanForFloat", "llm: {top_p: true}", {"llm.top_p: invalid type: boolean `true`"}},
        RejectedCase{"WordForBoolean", "cache: {enabled: yes}", {"cache.enabled: invalid type: string \"yes\", expected a boolean"}},
        RejectedCase{"NumberForBoolean", "cache: {enabled: 1}", {"cache.enabled: invalid type: integer `1`"}},
        RejectedCase{"QuotedBoolean", "cache: {enabled: 'true'}", {"cache.enabled: invalid type: string \"true\""}},
        RejectedCase{"NullForBoolean", "cache: {enabled: ~}", {"cache.enabled: invalid type: null"}},
        RejectedCase{"NullForText", "server: {bind: }", {"server.bind: invalid type: null, expected a string"}},
        RejectedCase{"SequenceForText", "server: {bind: [a]}", {"server.bind: invalid type: sequence, expected a string"}},
        RejectedCase{"MappingForOptionalText", "logging: {file: {a: b}}", {"logging.file: invalid type: mapping"}},
        RejectedCase{"ScalarForList", "routing: {fast_local_intents: SHELL}",
                     {"routing.fast_local_intents: invalid type: string \"SHELL\", expected a list of strings"}},
        RejectedCase{"ListItemNotText", "routing: {fast_local_intents: [SHELL, [META]]}",
                     {"routing.fast_local_intents[1]: invalid type: sequence, expected a string"}},
        RejectedCase{"ScalarForOrigins", "server: {cors_allowed_origins: 'http://localhost'}",
                     {"server.cors_allowed_origins: invalid type: string \"http://localhost\", expected a list of strings"}},
        RejectedCase{"MappingForHosts", "server: {allowed_hosts: {a: b}}",
                     {"server.allowed_hosts: invalid type: mapping, expected a list of strings"}},
        RejectedCase{"HostItemNotText", "server: {allowed_hosts: [ok, [nested]]}",
                     {"server.allowed_hosts[1]: invalid type: sequence, expected a string"}},
        RejectedCase{"QuotedTimeout", "server: {header_timeout_secs: '5'}",
                     {"server.header_timeout_secs: invalid type: string \"5\""}},
        RejectedCase{"FractionalTimeout", "server: {body_timeout_secs: 0.5}",
                     {"server.body_timeout_secs: invalid type: floating-point number `0.5`"}},
        RejectedCase{"NegativeTimeout", "server: {write_timeout_secs: -1}",
                     {"server.write_timeout_secs: invalid value -1, expected an unsigned"}},
        RejectedCase{"BooleanTimeout", "server: {keep_alive_timeout_secs: true}",
                     {"server.keep_alive_timeout_secs: invalid type: boolean `true`"}},
        RejectedCase{"UpstreamsNotList", "upstreams: {name: a, url: b}", {"upstreams: invalid type: mapping, expected a list"}},
        RejectedCase{"UpstreamNotMapping", "upstreams: [a]", {"upstreams[0]: invalid type: string \"a\", expected a mapping"}},
        RejectedCase{"UpstreamModelsTyped", "upstreams: [{name: a, url: u, models: [m, 5, {x: 1}]}]",
                     {"upstreams[0].models[2]: invalid type: mapping"}}),
    config_test::case_name<RejectedCase>);

INSTANTIATE_TEST_SUITE_P(
    RequiredKeys, ConfigRejects,
    ::testing::Values(
        RejectedCase{"UpstreamWithoutName", "upstreams:\n  - url: u\n", {"upstreams[0]: missing field `name`", "line 2"}},
        RejectedCase{"UpstreamWithoutUrl", "upstreams: [{name: a, url: u}, {name: b, models: [m]}]",
                     {"upstreams[1]: missing field `url`"}},
        RejectedCase{"ProfileWithoutName", "api_key_profiles: [{key: k, chain: []}]",
                     {"api_key_profiles[0]: missing field `name`"}},
        RejectedCase{"ProfileWithoutKey", "api_key_profiles: [{name: n, chain: [a]}]",
                     {"api_key_profiles[0]: missing field `key`"}},
        RejectedCase{"ProfileWithoutChain", "api_key_profiles: [{name: n, key: k}]",
                     {"api_key_profiles[0]: missing field `chain`"}},
        RejectedCase{"NullRequiredText", "upstreams: [{name: ~, url: u}]", {"upstreams[0].name: invalid type: null"}}),
    config_test::case_name<RejectedCase>);

INSTANTIATE_TEST_SUITE_P(
    DuplicateKeys, ConfigRejects,
    ::testing::Values(
        RejectedCase{"InSection", "server:\n  bind: a\n  bind: b\n", {"server: duplicate field `bind` at line 3, column 3"}},
        RejectedCase{"TopLevel", "llm: {}\nserver: {}\nllm: {}\n", {"duplicate field `llm`", "line 3"}},
        RejectedCase{"InUpstreamEntry", "upstreams:\n  - {name: a, url: u}\n  - {name: b, url: u, url: v}\n",
                     {"upstreams[1]: duplicate field `url`"}},
        RejectedCase{"UnknownKeyTwice", "x: 1\nx: 2\n", {"duplicate field `x`"}},
        RejectedCase{"MergeKeyTwice", "a: &a {}\nserver: {<<: *a, <<: *a}", {"server: duplicate field `<<`"}},
        RejectedCase{"MergeOfScalar", "server: {<<: 5}", {"server: merge key `<<` takes a mapping or a list of mappings"}},
        RejectedCase{"MergeListWithScalar", "a: &a {}\nserver: {<<: [*a, 5]}", {"merge key `<<`"}}),
    config_test::case_name<RejectedCase>);

// Nesting far beyond any real file is refused, not a stack overflow.
TEST(ConfigParse, DeepNestingIsAParseError) {
  // 100000 nested brackets must give a Parse error and not exhaust the stack.
  const std::string deep = "x: " + std::string(100000, '[') + std::string(100000, ']');
  auto result = Config::from_yaml(deep);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::Parse);
}

TEST(ConfigParse, MergedKeyEqualToAnOwnKeyIsNoDuplicate) {
  // A key given directly in the mapping wins over the merged one even when the merge comes after
  // it, and the two do not count as a duplicate.
  const Config c = parsed("a: &a {bind: 'x:1'}\nserver: {bind: 'y:2', <<: *a}");
  EXPECT_EQ(c.server.bind, "y:2");
}

TEST(ConfigParse, ParseErrorDisplayAndDebugForms) {
  auto result = Config::from_yaml("upstreams: [{url: u}]");
  ASSERT_FALSE(result);
  // display() puts "Failed to parse configuration: " before the message, and debug() wraps the
  // quoted message as Parse(...).
  EXPECT_EQ(result.error().display(), "Failed to parse configuration: " + result.error().message());
  EXPECT_EQ(result.error().debug(), "Parse(" + quoted(result.error().message()) + ")");
  // cause() returns the same text as message().
  EXPECT_EQ(result.error().cause(), result.error().message());
}

}  // namespace
}  // namespace korvald

/*
 * Checks the JSON bodies for health, statistics and the model list by serializing health_document,
 * stats_document and build_models_list with sorted keys and comparing them whole or section by
 * section. Configs are filled by hand through small helpers. Stats stores are either set directly,
 * including past the overflow point, or reached through AppState's stats_json and count_request.
 * Expected strings list keys in byte order, so any added, renamed or reordered field changes them.
 */
#include "server/stats/info.hpp"
#include "server/app_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace korvald {
namespace {

namespace json = boost::json;

// The key and user agent default to empty optionals so callers can omit them; the beta upstream
// relies on this to show has_api_key false and a null user_agent.
UpstreamConfig upstream(std::string name, std::string url, std::vector<std::string> models,
                        std::optional<std::string> api_key = std::nullopt,
                        std::optional<std::string> user_agent = std::nullopt) {
  UpstreamConfig u;
  u.name = std::move(name);
  u.url = std::move(url);
  u.models = std::move(models);
  u.api_key = std::move(api_key);
  u.user_agent = std::move(user_agent);
  return u;
}

// The two upstreams differ in every field the stats body reports: the first has models, a key and
// a user agent, and the second has none of them.
Config two_upstreams() {
  Config config;
  config.server.upstream_url = "https://default.example/v1";
  config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
  config.llm.model = "local-model";
  config.image_pipeline.enabled = false;
  config.tool_execution.enabled = true;
  config.upstreams = {
      upstream("alpha", "https://alpha.example/v1", {"a-1", "a-2"}, "sk-secret", "agent/1.0"),
      upstream("beta", "https://beta.example/v1", {}),
  };
  return config;
}

TEST(InfoTest, HealthBody) {
  EXPECT_EQ(to_sorted_json(health_document()), R"({"service":"korvald","status":"healthy","version":"0.1.0"})");
}

TEST(InfoTest, StatsRightAfterStartByteForByte) {
  const std::string expected =
      R"({"image_pipeline_enabled":false,)"
      R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
      R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
      R"("local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://127.0.0.1:9/v1/chat/completions","per_model":{},"per_profile":{},)"
      R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
      R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
      R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
      R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"https://default.example/v1",)"
      R"("upstreams":[{"has_api_key":true,"models":["a-1","a-2"],"name":"alpha",)"
      R"("url":"https://alpha.example/v1","user_agent":"agent/1.0"},)"
      R"({"has_api_key":false,"models":[],"name":"beta","url":"https://beta.example/v1","user_agent":null}]})";
  boost::asio::io_context io;
  auto state = AppState::create(two_upstreams(), io);
  ASSERT_TRUE(state);
  EXPECT_EQ(state.value()->stats_json(), expected);
}

TEST(InfoTest, StatsNeverShowsTheKeyAndCountsAnEmptyKeyAsPresent) {
  Config config = two_upstreams();
  // has_api_key follows whether the optional is set, not whether the string is non-empty, so an
  // empty string still reports true.
  config.upstreams[1].api_key = "";
  const std::string body = to_sorted_json(stats_document(0, config, Stats{}));
  EXPECT_EQ(body.find("sk-secret"), std::string::npos);
  const json::value doc = json::parse(body);
  EXPECT_EQ(doc.at("upstreams").at(1).at("has_api_key"), json::value(true));
}

TEST(InfoTest, StatsAfterTrafficSumsTotalsAndSortsNamesByByte) {
  Stats s;
  s.record_remote("B", "team", 100, 10);
  s.record_bypass("Z", std::nullopt, 1, 2);
  s.record_stream("a", "team");
  s.record_stream_usage("a", "team", false, 1000, 20);
  s.record_llm("\xc3\xa9", std::nullopt, 3, 4);
  s.record_llm_stream("\xc3\xa9", std::nullopt);
  s.record_stream_usage("\xc3\xa9", std::nullopt, true, 5, 6);
  s.record_stream_mid_error();
  const std::vector<HeaderPair> limits{{"X-RateLimit-Remaining", "7"}};
  s.record_rate_limits("B", limits);

  // Remote input 101 is 100 from B plus 1 from the bypass to Z, and output 12 is 10 plus 2. Stream
  // usage for a adds 1000 and 20, giving total_input_tokens 1101, total_output_tokens 32 and
  // total_tokens 1133. The bypass raises bypass_requests, not requests.
  const json::value doc = json::parse(to_sorted_json(stats_document(42, Config{}, s)));
  EXPECT_EQ(json::serialize(doc.at("remote")),
            R"({"bypass_requests":1,"input_tokens":101,"output_tokens":12,"requests":1,)"
            R"("stream_input_tokens":1000,"stream_mid_errors":1,"stream_output_tokens":20,"stream_requests":1,)"
            R"("total_input_tokens":1101,"total_output_tokens":32,"total_tokens":1133})");
  // total_tokens adds plain and stream usage: 3 + 4 + 5 + 6 = 18.
  EXPECT_EQ(json::serialize(doc.at("llm")),
            R"({"input_tokens":3,"output_tokens":4,"requests":1,"stream_input_tokens":5,)"
            R"("stream_output_tokens":6,"stream_requests":1,"total_tokens":18})");
  // Names sort by byte, so B and Z precede a and the non-ASCII name comes last. Its entry merges
  // the plain call (3, 4) with the stream usage (5, 6) into 8 and 10. The rate-limit header name
  // is stored lower-cased, and a counts a stream request but no plain request.
  EXPECT_EQ(json::serialize(doc.at("per_model")),
            R"({"B":{"input_tokens":100,"output_tokens":10,"rate_limits":{"x-ratelimit-remaining":"7"},)"
            R"("requests":1,"stream_requests":0,"total_tokens":110},)"
            R"("Z":{"input_tokens":1,"output_tokens":2,"rate_limits":{},"requests":1,"stream_requests":0,)"
            R"("total_tokens":3},)"
            R"("a":{"input_tokens":1000,"output_tokens":20,"rate_limits":{},"requests":0,"stream_requests":1,)"
            R"("total_tokens":1020},)"
            "\"\xc3\xa9\":"
            R"({"input_tokens":8,"output_tokens":10,"rate_limits":{},"requests":1,"stream_requests":1,)"
            R"("total_tokens":18}})");
  // Only team appears because the other calls passed no profile; it sums B's 100/10 with a's
  // stream usage of 1000/20.
  EXPECT_EQ(json::serialize(doc.at("per_profile")),
            R"({"team":{"input_tokens":1100,"output_tokens":30,"requests":1,"stream_requests":1,)"
            R"("total_tokens":1130}})");
  // requests_processed is the first argument to stats_document, not a count derived from the
  // store.
  EXPECT_EQ(doc.at("requests_processed"), json::value(42));
  EXPECT_EQ(json::serialize(doc.at("local")), R"({"input_tokens_estimated":0,"requests":0})");
}

TEST(InfoTest, TotalsStopAtTheLargestCountInsteadOfWrapping) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  Stats s;
  // Each total would pass UINT64_MAX by a little: remote input kMax + 2, llm kMax + 1, per-model
  // kMax + 5, per-profile kMax + 1, while remote output lands exactly on kMax. All of them must
  // read kMax instead of a wrapped small value.
  s.remote_input_tokens = kMax;
  s.remote_stream_input_tokens = 2;
  s.remote_output_tokens = kMax - 1;
  s.remote_stream_output_tokens = 1;  // exactly the maximum, no more
  s.llm_input_tokens = 1;
  s.llm_stream_output_tokens = kMax;
  s.models["m"].input_tokens = kMax;
  s.models["m"].output_tokens = 5;
  s.profiles["p"].input_tokens = 3;
  s.profiles["p"].output_tokens = kMax - 2;
  const json::value doc = json::parse(to_sorted_json(stats_document(0, Config{}, s)));
  const struct {
    json::value got;
    std::uint64_t want;
  } cases[] = {
      {doc.at("remote").at("total_input_tokens"), kMax},
      {doc.at("remote").at("total_output_tokens"), kMax},
      {doc.at("remote").at("total_tokens"), kMax},
      {doc.at("llm").at("total_tokens"), kMax},
      {doc.at("per_model").at("m").at("total_tokens"), kMax},
      {doc.at("per_profile").at("p").at("total_tokens"), kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, json::value(c.want)) << json::serialize(doc);
}

TEST(InfoTest, RequestsProcessedComesFromItsOwnCell) {
  boost::asio::io_context io;
  auto state = AppState::create(Config{}, io);
  ASSERT_TRUE(state);
  // count_request feeds requests_processed on its own, while the write callback changes the Stats
  // store, so two processed requests and one recorded remote call read 2 and 1.
  state.value()->count_request();
  state.value()->count_request();
  state.value()->stats->write([](Stats& s) { s.record_remote("m", std::nullopt, 1, 1); });
  const json::value doc = json::parse(state.value()->stats_json());
  EXPECT_EQ(doc.at("requests_processed"), json::value(2));
  EXPECT_EQ(doc.at("remote").at("requests"), json::value(1));
}

TEST(InfoTest, ModelsListSkipsRepeatsButKeepsCaseVariants) {
  Config config;
  config.llm.model = "qwen";
  config.upstreams = {
      upstream("one", "https://one.example", {"qwen", "gpt-4o", "GPT-4o"}),
      upstream("two", "https://two.example", {"gpt-4o", "claude", "claude"}),
  };
  // The local model comes first and is marked as local. qwen from upstream one is dropped because
  // the local model already has that id. Later repeats of gpt-4o and claude keep the first
  // upstream that named them, and GPT-4o stays because ids compare case-sensitively.
  EXPECT_EQ(to_sorted_json(build_models_list(config)),
            R"({"data":[)"
            R"({"created":1700000000,"id":"qwen","object":"model","owned_by":"korvald-local"},)"
            R"({"created":1700000000,"id":"gpt-4o","object":"model","owned_by":"one"},)"
            R"({"created":1700000000,"id":"GPT-4o","object":"model","owned_by":"one"},)"
            R"({"created":1700000000,"id":"claude","object":"model","owned_by":"two"}],)"
            R"("object":"list"})");
}

TEST(InfoTest, ModelsListWithoutUpstreamsHasOnlyTheLocalModel) {
  Config config;
  const json::value doc = build_models_list(config);
  // A default Config has no upstreams, so the list holds only the configured local model, whatever
  // its default id is.
  ASSERT_EQ(doc.at("data").as_array().size(), 1U);
  EXPECT_EQ(doc.at("data").at(0).at("id"), json::value(config.llm.model));
  EXPECT_EQ(doc.at("data").at(0).at("owned_by"), json::value("korvald-local"));
}

}  // namespace
}  // namespace korvald

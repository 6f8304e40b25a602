/*
 * Builds the JSON bodies for health, model listing and statistics, and serialises a value with
 * sorted keys. The builders read a Config and a Stats snapshot that the caller passes in and
 * return boost::json values. to_sorted_json then walks the whole tree, reorders every object's
 * members by key and serialises it compactly, so the same counters always give the same text.
 * Token totals go through saturating_add, so a sum that would overflow stays at the uint64 maximum
 * instead of wrapping.
 */
#include "server/stats/info.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "base/saturate.hpp"
#include "base/version.hpp"

namespace korvald {

namespace json = boost::json;

namespace {

// A fixed "created" value shared by every listed model, so the listing does not change between
// calls.
constexpr std::int64_t kModelCreated = 1700000000;

json::object model_entry(const std::string& id, const std::string& owner) {
  return json::object{{"id", id}, {"object", "model"}, {"created", kModelCreated}, {"owned_by", owner}};
}

// Returns the four counters as given plus their total. With input 5 and output 7, "total_tokens"
// is 12, and a pair summing past the uint64 range yields the maximum.
json::object token_counters(std::uint64_t requests, std::uint64_t stream_requests, std::uint64_t input,
                            std::uint64_t output) {
  return json::object{
      {"requests", requests},
      {"stream_requests", stream_requests},
      {"input_tokens", input},
      {"output_tokens", output},
      {"total_tokens", saturating_add(input, output)},
  };
}

// Recurses into array elements and member values first, so nested objects are sorted too. Scalars
// are left as they are.
void sort_keys(json::value& value) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) sort_keys(element);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  // Members are moved out into a vector, sorted, and re-emplaced after clear(), because a
  // json::object keeps insertion order and has no in-place sort.
  std::vector<std::pair<std::string, json::value>> entries;
  entries.reserve(object->size());
  for (auto& kv : *object) {
    sort_keys(kv.value());
    entries.emplace_back(std::string(kv.key()), std::move(kv.value()));
  }
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  object->clear();
  for (auto& [key, v] : entries) object->emplace(key, std::move(v));
}

}  // namespace

json::value health_document() {
  return json::object{{"status", "healthy"}, {"service", "korvald"}, {"version", kVersion}};
}

// The local model comes first, owned by "korvald-local". Upstream models follow in configuration
// order, and a name already listed is skipped. So if the local model is "m" and upstream A lists
// "m" and "x", only "x" is added, with owner A.
json::value build_models_list(const Config& config) {
  json::array data;
  std::set<std::string, std::less<>> listed;
  listed.insert(config.llm.model);
  data.push_back(model_entry(config.llm.model, "korvald-local"));
  for (const auto& upstream : config.upstreams) {
    for (const auto& name : upstream.models) {
      if (listed.insert(name).second) data.push_back(model_entry(name, upstream.name));
    }
  }
  return json::object{{"object", "list"}, {"data", std::move(data)}};
}

json::value stats_document(std::uint64_t requests_processed, const Config& config, const Stats& s) {
  json::array upstreams;
  // Per upstream, only whether an API key is set is reported, not the key itself. A missing user
  // agent becomes JSON null.
  for (const auto& u : config.upstreams) {
    json::array models(u.models.begin(), u.models.end());
    json::value user_agent = nullptr;
    if (u.user_agent) user_agent = json::string(*u.user_agent);
    upstreams.push_back(json::object{
        {"name", u.name},
        {"url", u.url},
        {"models", std::move(models)},
        {"has_api_key", u.api_key.has_value()},
        {"user_agent", std::move(user_agent)},
    });
  }

  json::object per_model;
  // Each model gets its counters plus the rate-limit headers last recorded for it. A model with
  // none gets an empty object.
  for (const auto& [name, m] : s.models) {
    json::object entry = token_counters(m.requests, m.stream_requests, m.input_tokens, m.output_tokens);
    json::object limits;
    for (const auto& [header, value] : m.rate_limits) limits.emplace(header, value);
    entry.emplace("rate_limits", std::move(limits));
    per_model.emplace(name, std::move(entry));
  }

  json::object per_profile;
  for (const auto& [name, p] : s.profiles) {
    per_profile.emplace(name, token_counters(p.requests, p.stream_requests, p.input_tokens, p.output_tokens));
  }

  // Remote totals add the non-stream and stream counters, e.g. 100 non-stream and 40 stream input
  // tokens give total_input_tokens 140.
  const std::uint64_t remote_in = saturating_add(s.remote_input_tokens, s.remote_stream_input_tokens);
  const std::uint64_t remote_out = saturating_add(s.remote_output_tokens, s.remote_stream_output_tokens);
  json::object remote{
      {"requests", s.remote_requests},
      {"stream_requests", s.remote_stream_requests},
      {"bypass_requests", s.bypass_requests},
      {"input_tokens", s.remote_input_tokens},
      {"output_tokens", s.remote_output_tokens},
      {"stream_input_tokens", s.remote_stream_input_tokens},
      {"stream_output_tokens", s.remote_stream_output_tokens},
      {"stream_mid_errors", s.stream_mid_errors},
      {"total_input_tokens", remote_in},
      {"total_output_tokens", remote_out},
      {"total_tokens", saturating_add(remote_in, remote_out)},
  };
  // Unlike remote, the local LLM block reports a single total: the saturating sum of all four of
  // its token counters.
  json::object llm{
      {"requests", s.llm_requests},
      {"stream_requests", s.llm_stream_requests},
      {"input_tokens", s.llm_input_tokens},
      {"output_tokens", s.llm_output_tokens},
      {"stream_input_tokens", s.llm_stream_input_tokens},
      {"stream_output_tokens", s.llm_stream_output_tokens},
      {"total_tokens", saturating_add(saturating_add(s.llm_input_tokens, s.llm_output_tokens),
                                      saturating_add(s.llm_stream_input_tokens, s.llm_stream_output_tokens))},
  };

  return json::object{
      {"requests_processed", requests_processed},
      {"upstream", config.server.upstream_url},
      {"upstreams", std::move(upstreams)},
      {"local_llm", config.llm.endpoint},
      {"image_pipeline_enabled", config.image_pipeline.enabled},
      {"tool_execution_enabled", config.tool_execution.enabled},
      {"local",
       json::object{{"requests", s.local_requests}, {"input_tokens_estimated", s.local_input_tokens_estimated}}},
      {"remote", std::move(remote)},
      {"llm", std::move(llm)},
      {"per_model", std::move(per_model)},
      {"per_profile", std::move(per_profile)},
  };
}

// Takes the value by value because sorting rewrites it in place.
std::string to_sorted_json(json::value value) {
  sort_keys(value);
  return json::serialize(value);
}

}  // namespace korvald

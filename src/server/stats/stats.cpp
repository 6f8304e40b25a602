/*
 * Accumulates traffic counters: global totals per route plus per-model and per-profile maps whose
 * entries are created on first mention. Most record_* calls bump a request counter and its token
 * counters together. Streams are the exception: the request is counted when it starts, by
 * record_stream or record_llm_stream, and its tokens arrive later through record_stream_usage.
 * Every addition saturates, so counters stop at the uint64 maximum rather than wrapping.
 */
#include "server/stats/stats.hpp"

#include "base/saturate.hpp"
#include "base/text.hpp"

namespace korvald {

namespace {

// Saturating increment used for every counter here.
void add(std::uint64_t& counter, std::uint64_t n) { counter = saturating_add(counter, n); }

}  // namespace

// Looks up with the string_view first, so a known model costs no string copy. An unseen one is
// inserted with zero counters.
ModelStats& Stats::model_entry(std::string_view model) {
  auto it = models.find(model);
  if (it == models.end()) it = models.emplace(std::string(model), ModelStats{}).first;
  return it->second;
}

ProfileStats& Stats::profile_entry(std::string_view profile) {
  auto it = profiles.find(profile);
  if (it == profiles.end()) it = profiles.emplace(std::string(profile), ProfileStats{}).first;
  return it->second;
}

void Stats::count_for_model(std::string_view model, std::uint64_t input, std::uint64_t output) {
  ModelStats& entry = model_entry(model);
  add(entry.requests, 1);
  add(entry.input_tokens, input);
  add(entry.output_tokens, output);
}

// Stream and non-stream requests go to separate counters, but tokens always add to the same two
// totals.
void Stats::bump_profile(std::string_view profile, bool is_stream, std::uint64_t input, std::uint64_t output) {
  ProfileStats& entry = profile_entry(profile);
  if (is_stream) {
    add(entry.stream_requests, 1);
  } else {
    add(entry.requests, 1);
  }
  add(entry.input_tokens, input);
  add(entry.output_tokens, output);
}

void Stats::record_llm(std::string_view model, Profile profile, std::uint64_t input, std::uint64_t output) {
  add(llm_requests, 1);
  add(llm_input_tokens, input);
  add(llm_output_tokens, output);
  count_for_model(model, input, output);
  if (profile) bump_profile(*profile, false, input, output);
}

void Stats::record_remote(std::string_view model, Profile profile, std::uint64_t input, std::uint64_t output) {
  add(remote_requests, 1);
  add(remote_input_tokens, input);
  add(remote_output_tokens, output);
  count_for_model(model, input, output);
  if (profile) bump_profile(*profile, false, input, output);
}

// A bypassed request raises bypass_requests instead of remote_requests, yet its tokens add to the
// remote token totals.
void Stats::record_bypass(std::string_view model, Profile profile, std::uint64_t input, std::uint64_t output) {
  add(bypass_requests, 1);
  add(remote_input_tokens, input);
  add(remote_output_tokens, output);
  count_for_model(model, input, output);
  if (profile) bump_profile(*profile, false, input, output);
}

// Tokens stay at zero here. record_stream_usage adds them once the relayed stream shows its usage.
void Stats::record_stream(std::string_view model, Profile profile) {
  add(remote_stream_requests, 1);
  add(model_entry(model).stream_requests, 1);
  if (profile) bump_profile(*profile, true, 0, 0);
}

void Stats::record_llm_stream(std::string_view model, Profile profile) {
  add(llm_stream_requests, 1);
  add(model_entry(model).stream_requests, 1);
  if (profile) bump_profile(*profile, true, 0, 0);
}

void Stats::record_rate_limits(std::string_view model, std::span<const HeaderPair> headers) {
  ModelStats& entry = model_entry(model);
  for (const auto& [name, value] : headers) {
    // A header is kept only when its name has a rate-limit prefix, passes is_http_token, and its
    // value passes is_visible_ascii. The name is lower-cased, so "X-RateLimit-Remaining: 10"
    // followed by "x-ratelimit-remaining: 9" leaves one entry holding "9".
    if (!is_rate_limit_header(name) || !is_http_token(name) || !is_visible_ascii(value)) continue;
    entry.rate_limits.insert_or_assign(to_lower_ascii(name), std::string(value));
  }
}

void Stats::record_stream_usage(std::string_view model, Profile profile, bool from_llm, std::uint64_t prompt_tokens,
                                std::uint64_t completion_tokens) {
  if (from_llm) {
    add(llm_stream_input_tokens, prompt_tokens);
    add(llm_stream_output_tokens, completion_tokens);
  } else {
    add(remote_stream_input_tokens, prompt_tokens);
    add(remote_stream_output_tokens, completion_tokens);
  }
  // The model and profile token totals grow here but neither request counter does, matching the
  // request already counted when the stream began.
  ModelStats& entry = model_entry(model);
  add(entry.input_tokens, prompt_tokens);
  add(entry.output_tokens, completion_tokens);
  if (profile) {
    ProfileStats& p = profile_entry(*profile);
    add(p.input_tokens, prompt_tokens);
    add(p.output_tokens, completion_tokens);
  }
}

void Stats::record_stream_mid_error() { add(stream_mid_errors, 1); }

// Matches the two prefixes through istarts_with. This decides which headers record_rate_limits
// stores.
bool is_rate_limit_header(std::string_view name) {
  return istarts_with(name, "x-ratelimit-") || istarts_with(name, "x-request-limit");
}

}  // namespace korvald

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvald {

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Header name (lower case) -> last value seen.
  std::map<std::string, std::string, std::less<>> rate_limits;
  bool operator==(const ModelStats&) const = default;
};

struct ProfileStats {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const ProfileStats&) const = default;
};

// One response header as (name, value); the value is raw bytes.
using HeaderPair = std::pair<std::string_view, std::string_view>;

// In-memory counters of forwarded traffic. Not synchronised: the owner keeps
// it behind a reader-writer lock and calls each operation under the write lock.
struct Stats {
  std::map<std::string, ModelStats, std::less<>> models;
  std::map<std::string, ProfileStats, std::less<>> profiles;
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;

  using Profile = std::optional<std::string_view>;

  void bump_profile(std::string_view profile, bool is_stream, std::uint64_t input, std::uint64_t output);
  void record_llm(std::string_view model, Profile profile, std::uint64_t input, std::uint64_t output);
  void record_remote(std::string_view model, Profile profile, std::uint64_t input, std::uint64_t output);
  void record_bypass(std::string_view model, Profile profile, std::uint64_t input, std::uint64_t output);
  void record_stream(std::string_view model, Profile profile);
  void record_llm_stream(std::string_view model, Profile profile);
  // Keeps the x-ratelimit-* / x-request-limit* headers of an upstream answer;
  // the model's entry exists afterwards even when none qualifies.
  void record_rate_limits(std::string_view model, std::span<const HeaderPair> headers);

  // Usage found in a relayed event stream; changes no request counter.
  void record_stream_usage(std::string_view model, Profile profile, bool from_llm, std::uint64_t prompt_tokens,
                           std::uint64_t completion_tokens);
  // A stream that failed after it had started.
  void record_stream_mid_error();

  ModelStats& model_entry(std::string_view model);
  ProfileStats& profile_entry(std::string_view profile);

  bool operator==(const Stats&) const = default;

 private:
  void count_for_model(std::string_view model, std::uint64_t input, std::uint64_t output);
};

// Which headers record_rate_limits keeps, exposed for the forwarding paths.
bool is_rate_limit_header(std::string_view name);

}  // namespace korvald

#include "server/relay/remote.hpp"

#include <utility>

#include "base/text.hpp"

namespace korvald {

float seconds_since(Clock::time_point started) {
  return std::chrono::duration<float>(Clock::now() - started).count();
}

Stats::Profile as_profile(const std::optional<std::string>& profile) {
  if (!profile) return std::nullopt;
  return std::string_view(*profile);
}

std::vector<HeaderPair> header_views(const HeaderList& headers) {
  std::vector<HeaderPair> views;
  views.reserve(headers.size());
  for (const auto& [name, value] : headers) views.emplace_back(name, value);
  return views;
}

RemoteTarget remote_target(const Config& config, const ChatCompletionRequest& request,
                           const std::optional<std::string>& authorization) {
  RemoteTarget target;
  target.model = modified_model_name(request.model);
  const std::optional<std::string> token = bearer_token(authorization);
  target.selection = config.resolve_upstream(target.model, token);
  target.profile = profile_name(config.api_key_profiles, token);
  target.url = remote_url(target.selection);
  target.credentials = remote_credentials(target.selection, authorization);
  return target;
}

ClientRequest remote_request(const RemoteTarget& target, const ChatCompletionRequest& request) {
  ClientRequest out = ClientRequest::post_json(target.url, to_json(request));
  if (target.credentials.authorization) out.headers.emplace_back("authorization", *target.credentials.authorization);
  if (target.selection.user_agent) out.headers.emplace_back("user-agent", *target.selection.user_agent);
  return out;
}

std::uint64_t body_size_estimate(const ChatCompletionRequest& request) {
  std::uint64_t total = 0;
  for (const ChatMessage& message : request.messages) total += text_bytes(message);
  return total;
}

void copy_rate_limit_headers(const HeaderList& upstream_headers, Response& response) {
  for (const auto& [name, value] : upstream_headers) {
    if (is_rate_limit_header(name) && is_visible_ascii(value)) response.add(name, value);
  }
}

}  // namespace korvald

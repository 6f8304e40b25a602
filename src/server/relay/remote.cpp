/*
 * Helpers shared by the whole and streamed relay paths: deriving where a remote request goes,
 * building it, and choosing which back-end headers reach the client. `remote_target` is computed
 * once per request and feeds `remote_request`, which reads its url, credentials and user agent
 * from it. Every header copied back to the client passes `is_relayable_header` first.
 */
#include "server/relay/remote.hpp"

#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"

namespace korvald {

// Measured on the steady clock, so a change of wall-clock time during a request does not skew the
// printed seconds.
float seconds_since(Clock::time_point started) {
  return std::chrono::duration<float>(Clock::now() - started).count();
}

// Any cancellation type other than none counts, so a terminal, partial or total cancellation all
// report the client as gone.
boost::asio::awaitable<bool> client_gone() {
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// For example, 67108864 is 64 whole MiB and prints "64 MiB", while 1000000 is not a multiple of
// 1048576 and prints "1000000 bytes".
std::string too_large_text(std::size_t limit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (limit % kMiB == 0) return fmt::format("Upstream answer larger than {} MiB", limit / kMiB);
  return fmt::format("Upstream answer larger than {} bytes", limit);
}

// An absent profile maps to nullopt; a present one is handed on as a view of the caller's string.
Stats::Profile as_profile(const std::optional<std::string>& profile) {
  if (!profile) return std::nullopt;
  return std::string_view(*profile);
}

// One entry per header, in the list's order, duplicates kept.
std::vector<HeaderPair> header_views(const HeaderList& headers) {
  std::vector<HeaderPair> views;
  views.reserve(headers.size());
  for (const auto& [name, value] : headers) views.emplace_back(name, value);
  return views;
}

// The order matters: the upstream is chosen from the modified model and the token, and the url and
// credentials are then derived from that choice.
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
  // Each header is added only when present, so a target without credentials sends no authorization
  // header at all.
  if (target.credentials.authorization) out.headers.emplace_back("authorization", *target.credentials.authorization);
  if (target.selection.user_agent) out.headers.emplace_back("user-agent", *target.selection.user_agent);
  return out;
}

// Counts message text only, not the JSON encoding around it, so it is smaller than the bytes
// actually sent.
std::uint64_t body_size_estimate(const ChatCompletionRequest& request) {
  std::uint64_t total = 0;
  for (const ChatMessage& message : request.messages) total += text_bytes(message);
  return total;
}

bool is_relayable_header(std::string_view name, std::string_view value) {
  return is_http_token(name) && is_visible_ascii(value);
}

void copy_limit_headers(const HeaderList& upstream_headers, Response& response) {
  for (const auto& [name, value] : upstream_headers) {
    // The official clients time their retries by these two.
    const bool retry = iequals(name, "retry-after") || iequals(name, "retry-after-ms");
    // Matching is case-insensitive; every matching header is copied, so repeated upstream values
    // stay repeated.
    if ((retry || is_rate_limit_header(name)) && is_relayable_header(name, value)) response.add(name, value);
  }
}

void copy_request_id(const HeaderList& upstream_headers, Response& response) {
  const auto id = find_header(upstream_headers, "x-request-id");
  // The value is relayed under a new name, so the client never sees the upstream's own
  // "x-request-id" header.
  if (id && is_relayable_header("x-request-id", *id)) response.add("x-korvald-request-id", std::string(*id));
}

}  // namespace korvald

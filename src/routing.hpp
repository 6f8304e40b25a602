#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "intent.hpp"
#include "types.hpp"

namespace korvald {

// --- Local context budget -------------------------------------------------

// Bytes of a message's text content (text parts joined with "\n"); absent or
// null content measures 0.
std::size_t text_bytes(const ChatMessage& message);

// System messages (in request order) followed by the newest conversation tail
// that fits 2 bytes per token of `budget`, 200 bytes overhead per message.
// Empty when there is no system message and nothing fits.
std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages, std::uint64_t budget);

// Token budget for the local LLM: max_context * 3 / 4.
std::uint64_t local_budget(const LlmConfig& llm);

// The model name used for logs, statistics and upstream resolution.
std::string modified_model_name(std::string_view model);

// --- Request headers and credentials ---------------------------------------

// The "authorization" value, kept only when it is visible ASCII or tab.
std::optional<std::string> authorization_value(std::optional<std::string_view> raw);
// "x-korvald-bypass": exactly "true" in any letter case.
bool bypass_flag(std::optional<std::string_view> raw);

// The token after "Bearer " or "bearer "; "Bearer " alone gives "".
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);
// Name of the first profile whose key equals the token byte for byte.
std::optional<std::string> profile_name(const std::vector<ApiKeyProfile>& profiles,
                                        std::optional<std::string_view> token);

enum class CredentialSource { UpstreamConfig, ClientPassthrough, None };
// "upstream-config", "client-passthrough", "none"
std::string_view to_string(CredentialSource source);

struct RemoteCredentials {
  std::optional<std::string> authorization;  // value of the header to send
  CredentialSource source = CredentialSource::None;
};

// The upstream's own key wins; otherwise the client's value is passed through.
RemoteCredentials remote_credentials(const UpstreamSelection& selection,
                                     std::optional<std::string_view> client_authorization);
// selection.url + "/chat/completions", no slash added or removed.
std::string remote_url(const UpstreamSelection& selection);

// --- Route decision ----------------------------------------------------------

enum class Route { Bypass, ExplicitLocal, FastLocal, Remote };
std::string_view to_string(Route route);

struct RouteFlags {
  bool stream = false;  // the request's stream member
  bool bypass = false;  // the bypass header; honoured only when not streaming
};

struct RouteDecision {
  Route route = Route::Remote;
  std::optional<IntentClassification> classification;  // absent for Bypass
  // FastLocal only: the request with cut messages and model = llm.model.
  // The other routes send the request as received.
  std::optional<ChatCompletionRequest> local_request;
  // Remote because the cut left nothing ("all {} messages exceed local budget").
  bool over_budget = false;
  std::size_t messages_kept = 0;   // FastLocal: length of the cut
  std::size_t messages_total = 0;  // the request's message count
};

// The one route decision used by both forwarding paths.
RouteDecision decide_route(const ChatCompletionRequest& request, const Config& config, RouteFlags flags);

}  // namespace korvald

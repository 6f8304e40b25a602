/*
 * Decides where a chat completion request goes and prepares what the chosen route needs.
 * decide_route checks the bypass flag, then classifies the messages, then routes an explicit local
 * model name to the local model. Fast-local intents above the confidence threshold are cut to the
 * local token budget by truncate_for_local and copied by local_copy; everything else goes remote.
 * The header helpers pick the authorization to forward, read the bypass header, and map a bearer
 * token to a profile name, while remote_credentials and remote_url build the remote call.
 */
#include "routing.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/saturate.hpp"
#include "base/text.hpp"

namespace korvald {

namespace {

constexpr std::size_t kMessageOverhead = 200;
constexpr std::size_t kBytesPerToken = 2;

// Clamps to the maximum instead of wrapping, so a huge token budget times two still compares
// sensibly. A zero first factor always gives 0.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
    return std::numeric_limits<std::size_t>::max();
  }
  return a * b;
}

// Only where size_t is narrower than 64 bits does the value need clamping; otherwise the cast
// keeps it unchanged.
std::size_t to_size(std::uint64_t value) {
  if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    if (value > std::numeric_limits<std::size_t>::max()) {
      return std::numeric_limits<std::size_t>::max();
    }
  }
  return static_cast<std::size_t>(value);
}

// The intent's name is compared case-insensitively with each configured entry; an empty list never
// matches.
bool intent_is_fast_local(Intent intent, const std::vector<std::string>& entries) {
  const std::string_view name = intent_name(intent);
  return std::any_of(entries.begin(), entries.end(),
                     [name](const std::string& entry) { return iequals(entry, name); });
}

// A copy of everything but the messages, which the caller supplies already
// cut. The binding fails to compile when a member is added to the request, so
// a new member cannot be silently dropped from local requests.
ChatCompletionRequest local_copy(const ChatCompletionRequest& request, std::string model,
                                 std::vector<ChatMessage> messages) {
  const auto& [req_model, req_messages, temperature, top_p, max_tokens, stream, stream_options, tools, tool_choice,
               stop, extra] = request;
  // model and messages are replaced by the arguments, so their bindings are deliberately unused.
  static_cast<void>(req_model);
  static_cast<void>(req_messages);
  return ChatCompletionRequest{
      .model = std::move(model),
      .messages = std::move(messages),
      .temperature = temperature,
      .top_p = top_p,
      .max_tokens = max_tokens,
      .stream = stream,
      .stream_options = stream_options,
      .tools = tools,
      .tool_choice = tool_choice,
      .stop = stop,
      .extra = extra,
  };
}

}  // namespace

// A plain string counts its size. Parts count only TextPart texts plus one byte between each pair
// of them, and other parts add nothing. For example, "ab", an image and "cde" give 2 + 3 + 1 = 6.
std::size_t text_bytes(const ChatMessage& message) {
  if (!message.content) {
    return 0;
  }
  return std::visit(
      [](const auto& value) -> std::size_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value.size();
        } else if constexpr (std::is_same_v<T, std::vector<ContentPart>>) {
          std::size_t total = 0;
          std::size_t texts = 0;
          for (const ContentPart& part : value) {
            if (const auto* text = std::get_if<TextPart>(&part)) {
              total += text->text.size();
              ++texts;
            }
          }
          return texts == 0 ? 0 : total + (texts - 1);  // one "\n" between text parts
        } else {
          return 0;
        }
      },
      message.content->value);
}

// System messages are always kept, in request order and whatever their size, and their bytes come
// off the budget first. For budget 1000 with 300 system bytes, others get 2000 - 300 = 1700 bytes.
// Newest texts of 600 then 800 bytes cost 800 and 1000 with the 200-byte overhead, so the older
// one overflows and only the newest is kept.
std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages, std::uint64_t budget) {
  std::vector<ChatMessage> result;
  std::size_t system_bytes = 0;
  for (const ChatMessage& message : messages) {
    if (message.role == MessageRole::System) {
      result.push_back(message);
      system_bytes = saturating_add(system_bytes, text_bytes(message));
    }
  }
  const std::size_t total_budget = saturating_mul(kBytesPerToken, to_size(budget));
  const std::size_t byte_budget = total_budget > system_bytes ? total_budget - system_bytes : 0;

  // Walk back until the first message that does not fit; remember only the
  // boundary so that copies are made once, for the kept messages.
  std::size_t used = 0;
  // Starts past the end, meaning nothing is kept until a message fits.
  std::size_t first_kept = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == MessageRole::System) {
      continue;
    }
    // System messages were counted above and are skipped here. The walk stops at the first
    // overflow, so an older message that would still fit is not considered.
    used = saturating_add(used, saturating_add(text_bytes(messages[i]), kMessageOverhead));
    if (used > byte_budget) {
      break;
    }
    first_kept = i;
  }

  // The kept tail must open with a user message.
  while (first_kept < messages.size() && messages[first_kept].role != MessageRole::User) {
    // Leading assistant or tool messages are dropped. If no user message follows, the tail is
    // empty and only system messages remain.
    ++first_kept;
  }
  // System messages are skipped because they already lead the result, so any that sat
  // mid-conversation move to the front.
  for (std::size_t i = first_kept; i < messages.size(); ++i) {
    if (messages[i].role != MessageRole::System) {
      result.push_back(messages[i]);
    }
  }
  return result;
}

// For max_context 4099: 1024 * 3 = 3072, plus 3 * 3 / 4 = 2, gives 3074, the floor of 4099 * 3 /
// 4.
std::uint64_t local_budget(const LlmConfig& llm) {
  // max_context * 3 / 4 without overflowing for very large settings.
  return llm.max_context / 4 * 3 + llm.max_context % 4 * 3 / 4;
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

// An absent header and a rejected value both give nullopt, so callers cannot tell them apart.
std::optional<std::string> authorization_value(std::optional<std::string_view> raw) {
  if (!raw || !is_visible_ascii(*raw)) {
    return std::nullopt;
  }
  return std::string(*raw);
}

// No trimming is done, so " true" is false while "TRUE" is true.
bool bypass_flag(std::optional<std::string_view> raw) {
  return raw && is_visible_ascii(*raw) && iequals(*raw, "true");
}

// Only these two exact spellings are accepted, so "BEARER x" gives nullopt. The token keeps any
// further spaces, because substr(7) only skips the seven-character prefix.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) {
    return std::nullopt;
  }
  const std::string_view value = *authorization;
  if (value.starts_with("Bearer ") || value.starts_with("bearer ")) {
    return std::string(value.substr(7));
  }
  return std::nullopt;
}

std::optional<std::string> profile_name(const std::vector<ApiKeyProfile>& profiles,
                                        std::optional<std::string_view> token) {
  if (!token) {
    return std::nullopt;
  }
  // When several profiles share a key, the first in configuration order names the request.
  const auto it = std::find_if(profiles.begin(), profiles.end(),
                               [&token](const ApiKeyProfile& profile) { return profile.key == *token; });
  if (it == profiles.end()) {
    return std::nullopt;
  }
  return it->name;
}

std::string_view to_string(CredentialSource source) {
  switch (source) {
    case CredentialSource::UpstreamConfig: return "upstream-config";
    case CredentialSource::ClientPassthrough: return "client-passthrough";
    case CredentialSource::None: return "none";
  }
  // Reached only for a value outside the enumerators.
  return "none";
}

// A configured key is sent as "Bearer " plus the key; a client value is forwarded exactly as
// received.
RemoteCredentials remote_credentials(const UpstreamSelection& selection,
                                     std::optional<std::string_view> client_authorization) {
  if (selection.api_key) {
    return {"Bearer " + *selection.api_key, CredentialSource::UpstreamConfig};
  }
  if (client_authorization) {
    return {std::string(*client_authorization), CredentialSource::ClientPassthrough};
  }
  return {std::nullopt, CredentialSource::None};
}

std::string remote_url(const UpstreamSelection& selection) { return selection.url + "/chat/completions"; }

std::string_view to_string(Route route) {
  switch (route) {
    case Route::Bypass: return "bypass";
    case Route::ExplicitLocal: return "explicit-local";
    case Route::FastLocal: return "fast-local";
    case Route::Remote: return "remote";
  }
  return "remote";
}

// The checks run in a fixed order: bypass, then an explicit local model, then fast-local, then
// remote. Bypass returns before classification, so its decision has no classification. The bypass
// header is ignored for streaming requests.
RouteDecision decide_route(const ChatCompletionRequest& request, const Config& config, RouteFlags flags) {
  RouteDecision decision;
  decision.messages_total = request.messages.size();
  if (flags.bypass && !flags.stream) {
    decision.route = Route::Bypass;
    return decision;
  }

  const IntentClassification classification = FastClassifier::classify_fast(request.messages);
  decision.classification = classification;

  // Checked after classifying, so an explicit-local decision still records the intent. No
  // local_request is made, so the messages are not cut.
  if (request.model == config.llm.model) {
    decision.route = Route::ExplicitLocal;
    return decision;
  }

  // Written as a positive comparison so that a NaN confidence or threshold fails.
  const bool confident = classification.confidence >= config.routing.confidence_threshold;
  if (confident && intent_is_fast_local(classification.intent, config.routing.fast_local_intents)) {
    // Computed only for listed intents, so other requests never pay for the copy.
    std::vector<ChatMessage> cut = truncate_for_local(request.messages, local_budget(config.llm));
    // An empty cut sends the request remote and marks it over_budget rather than sending an empty
    // local request.
    if (cut.empty()) {
      decision.route = Route::Remote;
      decision.over_budget = true;
      return decision;
    }
    decision.route = Route::FastLocal;
    // The count includes the system messages kept at the front.
    decision.messages_kept = cut.size();
    decision.local_request = local_copy(request, config.llm.model, std::move(cut));
    return decision;
  }

  decision.route = Route::Remote;
  return decision;
}

}  // namespace korvald

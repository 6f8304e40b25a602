/*
 * Forwards non-stream chat requests and relays whole answers, either to the local LLM, to the
 * remote upstream, or straight through for bypass. Each path goes through exchange_whole, which
 * sends the request, reads the full body and turns failures into Upstream errors. The caller then
 * records token usage and rate limits in the shared stats and builds a JSON response carrying the
 * back end's status and some of its headers. route_non_stream picks local or remote from
 * decide_route and falls back to remote when the fast local route fails while the client is still
 * there.
 */
#include "server/relay/forward.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/http_status.hpp"
#include "intent.hpp"
#include "log.hpp"
#include "routing.hpp"
#include "server/relay/remote.hpp"
#include "server/stats/stats.hpp"
#include "server/stats/tokens.hpp"

namespace korvald {

namespace {

// A whole answer as the back end gave it.
struct WholeAnswer {
  // Passed on to the client unchanged, including error statuses.
  unsigned status = 0;
  // Kept for the limit headers, the request id and the rate-limit stats the callers take from it.
  HeaderList headers;
  std::string body;
};

// What a whole exchange says when it fails, per route.
struct FailureTexts {
  std::string_view send;  // "Failed to call ...: {}"
  std::string_view read;  // "Failed to read ...: {}"
};

// The one send → read path of every whole answer. A failed send is handed to
// `on_send_failure` (the route's log line) before it becomes the Upstream
// error, unless the client went away; a failed read becomes one silently.
template <class OnSendFailure>
boost::asio::awaitable<Result<WholeAnswer, Error>> exchange_whole(const HttpClient& client, ClientRequest request,
                                                                  FailureTexts texts, OnSendFailure on_send_failure) {
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    // A cancelled send means the session dropped the task, so the route's log line is skipped; the
    // error is still returned.
    if (!sent.error().is_cancelled()) on_send_failure(sent.error());
    co_return Error::upstream(fmt::format("{}: {}", texts.send, sent.error().text));
  }
  auto body = co_await sent->body.read_all();
  // A body over the client's max_whole_body gets its own message instead of the read error text.
  if (!body && body.error().is_too_large()) co_return Error::upstream(too_large_text(client.settings().max_whole_body));
  if (!body) co_return Error::upstream(fmt::format("{}: {}", texts.read, body.error().text));
  co_return WholeAnswer{.status = sent->status, .headers = std::move(sent->headers), .body = std::move(*body)};
}

// Moves the body out; the answer's headers stay in place for the callers to copy afterwards.
Response relayed(WholeAnswer& answer) { return json_response(answer.status, std::move(answer.body)); }

}  // namespace

boost::asio::awaitable<Result<Response, Error>> local_llm_passthrough(std::shared_ptr<AppState> state,
                                                                      ChatCompletionRequest request) {
  // Computed once for both the stats entry and the log lines; the request itself is sent as it is.
  const std::string model = modified_model_name(request.model);
  const auto started = Clock::now();
  auto answer = co_await exchange_whole(
      state->client, ClientRequest::post_json(state->config.llm.endpoint, to_json(request)),
      FailureTexts{"Failed to call local LLM", "Failed to read local LLM response"}, [&](const ClientError& error) {
        logger(LogTarget::Server)
            ->error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", log_safe(model),
                    seconds_since(started), error.is_connect(), error.is_timeout(), log_safe(error_chain(error)));
      });
  if (!answer) co_return answer.error();

  // Usage is recorded only when it can be extracted from the body; an answer without it adds
  // nothing to the stats here.
  if (const auto usage = extract_usage(answer->body)) {
    state->stats->write(
        [&](Stats& stats) { stats.record_llm(model, std::nullopt, usage->prompt_tokens, usage->completion_tokens); });
  }
  logger(LogTarget::Server)->info("Local LLM complete (model={} elapsed={:.1f}s)", log_safe(model), seconds_since(started));
  co_return relayed(*answer);
}

boost::asio::awaitable<Result<Response, Error>> non_stream_chat_completions(
    std::shared_ptr<AppState> state, ChatCompletionRequest request, std::optional<std::string> authorization) {
  const RemoteTarget target = remote_target(state->config, request, authorization);
  // Only an estimate of the request size, used in the failure log line.
  const std::uint64_t body_bytes = body_size_estimate(request);
  const auto started = Clock::now();
  auto answer = co_await exchange_whole(
      state->client, remote_request(target, request),
      FailureTexts{"Failed to call upstream", "Failed to read upstream response"}, [&](const ClientError& error) {
        logger(LogTarget::Server)
            ->error("Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                    log_safe(target.model), seconds_since(started), body_bytes, error.is_connect(),
                    error.is_timeout(), log_safe(error_chain(error)));
      });
  if (!answer) co_return answer.error();

  if (const auto usage = extract_usage(answer->body)) {
    state->stats->write([&](Stats& stats) {
      stats.record_remote(target.model, as_profile(target.profile), usage->prompt_tokens, usage->completion_tokens);
    });
  }
  logger(LogTarget::Server)
      ->info("Non-stream complete (model={} elapsed={:.1f}s status={})", log_safe(target.model), seconds_since(started),
             status_text(answer->status));

  Response res = relayed(*answer);
  copy_limit_headers(answer->headers, res);
  // Only this routed remote path copies the back end's request id onto the response.
  copy_request_id(answer->headers, res);

  const std::vector<HeaderPair> headers = header_views(answer->headers);
  // Rate limits are recorded from the back end's headers after the response is built.
  state->stats->write([&](Stats& stats) { stats.record_rate_limits(target.model, headers); });
  co_return res;
}

boost::asio::awaitable<Result<Response, Error>> upstream_passthrough(std::shared_ptr<AppState> state,
                                                                     ChatCompletionRequest request,
                                                                     std::optional<std::string> authorization) {
  const RemoteTarget target = remote_target(state->config, request, authorization);
  auto answer = co_await exchange_whole(state->client, remote_request(target, request),
                                        FailureTexts{"Failed to call upstream", "Failed to read upstream response"},
                                        [](const ClientError&) {});
  if (!answer) co_return answer.error();

  // Every answer read is counted here, JSON or not.
  const UsageTokens usage = extract_usage(answer->body).value_or(UsageTokens{});
  const std::vector<HeaderPair> headers = header_views(answer->headers);
  state->stats->write([&](Stats& stats) {
    stats.record_bypass(target.model, as_profile(target.profile), usage.prompt_tokens, usage.completion_tokens);
    stats.record_rate_limits(target.model, headers);
  });

  Response res = relayed(*answer);
  // Unlike the routed remote path, no request id is copied here.
  copy_limit_headers(answer->headers, res);
  co_return res;
}

boost::asio::awaitable<Result<Response, Error>> route_non_stream(std::shared_ptr<AppState> state,
                                                                 ChatCompletionRequest request,
                                                                 std::optional<std::string> authorization) {
  // The flags are fixed to non-stream and non-bypass because chat_completions_handler sends the
  // other cases elsewhere.
  RouteDecision decision = decide_route(request, state->config, RouteFlags{.stream = false, .bypass = false});
  const auto log = logger(LogTarget::Server);
  switch (decision.route) {
    case Route::ExplicitLocal:
      // Never falls back: the client asked for the local model by name.
      co_return co_await local_llm_passthrough(std::move(state), std::move(request));
    // The local request is decide_route's own copy, so request stays intact for the remote
    // fallback below.
    case Route::FastLocal: {
      const IntentClassification& c = *decision.classification;
      log->info("Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}", intent_name(c.intent),
                c.confidence, decision.messages_kept, decision.messages_total);
      // state is copied rather than moved because the fallback call below still needs it.
      auto local = co_await local_llm_passthrough(state, std::move(*decision.local_request));
      // A local failure is returned as it is once the client has left, so no remote call is made
      // for nobody.
      if (local || co_await client_gone()) co_return std::move(local);
      log->warn("Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                log_safe(local.error().display()));
      break;
    }
    case Route::Remote:
      // In this case the classification favoured local, but no messages fit the local budget, so
      // the request goes remote.
      if (decision.over_budget) {
        const IntentClassification& c = *decision.classification;
        log->info("Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local budget, falling back",
                  intent_name(c.intent), c.confidence, decision.messages_total);
      }
      break;
    case Route::Bypass:
      break;  // not chosen without the bypass flag
  }
  // The Remote, over-budget and failed fast-local cases all end here with the original request.
  co_return co_await non_stream_chat_completions(std::move(state), std::move(request), std::move(authorization));
}

}  // namespace korvald

/*
 * Relays streamed chat completions: it decides a route, counts the request once, sends it to the
 * local LLM or a remote upstream, and wraps the back-end answer in an event-stream `Response`
 * whose body passes through `SseTapStream`. `StreamRun` carries the request, authorization,
 * derived model names and profile through every step, and is filled in `stream_chat_completions`
 * before any send. A local attempt that is not explicitly local falls back to remote in two cases:
 * the request cannot be sent (`connect_fallback`) or the local server answers 400 with text
 * suggesting a context overflow (`overflow_fallback`). A cancelled send never falls back and is
 * never logged.
 */
#include "server/relay/stream.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/http_status.hpp"
#include "base/text.hpp"
#include "intent.hpp"
#include "log.hpp"
#include "routing.hpp"
#include "server/outbound/probe.hpp"
#include "server/relay/remote.hpp"
#include "server/relay/sse_tap.hpp"

namespace korvald {

namespace {

// Inclusive on both ends: 200 and 299 succeed, 300 does not.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Everything one streamed request carries from step to step.
struct StreamRun {
  std::shared_ptr<AppState> state;
  // As received: the fallbacks send it with the client's model and messages.
  ChatCompletionRequest request;
  std::optional<std::string> authorization;
  // The model after `modified_model_name`; stats and remote taps count under it.
  std::string requested_model;
  std::string logged_model;  // requested_model, safe for a log line
  // Derived from the bearer token in `authorization`; nullopt when no profile matches.
  std::optional<std::string> profile;

  const Config& config() const { return state->config; }

  // Keyed by the requested model, even when the answer came from a fallback.
  void record_rate_limits(const HeaderList& headers) const {
    const std::vector<HeaderPair> views = header_views(headers);
    state->stats->write([&](Stats& stats) { stats.record_rate_limits(requested_model, views); });
  }

  // The back end's status and body bytes, the tap counting as they pass.
  Response event_stream(ClientResponse head, std::string tap_model, bool is_local) const {
    Response res;
    res.status = head.status;
    res.add("content-type", "text/event-stream");
    res.add("cache-control", "no-cache");
    res.add("x-accel-buffering", "no");
    copy_limit_headers(head.headers, res);
    // The body moves into the tap; `tap_model` decides where usage counts: `llm.model` for local
    // answers, the requested model for remote ones.
    res.stream = std::make_unique<SseTapStream>(std::move(head.body), state->stats, std::move(tap_model), is_local,
                                                profile);
    return res;
  }
};

// A whole body that cannot be read counts as empty here: the client gets
// the status, and the log line says what little is known.
boost::asio::awaitable<std::string> read_or_empty(ResponseBody& body) {
  // A failed read yields "", so the caller still relays the status with an empty body.
  auto all = co_await body.read_all();
  co_return all ? std::move(*all) : std::string();
}

// The local request could not be sent: the remote answer, whatever its status.
boost::asio::awaitable<Result<Response, Error>> connect_fallback(const StreamRun& run) {
  // Built from the full request as received, not from a trimmed local one.
  const RemoteTarget target = remote_target(run.config(), run.request, run.authorization);
  auto sent = co_await run.state->client.send(remote_request(target, run.request));
  if (!sent) co_return Error::upstream(fmt::format("Fallback to remote stream failed: {}", sent.error().text));
  // Recorded only once the remote request was sent; the failure above records nothing.
  run.record_rate_limits(sent->headers);
  co_return run.event_stream(std::move(*sent), run.requested_model, false);
}

// The local server said its context is too small: try remote, and relay a
// failed answer whole so the client sees why.
boost::asio::awaitable<Result<Response, Error>> overflow_fallback(const StreamRun& run) {
  const auto log = logger(LogTarget::Server);
  const RemoteTarget target = remote_target(run.config(), run.request, run.authorization);
  log->error("Fallback request: url={} model={} auth_source={}", target.url, run.logged_model,
             to_string(target.credentials.source));
  auto sent = co_await run.state->client.send(remote_request(target, run.request));
  if (!sent) co_return Error::upstream(fmt::format("Fallback to remote failed: {}", sent.error().text));
  if (is_success(sent->status)) {
    log->error("Fallback to remote succeeded: status={}", status_text(sent->status));
    run.record_rate_limits(sent->headers);
    co_return run.event_stream(std::move(*sent), run.requested_model, false);
  }
  // A failed fallback answer is read whole and relayed as JSON with its rate-limit headers, which
  // are not recorded in stats.
  std::string body = co_await read_or_empty(sent->body);
  log->error("Fallback to remote failed: status={} body={}", status_text(sent->status), log_safe(utf8_lossy(body)));
  Response res = json_response(sent->status, std::move(body));
  copy_limit_headers(sent->headers, res);
  co_return res;
}

// `local` is either the request as received or the trimmed fast-route request; `explicit_local`
// turns both fallbacks off.
boost::asio::awaitable<Result<Response, Error>> local_stream(StreamRun& run, const ChatCompletionRequest& local,
                                                             bool explicit_local) {
  const auto log = logger(LogTarget::Server);
  const auto started = Clock::now();
  // A plain JSON POST to the local endpoint, with no credentials or user agent.
  auto sent = co_await run.state->client.send(ClientRequest::post_json(run.config().llm.endpoint, to_json(local)));
  if (!sent) {
    const ClientError& e = sent.error();
    // Cancellation means the client left: no log line and no fallback.
    if (e.is_cancelled()) co_return Error::upstream(fmt::format("Local LLM unavailable: {}", e.text));
    // One template serves both failure lines; its last argument says whether a fallback follows.
    constexpr std::string_view kLine = "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — {}";
    if (explicit_local) {
      log->error(fmt::runtime(kLine), run.logged_model, seconds_since(started), e.is_connect(), e.is_timeout(),
                 log_safe(error_chain(e)), "explicit local request, not falling back");
      co_return Error::upstream(fmt::format("Local LLM unavailable: {}", e.text));
    }
    log->error(fmt::runtime(kLine), run.logged_model, seconds_since(started), e.is_connect(), e.is_timeout(),
               log_safe(error_chain(e)), "falling back to remote");
    co_return co_await connect_fallback(run);
  }

  if (sent->status == 400) {
    std::string body = co_await read_or_empty(sent->body);
    const std::string text = utf8_lossy(body);
    log->error("Local LLM 400 (model={}): {}", run.logged_model, log_safe(text));
    // Case-sensitive substring test on the lossy text: "request exceeds the context size" matches,
    // while a body that says only "Context" does not.
    const bool overflow = text.find("exceed") != std::string::npos || text.find("context") != std::string::npos;
    // Any other 400 goes back whole as JSON with no fallback.
    if (!overflow) co_return json_response(400, std::move(body));
    if (explicit_local) {
      log->error("Context overflow on explicit local request (model={}) — not falling back", run.logged_model);
      co_return json_response(400, std::move(body));
    }
    log->error("Context overflow — falling back to remote for model={}", run.logged_model);
    co_return co_await overflow_fallback(run);
  }
  // Logged only; the answer is still relayed as an event stream counted under `llm.model`.
  if (!is_success(sent->status)) {
    log->error("Stream upstream returned non-2xx: {} (model={} local=true)", status_text(sent->status),
               run.logged_model);
  }
  co_return run.event_stream(std::move(*sent), run.config().llm.model, true);
}

boost::asio::awaitable<Result<Response, Error>> remote_stream(StreamRun& run) {
  const auto log = logger(LogTarget::Server);
  const auto started = Clock::now();
  const RemoteTarget target = remote_target(run.config(), run.request, run.authorization);
  // Computed before sending and used only in the connect-failure log line.
  const std::uint64_t body_bytes = body_size_estimate(run.request);
  auto sent = co_await run.state->client.send(remote_request(target, run.request));
  if (!sent) {
    const ClientError& e = sent.error();
    if (e.is_cancelled()) co_return Error::upstream(fmt::format("Failed to call upstream: {}", e.text));
    log->error(
        "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} decode={}): {} "
        "| debug: {}",
        run.logged_model, seconds_since(started), body_bytes, e.is_connect(), e.is_timeout(), e.is_body(),
        e.is_decode(), log_safe(error_chain(e)), log_safe(e.debug()));
    // Diagnostic only: the client gets its answer without waiting for it.
    probe_upstream(co_await boost::asio::this_coro::executor, probe_address(target.selection.url));
    co_return Error::upstream(fmt::format("Failed to call upstream: {}", e.text));
  }
  // Recorded for every status, failures included.
  run.record_rate_limits(sent->headers);
  if (!is_success(sent->status)) {
    log->error("Stream upstream returned non-2xx: {} (model={} local=false)", status_text(sent->status),
               run.logged_model);
  }
  co_return run.event_stream(std::move(*sent), run.requested_model, false);
}

}  // namespace

boost::asio::awaitable<Result<Response, Error>> stream_chat_completions(std::shared_ptr<AppState> state,
                                                                        ChatCompletionRequest request,
                                                                        std::optional<std::string> authorization) {
  // The derived fields stay empty here and are filled below, because they read `request` and
  // `authorization` only after those have been moved into `run`.
  StreamRun run{.state = std::move(state),
                .request = std::move(request),
                .authorization = std::move(authorization),
                .requested_model = {},
                .logged_model = {},
                .profile = {}};
  run.requested_model = modified_model_name(run.request.model);
  run.logged_model = log_safe(run.requested_model);
  run.profile = profile_name(run.config().api_key_profiles, bearer_token(run.authorization));

  // The decision says the route and, for fast routing, carries the classification and the trimmed
  // local request.
  RouteDecision decision = decide_route(run.request, run.config(), RouteFlags{.stream = true, .bypass = false});
  const auto log = logger(LogTarget::Server);
  if (decision.route == Route::FastLocal) {
    // Fast-local decisions carry the classification that is logged here.
    const IntentClassification& c = *decision.classification;
    log->info("Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}", intent_name(c.intent), c.confidence,
              decision.messages_kept, decision.messages_total);
  } else if (decision.over_budget) {
    const IntentClassification& c = *decision.classification;
    log->info("Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling back to remote",
              intent_name(c.intent), c.confidence, decision.messages_total);
  }

  // Remote and Bypass both count as remote streams.
  const bool local = decision.route == Route::ExplicitLocal || decision.route == Route::FastLocal;
  // Counted once, before any back end is contacted; no fallback counts again.
  run.state->stats->write([&](Stats& stats) {
    if (local)
      stats.record_llm_stream(run.config().llm.model, as_profile(run.profile));
    else
      stats.record_stream(run.requested_model, as_profile(run.profile));
  });

  switch (decision.route) {
    case Route::ExplicitLocal:
      co_return co_await local_stream(run, run.request, true);
    case Route::FastLocal:
      // The trimmed request goes to the local LLM, while any fallback sends the full
      // `run.request`.
      co_return co_await local_stream(run, *decision.local_request, false);
    case Route::Remote:
    // Both cases end in `remote_stream` below.
    case Route::Bypass:
      break;
  }
  co_return co_await remote_stream(run);
}

}  // namespace korvald

/*
 * Watches a relayed event stream for token usage while passing its bytes on unchanged.
 * `SseTapStream::next` pulls each chunk from the back end, adds its size to the running byte count
 * and feeds it to `SseUsageScanner`, which rejoins lines split across chunks and hands each
 * complete line to `line_usage` for JSON parsing. Every usage found is written to the shared stats
 * under the tap's model, profile and local flag. The first end or failure of the inner body is
 * logged once and kept in `outcome_`, and `cancel()` suppresses that logging and the mid-stream
 * error count.
 */
#include "server/relay/sse_tap.hpp"

#include <array>
#include <utility>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "log.hpp"

namespace korvald {

namespace {

constexpr std::string_view kDataField = "data:";

// A missing key, a negative integer, a string or any non-integral number gives nullopt, so only
// whole counts that fit 64 bits unsigned are reported.
std::optional<std::uint64_t> token_count(const boost::json::object& usage, std::string_view key) {
  const boost::json::value* v = usage.if_contains(key);
  if (v == nullptr) return std::nullopt;
  // Integers written without fraction or exponent parse as int64 or uint64;
  // anything else (12.0, 1e3, a value beyond 64 bits) parses as double.
  if (const auto* u = v->if_uint64()) return *u;
  // A negative value such as -5 parses as int64 and is refused here.
  if (const auto* i = v->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

}  // namespace

std::optional<StreamUsage> line_usage(std::string_view line) {
  if (!line.starts_with(kDataField)) return std::nullopt;
  std::string_view payload = line.substr(kDataField.size());
  // Only one space is dropped, so both "data: {...}" and "data:{...}" yield the same payload.
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  if (payload == "[DONE]") return std::nullopt;

  // Most event payloads are small; parse them without touching the heap.
  std::array<unsigned char, 4096> scratch;
  // Once the scratch buffer is used up the resource falls back to the heap; `doc` is declared
  // after `memory`, so it is destroyed first.
  boost::json::monotonic_resource memory(scratch.data(), scratch.size());
  boost::json::error_code ec;
  const boost::json::value doc = boost::json::parse(payload, ec, &memory);
  // Any malformed payload, including a truncated one, counts as no usage rather than an error.
  if (ec) return std::nullopt;

  const auto* object = doc.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* usage_value = object->if_contains("usage");
  if (usage_value == nullptr || !usage_value->is_object()) return std::nullopt;
  const auto& usage = usage_value->get_object();
  const auto prompt = token_count(usage, "prompt_tokens");
  const auto completion = token_count(usage, "completion_tokens");
  // Both counts are required, and only a 0/0 report is discarded: prompt 12 with completion 0
  // still counts.
  if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return std::nullopt;
  return StreamUsage{*prompt, *completion};
}

// Example: "data: {\"u" then "sage\":...}\n" in two feeds; the first is held in pending_, and the
// second completes and scans it.
std::vector<StreamUsage> SseUsageScanner::feed(std::string_view bytes) {
  std::vector<StreamUsage> found;
  const auto scan = [&found](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto usage = line_usage(line)) found.push_back(*usage);
  };

  std::size_t pos = 0;
  if (skipping_) {
    // The rest of a dropped line is no line of its own: whatever it looks
    // like, it must not count.
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return found;
    skipping_ = false;
    pos = lf + 1;
  } else if (!pending_.empty()) {
    const std::size_t lf = bytes.find('\n');
    // No LF in this piece either: all of it joins the pending line, and the size check below may
    // drop it.
    if (lf == std::string_view::npos) {
      pending_.append(bytes);
      pos = bytes.size();
    } else {
      pending_.append(bytes.substr(0, lf));
      scan(pending_);
      pending_.clear();
      pos = lf + 1;
    }
  }
  // Complete lines inside this piece are read in place, never copied.
  while (pos < bytes.size()) {
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) break;
    scan(bytes.substr(pos, lf - pos));
    pos = lf + 1;
  }
  // Bytes after the last LF wait for the next feed.
  if (pos < bytes.size()) pending_.append(bytes.substr(pos));
  // Checked after appending, so a 70000-byte line with no LF is cleared here and the scanner skips
  // until the next LF.
  if (pending_.size() > kMaxPendingLine) {
    pending_.clear();
    // Also releases the capacity, so the buffer does not stay at its largest size.
    pending_.shrink_to_fit();
    skipping_ = true;
  }
  return found;
}

// The clock starts at construction, so logged elapsed time includes any wait before the first
// pull.
SseTapStream::SseTapStream(ResponseBody body, std::shared_ptr<Locked<Stats>> stats, std::string model, bool is_local,
                           std::optional<std::string> profile)
    : body_(std::move(body)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      is_local_(is_local),
      profile_(std::move(profile)),
      started_(std::chrono::steady_clock::now()) {}

double SseTapStream::elapsed_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void SseTapStream::count(const StreamUsage& usage) {
  const Stats::Profile profile = profile_ ? Stats::Profile(*profile_) : std::nullopt;
  // Each usage report is a separate locked write to the shared stats.
  stats_->write([&](Stats& stats) {
    stats.record_stream_usage(model_, profile, is_local_, usage.prompt_tokens, usage.completion_tokens);
  });
}

boost::asio::awaitable<ChunkSource::Pull> SseTapStream::next() {
  // After the inner body has ended or failed it is not pulled again; the stored outcome is
  // returned instead.
  if (outcome_) {
    if (*outcome_) co_return BodyFailure{**outcome_};
    co_return std::optional<std::string>();
  }

  ResponseBody::Chunk pulled = co_await body_.next();
  if (!pulled) {
    const ClientError& e = pulled.error();
    outcome_.emplace(e.text);
    // A cancelled tap still stores and returns the failure but neither logs it nor counts it as a
    // mid-stream error.
    if (!cancelled_) {
      logger(LogTarget::Server)
          ->error("Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
                  log_safe(model_), elapsed_seconds(), bytes_relayed_, e.is_connect(), e.is_timeout(),
                  log_safe(error_chain(e)));
      stats_->write([](Stats& stats) { stats.record_stream_mid_error(); });
    }
    co_return BodyFailure{e.text};
  }
  if (!*pulled) {
    outcome_.emplace(std::nullopt);
    if (!cancelled_) {
      logger(LogTarget::Server)
          ->info("Stream complete (model={} elapsed={:.1f}s bytes={})", log_safe(model_), elapsed_seconds(),
                 bytes_relayed_);
    }
    co_return std::optional<std::string>();
  }

  std::optional<std::string>& chunk = *pulled;
  bytes_relayed_ += chunk->size();
  // Usage is counted when a chunk is pulled, before it is handed on to be written to the client.
  for (const StreamUsage& usage : scanner_.feed(*chunk)) count(usage);
  co_return std::move(chunk);
}

void SseTapStream::cancel() {
  // The flag is set before the body is cancelled, so a pull that then fails is not reported.
  cancelled_ = true;
  body_.cancel();
}

}  // namespace korvald

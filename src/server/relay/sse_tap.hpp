#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/message.hpp"
#include "server/outbound/client.hpp"
#include "server/stats/stats.hpp"

namespace korvald {

// Token counts one event-stream line reported.
struct StreamUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  bool operator==(const StreamUsage&) const = default;
};

// Finds token usage in an event stream fed in arbitrary pieces, without
// changing or holding on to the bytes beyond an unfinished last line.
//
// Lines end at LF; one CR right before the LF is dropped. A line counts when
// it starts with "data:" (one following space ignored), its payload is one
// JSON text (not "[DONE]") whose "usage" has "prompt_tokens" and
// "completion_tokens" as non-negative integers, and at least one is above 0.
class SseUsageScanner {
 public:
  // An unfinished line longer than this is dropped after a feed, with the
  // rest of it up to its LF, so a peer that never sends LF cannot grow the
  // buffer without bound.
  static constexpr std::size_t kMaxPendingLine = 64 * 1024;

  // The usage of every line this piece completes, in stream order.
  std::vector<StreamUsage> feed(std::string_view bytes);

  // Bytes held of the unfinished last line.
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
  bool skipping_ = false;
};

// The usage one complete line (without its line end) reports, if any.
std::optional<StreamUsage> line_usage(std::string_view line);

// Relays a back end's event stream unchanged while counting what it reports:
// token usage as it passes, a stream that breaks off mid-way, and a log line
// at the end or at the break.
class SseTapStream final : public ChunkSource {
 public:
  SseTapStream(ResponseBody body, std::shared_ptr<Locked<Stats>> stats, std::string model, bool is_local,
               std::optional<std::string> profile);

  boost::asio::awaitable<Pull> next() override;
  void cancel() override;

 private:
  void count(const StreamUsage& usage);
  double elapsed_seconds() const;

  ResponseBody body_;
  std::shared_ptr<Locked<Stats>> stats_;
  std::string model_;
  bool is_local_;
  std::optional<std::string> profile_;
  std::chrono::steady_clock::time_point started_;

  SseUsageScanner scanner_;
  std::uint64_t bytes_relayed_ = 0;
  bool cancelled_ = false;
  // Set once the inner body has ended (nullopt) or failed (the text), so
  // later pulls repeat the outcome without reporting it again.
  std::optional<std::optional<std::string>> outcome_;
};

}  // namespace korvald

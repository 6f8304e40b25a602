// The usage tap on a streamed answer: the client must get exactly the bytes
// the back end sent, however the stream is cut into pieces, and the usage
// counted must equal that of a plain line-by-line reading of the whole text.
//
// Input: one byte n, then n little-endian 16-bit split points (n % 8 of
// them), then the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/saturate.hpp"
#include "server/relay/sse_tap.hpp"

namespace {

namespace net = boost::asio;
using korvald::StreamUsage;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Written apart from the scanner on purpose: the whole text at once, one
// line at a time.
std::optional<std::uint64_t> count_of(const boost::json::object& usage, std::string_view key) {
  const auto* v = usage.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::vector<StreamUsage> reference_scan(std::string_view text) {
  std::vector<StreamUsage> found;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "data:") continue;
    line.remove_prefix(5);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line == "[DONE]") continue;
    boost::json::error_code ec;
    const boost::json::value doc = boost::json::parse(line, ec);
    if (ec || !doc.is_object()) continue;
    const auto* usage = doc.get_object().if_contains("usage");
    if (usage == nullptr || !usage->is_object()) continue;
    const auto prompt = count_of(usage->get_object(), "prompt_tokens");
    const auto completion = count_of(usage->get_object(), "completion_tokens");
    if (!prompt || !completion || (*prompt == 0 && *completion == 0)) continue;
    found.push_back({*prompt, *completion});
  }
  return found;
}

// A back end that sends the given pieces, then ends.
class Pieces final : public korvald::ResponseBody::Source {
 public:
  explicit Pieces(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  net::awaitable<korvald::ResponseBody::Chunk> next() override {
    if (pieces_.empty()) co_return std::optional<std::string>();
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return std::optional<std::string>(std::move(piece));
  }
  net::awaitable<korvald::Result<std::string, korvald::ClientError>> read_all() override {
    korvald::ClientError e;
    e.text = "not used";
    co_return e;
  }
  void cancel() override { pieces_.clear(); }

 private:
  std::deque<std::string> pieces_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t splits = data[0] % 8;
  if (size < 1 + 2 * splits) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + 2 * splits, size - 1 - 2 * splits);
  // Past this a held line is dropped, by design depending on where the
  // pieces fall; the unit tests cover that edge.
  if (text.size() > korvald::SseUsageScanner::kMaxPendingLine) return 0;

  std::vector<std::size_t> cuts{0, text.size()};
  for (std::size_t i = 0; i < splits; ++i) {
    const auto at = static_cast<std::size_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
    cuts.push_back(at % (text.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  std::deque<std::string> pieces;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) pieces.emplace_back(text.substr(cuts[i], cuts[i + 1] - cuts[i]));

  const std::vector<StreamUsage> expected = reference_scan(text);

  korvald::SseUsageScanner scanner;
  std::vector<StreamUsage> found;
  for (const std::string& piece : pieces) {
    for (const StreamUsage& u : scanner.feed(piece)) found.push_back(u);
  }
  if (found != expected) fail("scanner usage differs from the reference");

  // The tap as the relay runs it: bytes out must equal bytes in, and the
  // statistics must hold the sum of the reference usage.
  auto stats = std::make_shared<korvald::Locked<korvald::Stats>>();
  korvald::SseTapStream tap(korvald::ResponseBody(std::make_unique<Pieces>(pieces)), stats, "m", false, std::nullopt);
  std::string relayed;
  bool ended = false;
  net::io_context io;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        for (;;) {
          auto pulled = co_await tap.next();
          if (!pulled) co_return;
          if (!*pulled) {
            ended = true;
            co_return;
          }
          relayed += **pulled;
        }
      },
      net::detached);
  io.run();
  if (!ended) fail("the tap did not end cleanly");
  if (relayed != text) fail("relayed bytes differ from the bytes sent");

  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  for (const StreamUsage& u : expected) {
    prompt = korvald::saturating_add(prompt, u.prompt_tokens);
    completion = korvald::saturating_add(completion, u.completion_tokens);
  }
  const korvald::Stats counted = stats->snapshot();
  if (counted.remote_stream_input_tokens != prompt || counted.remote_stream_output_tokens != completion)
    fail("counted usage differs from the reference");
  return 0;
}

#include "server/stats/tokens.hpp"

#include <limits>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

namespace korvald {

namespace {

namespace json = boost::json;

// Walks the answer without building a tree: only the two members under the
// top-level "usage" object are looked at, so answers of any size parse
// without allocating per value.
class UsageHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  UsageTokens tokens;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    ++depth_;
    // The value of a top-level "usage" key opens the object we read.
    if (depth_ == 2 && pending_ == Slot::Usage) in_usage_ = true;
    pending_ = Slot::None;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    if (depth_ == 2) in_usage_ = false;
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    ++depth_;
    pending_ = Slot::None;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    append_key(part);
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    append_key(part);
    pending_ = slot_of_key();
    // A repeated "usage" replaces the earlier one, as in a parsed object.
    if (pending_ == Slot::Usage) tokens = {};
    key_.clear();
    key_too_long_ = false;
    return true;
  }

  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return value(0); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
    return value(v >= 0 ? static_cast<std::uint64_t>(v) : 0);
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) { return value(v); }
  // A fraction or an exponent (3.0, 1e3) is not a token count.
  bool on_double(double, json::string_view, json::error_code&) { return value(0); }
  bool on_bool(bool, json::error_code&) { return value(0); }
  bool on_null(json::error_code&) { return value(0); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Slot { None, Usage, Prompt, Completion };

  static constexpr std::size_t kLongestKey = 17;  // "completion_tokens"

  void append_key(json::string_view part) {
    if (key_too_long_ || depth_ > 2) return;
    if (key_.size() + part.size() > kLongestKey) {
      key_too_long_ = true;
      return;
    }
    key_.append(part.data(), part.size());
  }

  Slot slot_of_key() const {
    if (key_too_long_) return Slot::None;
    if (depth_ == 1 && key_ == "usage") return Slot::Usage;
    if (depth_ == 2 && in_usage_) {
      if (key_ == "prompt_tokens") return Slot::Prompt;
      if (key_ == "completion_tokens") return Slot::Completion;
    }
    return Slot::None;
  }

  // A scalar value; a "usage" that is not an object leaves nothing to read.
  bool value(std::uint64_t v) {
    if (pending_ == Slot::Prompt) tokens.prompt_tokens = v;
    if (pending_ == Slot::Completion) tokens.completion_tokens = v;
    pending_ = Slot::None;
    return true;
  }

  std::size_t depth_ = 0;
  bool in_usage_ = false;
  Slot pending_ = Slot::None;
  std::string key_;
  bool key_too_long_ = false;
};

}  // namespace

std::optional<UsageTokens> extract_usage(std::string_view body) {
  json::parse_options options;
  // Nothing is built per level, so answers nest as deep as they like within
  // reason.
  options.max_depth = 4096;
  json::basic_parser<UsageHandler> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || used != body.size()) return std::nullopt;
  return parser.handler().tokens;
}

}  // namespace korvald

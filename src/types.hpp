#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace korvald {

class RawJson;
namespace detail {
// For the reader, whose text is valid JSON by construction.
RawJson raw_json(std::string text);
}  // namespace detail

// One JSON value kept as compact text. Numbers keep the client's own spelling
// (1.50, 1E2, 18446744073709551616), which a double could not give back.
class RawJson {
 public:
  RawJson() = default;  // null
  // Compact text of a value built in code.
  explicit RawJson(const boost::json::value& value);

  std::string_view text() const { return text_; }
  bool operator==(const RawJson&) const = default;

 private:
  friend RawJson detail::raw_json(std::string text);
  std::string text_ = "null";
};

// Members a record does not model, in the order first read, kept as JSON text
// and written back after the known ones so that settings we ignore still
// reach the back end.
class Extra {
 public:
  using Member = std::pair<std::string, RawJson>;

  // A key set again keeps its first place and takes the new value.
  void set(std::string_view key, RawJson value);
  const RawJson* find(std::string_view key) const;

  std::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::vector<Member>::const_iterator end() const { return members_.end(); }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  // Same members in the same order; the index follows from them.
  bool operator==(const Extra& other) const { return members_ == other.members_; }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::vector<Member> members_;
  // Key -> position, built once a scan would cost more than a hash: a record
  // with thousands of unknown keys must not read in quadratic time.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

enum class MessageRole { System, User, Assistant, Tool };
std::string_view to_string(MessageRole role);

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  Extra extra;
  bool operator==(const ImageUrl&) const = default;
};

struct TextPart {
  std::string text;
  Extra extra;
  bool operator==(const TextPart&) const = default;
};

struct ImagePart {
  ImageUrl image_url;
  Extra extra;
  bool operator==(const ImagePart&) const = default;
};

// A part whose "type" we do not model; kept whole, contributes no text.
struct OpaquePart {
  Extra raw;
  bool operator==(const OpaquePart&) const = default;
};

using ContentPart = std::variant<TextPart, ImagePart, OpaquePart>;

// JSON null, a string, or an array of parts; written back in the shape read.
struct MessageContent {
  std::variant<std::nullptr_t, std::string, std::vector<ContentPart>> value;

  // Text parts joined with "\n"; images, opaque parts and null give nothing.
  std::string text_content() const;
  // Case-sensitive byte substring test on text_content().
  bool contains(std::string_view pattern) const;
  bool operator==(const MessageContent&) const = default;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;
  Extra extra;
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  Extra extra;
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  std::optional<MessageContent> content;  // absent stays absent on output
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  Extra extra;

  // Text of the content; empty when content is absent or null.
  std::string text_content() const;
  bool operator==(const ChatMessage&) const = default;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  std::optional<RawJson> parameters;  // present null stays null
  Extra extra;
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  Extra extra;
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  Extra extra;
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  Extra extra;
  bool operator==(const ToolChoiceObject&) const = default;
};

using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct StreamOptions {
  bool include_usage = false;
  Extra extra;
  bool operator==(const StreamOptions&) const = default;
};

// "stop" as a single string or a list; written back in the shape read.
using Stop = std::variant<std::string, std::vector<std::string>>;

// Longest model name accepted, in bytes.
inline constexpr std::size_t kMaxModelNameBytes = 256;

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<Stop> stop;
  Extra extra;
  bool operator==(const ChatCompletionRequest&) const = default;
};

// Why a body could not be read: not JSON at all (400), or JSON of the wrong
// shape (422, with the path of the offending element, e.g. messages[1].role).
struct ChatParseError {
  enum class Kind { Syntax, Shape };
  Kind kind = Kind::Shape;
  std::string path;     // empty at the top level
  std::string message;  // reader's message, ending with the position
  // "messages[1].role: unknown variant ..." (path and ": " only when non-empty)
  std::string describe() const;
};

[[noreturn]] void throw_exception_from_error(const ChatParseError& e, const boost::source_location& loc);

Result<ChatCompletionRequest, ChatParseError> parse_chat_request(std::string_view body);
// Compact JSON, members in declaration order, absent optionals omitted,
// extra members last.
std::string to_json(const ChatCompletionRequest& request);

}  // namespace korvald

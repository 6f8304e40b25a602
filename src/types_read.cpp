// Reads a chat request straight from the parser's events into the records,
// without a generic tree for the members we model. Unknown members are kept
// as compact JSON text built on the side, numbers copied as written. Every key
// is seen as it arrives, so a known key given twice is refused instead of
// silently overwritten.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "types.hpp"
#include "types_format.hpp"

namespace korvald {

namespace {

namespace json = boost::json;

// Deep enough for any real tool schema; a bound keeps hostile input from
// exhausting the stack of the parser and of the value destructors.
constexpr std::size_t kMaxDepth = 128;

// What the next value is read into.
enum class Slot : std::uint8_t {
  // Slot of the top-level value, given out by next_target while the stack is empty;
  // container_begin accepts only an object for it.
  Request,
  Messages,
  Message,
  Role,
  Content,
  Part,
  PartTag,
  ImageUrl,
  // Tools, ToolCalls and Messages accept only arrays, and each array element is then read through
  // the matching singular slot.
  Tools,
  Tool,
  ToolFunction,
  ToolCalls,
  ToolCall,
  ToolCallFunction,
  ToolChoice,
  ToolChoiceFunction,
  StreamOptions,
  // Accepts either one string or an array whose elements are read as StopItem strings.
  Stop,
  StopItem,
  Str,
  // A string like Str, but string() refuses it when it is longer than kMaxModelNameBytes.
  Model,
  // The Opt slots leave their member absent on JSON null; see scalar().
  OptStr,
  OptF32,
  OptU32,
  OptBool,
  // A required boolean: unlike OptBool, a null here is a type mismatch.
  Bool,
  Any,      // std::optional<RawJson>; a present null stays null
  Extra,    // Extra, under pending_key_
  Discard,  // surplus element of a positional record
};

// The container being filled.
enum class Rec : std::uint8_t {
  // Top-level object; it has no array form, because container_begin refuses a sequence for
  // Slot::Request.
  Request,
  Message,
  ImageUrl,
  PartHead,  // content part whose tag is not known yet
  TextPart,
  ImagePart,
  OpaquePart,
  Tool,
  ToolFunction,
  ToolCall,
  ToolCallFunction,
  ToolChoiceObject,
  ToolChoiceFunction,
  StreamOptions,
  // The list kinds must stay after every record kind, because is_list tests membership by
  // comparing against Messages.
  Messages,
  Parts,
  Tools,
  ToolCalls,
  StopList,
};

// Holds only while the list kinds are the last enumerators of Rec.
bool is_list(Rec r) { return r >= Rec::Messages; }

// A known member of a record. Its position in the table is also its array-form position, its bit
// in Frame::seen and the index that member() maps to a field, so all three must stay in step.
struct FieldDef {
  std::string_view name;
  Slot slot;
  bool required;
};

// Order must match the indices in member()'s Request case: index 0 is model and index 9 is stop.
constexpr FieldDef kRequestFields[] = {
    {"model", Slot::Model, true},         {"messages", Slot::Messages, true},
    {"temperature", Slot::OptF32, false}, {"top_p", Slot::OptF32, false},
    {"max_tokens", Slot::OptU32, false}, {"stream", Slot::OptBool, false},
    {"stream_options", Slot::StreamOptions, false}, {"tools", Slot::Tools, false},
    {"tool_choice", Slot::ToolChoice, false}, {"stop", Slot::Stop, false},
};
// Order must match member()'s Message case. Only role is required, so a message may omit content.
constexpr FieldDef kMessageFields[] = {
    {"role", Slot::Role, true},          {"content", Slot::Content, false},
    {"name", Slot::OptStr, false},       {"tool_call_id", Slot::OptStr, false},
    {"tool_calls", Slot::ToolCalls, false},
};
constexpr FieldDef kImageUrlFields[] = {{"url", Slot::Str, true}, {"detail", Slot::OptStr, false}};
// The only known key of a part whose variant is not decided yet; any other key seen first starts
// recording (see key()).
constexpr FieldDef kPartHeadFields[] = {{"type", Slot::PartTag, true}};
// "type" comes first so that in the array form the first element is the tag.
constexpr FieldDef kTextPartFields[] = {{"type", Slot::PartTag, true}, {"text", Slot::Str, true}};
constexpr FieldDef kImagePartFields[] = {{"type", Slot::PartTag, true}, {"image_url", Slot::ImageUrl, true}};
constexpr FieldDef kToolFields[] = {{"type", Slot::Str, true}, {"function", Slot::ToolFunction, true}};
// Only name is required; in the array form one to three elements are accepted.
constexpr FieldDef kToolFunctionFields[] = {
    {"name", Slot::Str, true}, {"description", Slot::OptStr, false}, {"parameters", Slot::Any, false}};
constexpr FieldDef kToolCallFields[] = {
    {"id", Slot::Str, true}, {"type", Slot::Str, true}, {"function", Slot::ToolCallFunction, true}};
constexpr FieldDef kToolCallFunctionFields[] = {{"name", Slot::Str, true}, {"arguments", Slot::Str, true}};
constexpr FieldDef kToolChoiceObjectFields[] = {
    {"type", Slot::Str, true}, {"function", Slot::ToolChoiceFunction, true}};
constexpr FieldDef kToolChoiceFunctionFields[] = {{"name", Slot::Str, true}};
// include_usage is required, so an empty stream_options object fails with a missing-field error.
constexpr FieldDef kStreamOptionsFields[] = {{"include_usage", Slot::Bool, true}};

// Per-record table entry: the known members, plus the length rule for the array form.
struct RecDef {
  std::span<const FieldDef> fields;
  // Expectation text of a too-short or too-long positional form.
  std::string_view length;
  // Bounds on the element count of the array form; records without an array form keep 0.
  std::uint32_t min_elements;
  std::uint32_t max_elements;
};

// Function-local statics give each kind one shared definition; list kinds fall through to kList,
// which has no fields.
const RecDef& rec_def(Rec r) {
  static const RecDef kRequest{kRequestFields, {}, 0, 0};
  static const RecDef kMessage{kMessageFields, {}, 0, 0};
  static const RecDef kImageUrl{kImageUrlFields, "struct ImageUrl with 2 elements", 2, 2};
  static const RecDef kPartHead{kPartHeadFields, {}, 0, 0};
  static const RecDef kTextPart{kTextPartFields, "struct variant ContentPart::Text with 1 element", 2, 2};
  static const RecDef kImagePart{kImagePartFields, "struct variant ContentPart::ImageUrl with 1 element", 2, 2};
  // Shares PartHead's table, so "type" is its only known key and every other key lands in the
  // part's raw Extra.
  static const RecDef kOpaquePart{kPartHeadFields, {}, 0, 0};
  // Each length text counts the struct's own members, so for the tagged parts it leaves the tag
  // out.
  static const RecDef kTool{kToolFields, "struct Tool with 2 elements", 2, 2};
  // Description and parameters may be left off the end of the array form too.
  static const RecDef kToolFunction{kToolFunctionFields, "struct ToolFunction with 3 elements", 1, 3};
  static const RecDef kToolCall{kToolCallFields, "struct ToolCall with 3 elements", 3, 3};
  static const RecDef kToolCallFunction{kToolCallFunctionFields, "struct ToolCallFunction with 2 elements", 2, 2};
  static const RecDef kToolChoiceObject{kToolChoiceObjectFields, "struct ToolChoiceObject with 2 elements", 2, 2};
  static const RecDef kToolChoiceFunction{kToolChoiceFunctionFields, "struct ToolChoiceFunction with 1 element", 1,
                                          1};
  static const RecDef kStreamOptions{kStreamOptionsFields, "struct StreamOptions with 1 element", 1, 1};
  // Lists have no members and no length rule.
  static const RecDef kList{{}, {}, 0, 0};
  switch (r) {
    case Rec::Request:
      return kRequest;
    case Rec::Message:
      return kMessage;
    case Rec::ImageUrl:
      return kImageUrl;
    case Rec::PartHead:
      return kPartHead;
    case Rec::TextPart:
      return kTextPart;
    case Rec::ImagePart:
      return kImagePart;
    case Rec::OpaquePart:
      return kOpaquePart;
    case Rec::Tool:
      return kTool;
    case Rec::ToolFunction:
      return kToolFunction;
    case Rec::ToolCall:
      return kToolCall;
    case Rec::ToolCallFunction:
      return kToolCallFunction;
    case Rec::ToolChoiceObject:
      return kToolChoiceObject;
    case Rec::ToolChoiceFunction:
      return kToolChoiceFunction;
    case Rec::StreamOptions:
      return kStreamOptions;
    case Rec::Messages:
    case Rec::Parts:
    case Rec::Tools:
    case Rec::ToolCalls:
    case Rec::StopList:
      break;
  }
  return kList;
}

// The expectation named when a value of the wrong JSON type arrives.
std::string_view expectation(Slot s) {
  switch (s) {
    case Slot::Request:
      return "struct ChatCompletionRequest";
    case Slot::Message:
      return "struct ChatMessage";
    case Slot::Messages:
    case Slot::Tools:
    case Slot::ToolCalls:
      return "a sequence";
    case Slot::Role:
    case Slot::PartTag:
      return "variant identifier";
    case Slot::Part:
      return "internally tagged enum ContentPart";
    case Slot::ImageUrl:
      return "struct ImageUrl";
    case Slot::Tool:
      return "struct Tool";
    case Slot::ToolFunction:
      return "struct ToolFunction";
    case Slot::ToolCall:
      return "struct ToolCall";
    case Slot::ToolCallFunction:
      return "struct ToolCallFunction";
    case Slot::ToolChoiceFunction:
      return "struct ToolChoiceFunction";
    case Slot::StreamOptions:
      return "struct StreamOptions";
    case Slot::Stop:
      return "a string or a sequence";
    case Slot::StopItem:
    case Slot::Str:
    case Slot::Model:
    case Slot::OptStr:
      return "a string";
    case Slot::OptF32:
      return "f32";
    case Slot::OptU32:
      return "u32";
    case Slot::OptBool:
    case Slot::Bool:
      return "a boolean";
    case Slot::Content:
    case Slot::ToolChoice:
    case Slot::Any:
    case Slot::Extra:
    case Slot::Discard:
      break;
  }
  return "any value";
}

// One non-string JSON scalar as the parser reports it. Only the field that matches kind holds
// meaning.
struct Scalar {
  enum class Kind : std::uint8_t { Int, Uint, Double, Bool, Null };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
  // Numbers only. It is empty while an Event keeps the scalar, and replay() points it at the
  // event's own text.
  std::string_view number;  // source text of a number, valid for one event

  // The value's JSON text, a number as the client wrote it.
  std::string_view text() const {
    // Used when a scalar is copied into captured raw text, so numbers keep the client's spelling,
    // for example 1.50 stays 1.50.
    switch (kind) {
      case Kind::Int:
      case Kind::Uint:
      case Kind::Double:
        return number;
      case Kind::Bool:
        return b ? "true" : "false";
      case Kind::Null:
        break;
    }
    return "null";
  }
};

// `d` as an f32 when it rounds to a finite one. Up to halfway past the largest
// f32 a value still rounds down to it, so the largest f32 as written by
// append_float (3.4028235e+38, just above it) reads back.
std::optional<float> to_f32(double d) {
  const auto largest = static_cast<double>(std::numeric_limits<float>::max());
  const double halfway = largest + 0x1p103;  // half the f32 spacing at the top
  const double magnitude = std::fabs(d);
  if (!(magnitude < halfway)) {
    return std::nullopt;
  }
  // Values in the narrow band above the largest f32 lie outside float's range, so they are clamped
  // by hand instead of cast.
  if (magnitude > largest) {
    return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(d);
}

// `s` as the JSON text of a string.
RawJson quoted(std::string_view s) {
  std::string text;
  detail::append_json_string(text, s);
  return detail::raw_json(std::move(text));
}

// How a value is named in "invalid type" texts: string "abc", integer `5`...
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Numbers are named as written: the reader's double may differ in the last
// digits, and the client should recognise its own value.
std::string describe_scalar(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::Int:
    case Scalar::Kind::Uint:
      return "integer `" + std::string(v.number) + "`";
    case Scalar::Kind::Double:
      return "floating point `" + std::string(v.number) + "`";
    case Scalar::Kind::Bool:
      return v.b ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::Null:
      break;
  }
  return "null";
}

// One open record or list. While a list or array form is open, count tells which element is being
// read.
struct Frame {
  Rec rec;
  // The record arrived as a JSON array: its members are matched by position, and no keys are read.
  bool positional = false;
  // Set by key() in the object form, and by next_target from the element position in the array
  // form. Every field table is short enough for int8.
  std::int8_t field = -1;    // object form: known member of the current key, -1 for extra
  // Bit i is set once member i of the record's table has been read. It catches duplicates and lets
  // container_end find missing required members.
  std::uint32_t seen = 0;    // object form: known members read so far
  // path() reports count - 1 as the index of the current element.
  std::uint32_t count = 0;   // array forms: elements begun so far
  // The object being filled. Its type is fixed by rec, for example a ChatMessage for Rec::Message.
  void* target = nullptr;
};

// Where the next value goes. The type of ptr depends on slot: std::optional<Stop> for Stop, and
// the vector<std::string> itself for StopItem.
struct Target {
  Slot slot;
  void* ptr;
};

// One parser event, kept while a content part is read whose "type" is not its
// first key: the tag decides how the part's other members are read.
struct Event {
  enum class Kind : std::uint8_t { ObjectBegin, ObjectEnd, ArrayBegin, ArrayEnd, Key, String, Scalar };
  // Events are kept from the part's first non-"type" key until its closing brace; the part's own
  // braces are not kept.
  Kind kind;
  std::string text;  // key, string, or the source text of a number
  // Meaningful only for Kind::Scalar. Its number view is cleared when the event is stored.
  Scalar scalar;
};

// Compact text of a value the records do not model, built from the parser's
// events. A key repeated within one object keeps its first place and takes
// its last value, as the records' own unknown members do.
class RawText {
 public:
  bool empty() const { return levels_.empty(); }

  // element() comes first so that a nested container inside an array gets its separating comma.
  // start lets rebuild() rewrite the object, and first_member lets end() drop this level's
  // members.
  void begin(bool object) {
    element();
    levels_.push_back(Level{out_.size(), members_.size(), object, 0, false, nullptr});
    out_.push_back(object ? '{' : '[');
  }

  // Before the comma, the previous member's value ends at the current end of text. The new member
  // starts as its own latest occurrence.
  void key(std::string_view k) {
    Level& level = levels_.back();
    if (level.count++ > 0) {
      members_.back().value_end = out_.size();
      out_.push_back(',');
    }
    // The key span runs from the opening quote up to the colon. value_begin is taken after the
    // colon is written.
    const std::size_t begin = out_.size();
    detail::append_json_string(out_, k);
    out_.push_back(':');
    const std::size_t index = members_.size();
    members_.push_back(Member{begin, out_.size(), 0, index, false});
    // Example: for {"a":1,"b":2,"a":3} the third member is marked as a repeat, and the first
    // member's last points at it.
    if (const auto earlier = find_earlier(level, index)) {
      members_[*earlier].last = index;
      members_.back().repeat = true;
      level.repeated = true;
    }
  }

  void string(std::string_view s) {
    element();
    detail::append_json_string(out_, s);
  }

  // Numbers, true, false and null are copied as text, numbers as the client wrote them.
  void literal(std::string_view text) {
    element();
    out_ += text;
  }

  // Nested levels have already trimmed their own members, so the members from first_member onward
  // belong to this object alone.
  void end() {
    Level& level = levels_.back();
    // The last member's value ends here, because no further key will close it.
    if (level.object && level.count > 0) {
      members_.back().value_end = out_.size();
    }
    if (level.repeated) {
      rebuild(level);
    } else {
      // An object with no repeated key is already in final form and only needs its closing
      // bracket.
      out_.push_back(level.object ? '}' : ']');
    }
    // Forgets this level's members. The text stays, and an enclosing member's value_end is taken
    // later, so an inner rewrite does not disturb it.
    members_.resize(level.first_member);
    levels_.pop_back();
  }

  // The finished text; leaves the builder empty for the next value.
  std::string take() {
    // The string left behind by a move has an unspecified value, so it is cleared explicitly
    // before the next capture appends to it.
    std::string text = std::move(out_);
    out_.clear();
    levels_.clear();
    members_.clear();
    return text;
  }

 private:
  // Offsets into out_, valid while the member's object is still open.
  struct Member {
    std::size_t begin;        // opening quote of the key
    std::size_t value_begin;  // after the colon
    std::size_t value_end;
    // Set on the first occurrence only. Repeats keep their own index here, and rebuild() skips
    // them.
    std::size_t last;  // the member holding this key's latest value
    bool repeat;       // a later occurrence, written in the first one's place
  };
  struct Level {
    std::size_t start;
    std::size_t first_member;
    bool object;
    // Members of an object, or elements of an array, so far.
    std::size_t count = 0;
    // Some key occurred twice, so end() has to rebuild the object.
    bool repeated = false;
    // Escaped key -> first member, once the object outgrows a scan.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };
  // Up to this many earlier members are compared one by one. Past that, find_earlier builds a map
  // and keeps using it for the rest of the object.
  static constexpr std::size_t kScanLimit = 8;

  // The key in escaped form, with its quotes and without the colon. Equal keys escape alike, so
  // comparing the escaped forms is enough.
  std::string_view key_text(const Member& m) const {
    return std::string_view(out_).substr(m.begin, m.value_begin - 1 - m.begin);
  }

  // The first member of `level` before `index` with the same key.
  std::optional<std::size_t> find_earlier(Level& level, std::size_t index) {
    const std::string_view k = key_text(members_[index]);
    if (!level.index && index - level.first_member <= kScanLimit) {
      for (std::size_t i = level.first_member; i < index; ++i) {
        if (!members_[i].repeat && key_text(members_[i]) == k) {
          return i;
        }
      }
      return std::nullopt;
    }
    // On the switch to the map, the earlier first occurrences are loaded from members_.
    if (!level.index) {
      level.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = level.first_member; i < index; ++i) {
        if (!members_[i].repeat) {
          level.index->emplace(key_text(members_[i]), i);
        }
      }
    }
    // emplace keeps an existing entry, so a key already in the map keeps pointing at its first
    // occurrence.
    const auto [it, added] = level.index->emplace(k, index);
    if (added) {
      return std::nullopt;
    }
    return it->second;
  }

  // Writes the object again with one member per key.
  void rebuild(const Level& level) {
    std::string text = "{";
    for (std::size_t i = level.first_member; i < members_.size(); ++i) {
      const Member& m = members_[i];
      if (m.repeat) {
        continue;
      }
      // The text holds only "{" until the first member is written.
      if (text.size() > 1) {
        text.push_back(',');
      }
      const Member& latest = members_[m.last];
      text.append(out_, m.begin, m.value_begin - m.begin);
      text.append(out_, latest.value_begin, latest.value_end - latest.value_begin);
    }
    text.push_back('}');
    // Everything from this object's opening bracket on is replaced.
    out_.resize(level.start);
    out_ += text;
  }

  // Separates array elements; an object's key has done it already.
  void element() {
    if (levels_.empty() || levels_.back().object) {
      return;
    }
    if (levels_.back().count++ > 0) {
      out_.push_back(',');
    }
  }

  // Text of the capture in progress. Only one capture is active at a time.
  std::string out_;
  std::vector<Level> levels_;
  std::vector<Member> members_;
};

// Handler for boost::json::basic_parser. It builds the ChatCompletionRequest directly from the
// parser's callbacks, and a false return stops the parse.
class Reader {
 public:
  // basic_parser requires its handler to declare these limits; they match boost::json's own
  // containers.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  Reader() = default;

  // Set by fail_here or fail_record when the JSON is well formed but does not fit the records.
  bool failed() const { return failed_; }
  // A number beyond the range of a double: a fault of the JSON text itself.
  bool out_of_range() const { return out_of_range_; }
  // Bytes past the parser's stop point that belong to the offending token.
  std::size_t adjust() const { return adjust_; }
  // Non-const references let parse_chat_request move the texts out.
  std::string& error_path() { return error_path_; }
  std::string& error_message() { return error_message_; }
  ChatCompletionRequest& request() { return request_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  // While recording, only the nesting is tracked, so the part's own closing brace can be told
  // apart from the braces of nested objects.
  bool on_object_begin(json::error_code& ec) {
    adjust_ = 1;
    if (recording_) {
      ++record_depth_;
      events_.push_back({Event::Kind::ObjectBegin, {}, {}});
      return true;
    }
    return check(container_begin(true), ec);
  }

  // A depth of zero means the brace closes the recorded part itself: recording stops, the kept
  // events are read, and then the part's frame is closed like any other record.
  bool on_object_end(std::size_t, json::error_code& ec) {
    adjust_ = 1;
    if (recording_) {
      if (record_depth_ == 0) {
        recording_ = false;
        return check(replay() && container_end(), ec);
      }
      --record_depth_;
      events_.push_back({Event::Kind::ObjectEnd, {}, {}});
      return true;
    }
    return check(container_end(), ec);
  }

  bool on_array_begin(json::error_code& ec) {
    adjust_ = 1;
    if (recording_) {
      ++record_depth_;
      events_.push_back({Event::Kind::ArrayBegin, {}, {}});
      return true;
    }
    return check(container_begin(false), ec);
  }

  // Recording only starts inside an object part, so every array end seen while recording closes a
  // nested array.
  bool on_array_end(std::size_t, json::error_code& ec) {
    adjust_ = 1;
    if (recording_) {
      --record_depth_;
      events_.push_back({Event::Kind::ArrayEnd, {}, {}});
      return true;
    }
    return check(container_end(), ec);
  }

  // A key that the parser delivers in pieces is collected here; on_key appends the final piece.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_buf_.append(s.data(), s.size());
    return true;
  }

  // When the key was collected in pieces, k refers to key_buf_, which is cleared below. key() and
  // the event copy must therefore copy the key rather than keep the view.
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    adjust_ = 1;
    std::string_view k(s.data(), s.size());
    if (!key_buf_.empty()) {
      key_buf_.append(k);
      k = key_buf_;
    }
    bool ok = true;
    if (recording_) {
      events_.push_back({Event::Kind::Key, std::string(k), {}});
    } else {
      ok = key(k);
    }
    key_buf_.clear();
    return check(ok, ec);
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    str_buf_.append(s.data(), s.size());
    return true;
  }

  // owned points at the joined buffer, so a Str slot can take the string by move. The buffer is
  // cleared afterwards, whatever state the move left it in.
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    adjust_ = 1;
    std::string_view v(s.data(), s.size());
    std::string* owned = nullptr;
    if (!str_buf_.empty()) {
      str_buf_.append(v);
      owned = &str_buf_;
      v = str_buf_;
    }
    bool ok = true;
    if (recording_) {
      events_.push_back({Event::Kind::String, std::string(v), {}});
    } else {
      ok = string(v, owned);
    }
    str_buf_.clear();
    return check(ok, ec);
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    num_buf_.append(s.data(), s.size());
    return true;
  }

  // These number callbacks pass the value together with its source text, which on_number joins
  // with any earlier pieces.
  bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) {
    Scalar v;
    v.kind = Scalar::Kind::Int;
    v.i = i;
    return on_number(v, s, ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) {
    Scalar v;
    v.kind = Scalar::Kind::Uint;
    v.u = u;
    return on_number(v, s, ec);
  }
  // A finite double keeps its value here; to_f32 may still refuse it later for an f32 member.
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    if (!std::isfinite(d)) {
      // Infinity has no JSON text to pass on, and no member can hold it.
      out_of_range_ = true;
      // out_of_range_ lets parse_chat_request report a syntax error instead of a shape failure.
      ec = json::error::exception;
      return false;
    }
    Scalar v;
    v.kind = Scalar::Kind::Double;
    v.d = d;
    return on_number(v, s, ec);
  }
  bool on_bool(bool b, json::error_code& ec) {
    Scalar v;
    v.kind = Scalar::Kind::Bool;
    v.b = b;
    // The adjust values equal the literal lengths, true 4 and false 5, so the error position lands
    // on the literal's last byte.
    return on_scalar(v, b ? 4 : 5, ec);
  }
  bool on_null(json::error_code& ec) { return on_scalar(Scalar{}, 4, ec); }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Turns a refusal into error::exception, which makes write_some stop at the current byte.
  bool check(bool ok, json::error_code& ec) {
    if (!ok) {
      ec = json::error::exception;
    }
    return ok;
  }

  // The joined text lives in num_buf_ or in the parser's buffer, and both are valid only during
  // this call, so it is consumed before num_buf_ is cleared.
  bool on_number(Scalar& v, json::string_view last, json::error_code& ec) {
    std::string_view text(last.data(), last.size());
    if (!num_buf_.empty()) {
      num_buf_.append(text);
      text = num_buf_;
    }
    v.number = text;
    const bool ok = on_scalar(v, 0, ec);
    num_buf_.clear();
    return ok;
  }

  // Numbers pass 0 because the parser has already stopped past their last digit.
  bool on_scalar(const Scalar& v, std::size_t adjust, json::error_code& ec) {
    adjust_ = adjust;
    if (recording_) {
      // The kept event owns the number's text; the parser's view is gone by replay.
      events_.push_back({Event::Kind::Scalar, std::string(v.number), v});
      events_.back().scalar.number = {};
      return true;
    }
    return check(scalar(v), ec);
  }

  // ---- errors -------------------------------------------------------------

  // Path of the first `frames` frames, each naming its current member or
  // element: messages[1].content[0].type
  std::string path(std::size_t frames) const {
    std::string out;
    for (std::size_t i = 0; i < frames; ++i) {
      const Frame& f = stack_[i];
      if (is_list(f.rec) || f.positional) {
        out.push_back('[');
        // An empty list or array form that fails before its first element is reported as [0].
        out += std::to_string(f.count == 0 ? 0 : f.count - 1);
        out.push_back(']');
      } else {
        if (!out.empty()) {
          out.push_back('.');
        }
        if (f.field >= 0) {
          out += rec_def(f.rec).fields[static_cast<std::size_t>(f.field)].name;
        } else {
          out += pending_key_;
        }
      }
    }
    return out;
  }

  // The value being read now.
  bool fail_here(std::string message) {
    failed_ = true;
    error_path_ = path(stack_.size());
    error_message_ = std::move(message);
    return false;
  }
  // The record on top of the stack as a whole.
  bool fail_record(std::string message) {
    failed_ = true;
    error_path_ = path(stack_.size() - 1);
    error_message_ = std::move(message);
    return false;
  }

  // Content and ToolChoice accept several JSON shapes, so a value fitting none of them gets one
  // fixed message that does not name it.
  bool mismatch(Slot s, const std::string& unexpected) {
    if (s == Slot::Content) {
      return fail_here("data did not match any variant of untagged enum MessageContent");
    }
    if (s == Slot::ToolChoice) {
      return fail_here("data did not match any variant of untagged enum ToolChoice");
    }
    std::string message = "invalid type: ";
    message += unexpected;
    message += ", expected ";
    message += expectation(s);
    return fail_here(std::move(message));
  }

  static std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

  // ---- where the next value goes -----------------------------------------

  template <class T>
  static T& as(void* p) {
    return *static_cast<T*>(p);
  }

  // idx is a position in the rec's field table, and any other index, -1 included, selects the
  // record's extra members. A list frame has no members and gets nullptr.
  static void* member(const Frame& f, int idx) {
    switch (f.rec) {
      case Rec::Request: {
        auto& r = as<ChatCompletionRequest>(f.target);
        switch (idx) {
          case 0:
            return &r.model;
          case 1:
            return &r.messages;
          case 2:
            return &r.temperature;
          case 3:
            return &r.top_p;
          case 4:
            return &r.max_tokens;
          case 5:
            return &r.stream;
          case 6:
            return &r.stream_options;
          case 7:
            return &r.tools;
          case 8:
            return &r.tool_choice;
          case 9:
            return &r.stop;
          default:
            return &r.extra;
        }
      }
      case Rec::Message: {
        auto& m = as<ChatMessage>(f.target);
        switch (idx) {
          case 0:
            return &m.role;
          case 1:
            return &m.content;
          case 2:
            return &m.name;
          case 3:
            return &m.tool_call_id;
          case 4:
            return &m.tool_calls;
          default:
            return &m.extra;
        }
      }
      case Rec::ImageUrl: {
        auto& u = as<ImageUrl>(f.target);
        return idx == 0 ? static_cast<void*>(&u.url) : idx == 1 ? static_cast<void*>(&u.detail) : &u.extra;
      }
      // PartHead has only "type"; its value goes to the ContentPart itself, so PartTag handling
      // can change the variant.
      case Rec::PartHead:
        return f.target;
      case Rec::TextPart: {
        // Index 0 is the tag and maps to the whole part, so a tag read in the array form reaches
        // string()'s PartTag case.
        auto& p = std::get<TextPart>(as<ContentPart>(f.target));
        return idx == 0 ? f.target : idx == 1 ? static_cast<void*>(&p.text) : &p.extra;
      }
      case Rec::ImagePart: {
        auto& p = std::get<ImagePart>(as<ContentPart>(f.target));
        return idx == 0 ? f.target : idx == 1 ? static_cast<void*>(&p.image_url) : &p.extra;
      }
      case Rec::OpaquePart:
        return idx == 0 ? f.target : &std::get<OpaquePart>(as<ContentPart>(f.target)).raw;
      case Rec::Tool: {
        auto& t = as<Tool>(f.target);
        return idx == 0 ? static_cast<void*>(&t.type) : idx == 1 ? static_cast<void*>(&t.function) : &t.extra;
      }
      case Rec::ToolFunction: {
        auto& t = as<ToolFunction>(f.target);
        switch (idx) {
          case 0:
            return &t.name;
          case 1:
            return &t.description;
          case 2:
            return &t.parameters;
          default:
            return &t.extra;
        }
      }
      case Rec::ToolCall: {
        auto& t = as<ToolCall>(f.target);
        switch (idx) {
          case 0:
            return &t.id;
          case 1:
            return &t.type;
          case 2:
            return &t.function;
          default:
            return &t.extra;
        }
      }
      case Rec::ToolCallFunction: {
        auto& t = as<ToolCallFunction>(f.target);
        return idx == 0 ? static_cast<void*>(&t.name) : idx == 1 ? static_cast<void*>(&t.arguments) : &t.extra;
      }
      case Rec::ToolChoiceObject: {
        auto& t = as<ToolChoiceObject>(f.target);
        return idx == 0 ? static_cast<void*>(&t.type) : idx == 1 ? static_cast<void*>(&t.function) : &t.extra;
      }
      case Rec::ToolChoiceFunction: {
        auto& t = as<ToolChoiceFunction>(f.target);
        return idx == 0 ? static_cast<void*>(&t.name) : &t.extra;
      }
      case Rec::StreamOptions: {
        auto& t = as<StreamOptions>(f.target);
        return idx == 0 ? static_cast<void*>(&t.include_usage) : &t.extra;
      }
      case Rec::Messages:
      case Rec::Parts:
      case Rec::Tools:
      case Rec::ToolCalls:
      case Rec::StopList:
        break;
    }
    return nullptr;
  }

  // Called once per value that begins outside a capture.
  Target next_target() {
    if (stack_.empty()) {
      return {Slot::Request, &request_};
    }
    Frame& f = stack_.back();
    if (is_list(f.rec)) {
      ++f.count;
      switch (f.rec) {
        case Rec::Messages:
          return {Slot::Message, &as<std::vector<ChatMessage>>(f.target).emplace_back()};
        case Rec::Parts:
          return {Slot::Part, &as<std::vector<ContentPart>>(f.target).emplace_back()};
        case Rec::Tools:
          return {Slot::Tool, &as<std::vector<Tool>>(f.target).emplace_back()};
        case Rec::ToolCalls:
          return {Slot::ToolCall, &as<std::vector<ToolCall>>(f.target).emplace_back()};
        // Stop lists hand out the vector itself, and string() appends to it.
        default:
          return {Slot::StopItem, f.target};
      }
    }
    const auto fields = rec_def(f.rec).fields;
    // In the array form, the element position picks the member. Example: ImageUrl ["u","low","x"]
    // discards the third element, and container_end then reports invalid length 3.
    if (f.positional) {
      const std::uint32_t idx = f.count++;
      if (idx >= fields.size()) {
        return {Slot::Discard, nullptr};
      }
      f.field = static_cast<std::int8_t>(idx);
    }
    // An unknown key left field at -1, so its value goes to the record's extra members.
    if (f.field < 0) {
      return {Slot::Extra, member(f, -1)};
    }
    return {fields[static_cast<std::size_t>(f.field)].slot, member(f, f.field)};
  }

  void push(Rec rec, bool positional, void* target) { stack_.push_back(Frame{rec, positional, -1, 0, 0, target}); }

  // ---- events --------------------------------------------------------------

  bool container_begin(bool object) {
    if (capture_depth_ > 0) {
      ++capture_depth_;
      raw_.begin(object);
      return true;
    }
    const Target t = next_target();
    switch (t.slot) {
      // Discard is captured like the others so its nested values are consumed, but deliver() drops
      // the result.
      case Slot::Any:
      case Slot::Extra:
      case Slot::Discard:
        capture_depth_ = 1;
        capture_target_ = t;
        raw_.begin(object);
        return true;
      case Slot::Request:
        if (!object) {
          break;
        }
        push(Rec::Request, false, t.ptr);
        return true;
      case Slot::Message:
        if (!object) {
          break;
        }
        push(Rec::Message, false, t.ptr);
        return true;
      // A part in array form starts positional, and its first element is taken as the tag.
      case Slot::Part:
        push(Rec::PartHead, !object, t.ptr);
        return true;
      case Slot::ImageUrl:
        push(Rec::ImageUrl, !object, t.ptr);
        return true;
      case Slot::Tool:
        push(Rec::Tool, !object, t.ptr);
        return true;
      case Slot::ToolFunction:
        push(Rec::ToolFunction, !object, t.ptr);
        return true;
      case Slot::ToolCall:
        push(Rec::ToolCall, !object, t.ptr);
        return true;
      case Slot::ToolCallFunction:
        push(Rec::ToolCallFunction, !object, t.ptr);
        return true;
      case Slot::ToolChoiceFunction:
        push(Rec::ToolChoiceFunction, !object, t.ptr);
        return true;
      case Slot::StreamOptions:
        push(Rec::StreamOptions, !object, &as<std::optional<StreamOptions>>(t.ptr).emplace());
        return true;
      // Any container for tool_choice is read as the object form; a string choice goes through
      // string() instead.
      case Slot::ToolChoice: {
        auto& choice = as<std::optional<ToolChoice>>(t.ptr).emplace(ToolChoiceObject{});
        push(Rec::ToolChoiceObject, !object, &std::get<ToolChoiceObject>(choice));
        return true;
      }
      case Slot::Messages:
        if (object) {
          break;
        }
        push(Rec::Messages, false, t.ptr);
        return true;
      case Slot::Tools:
        if (object) {
          break;
        }
        push(Rec::Tools, false, &as<std::optional<std::vector<Tool>>>(t.ptr).emplace());
        return true;
      case Slot::ToolCalls:
        if (object) {
          break;
        }
        push(Rec::ToolCalls, false, &as<std::optional<std::vector<ToolCall>>>(t.ptr).emplace());
        return true;
      // An array of content is read as parts; a string or null is handled in string() or scalar().
      case Slot::Content: {
        if (object) {
          break;
        }
        auto& content = as<std::optional<MessageContent>>(t.ptr).emplace();
        push(Rec::Parts, false, &content.value.emplace<std::vector<ContentPart>>());
        return true;
      }
      case Slot::Stop: {
        if (object) {
          break;
        }
        auto& stop = as<std::optional<Stop>>(t.ptr).emplace();
        push(Rec::StopList, false, &stop.emplace<std::vector<std::string>>());
        return true;
      }
      default:
        break;
    }
    return mismatch(t.slot, object ? "map" : "sequence");
  }

  bool container_end() {
    // When the outermost captured container closes, the finished text goes to the slot that began
    // the capture.
    if (capture_depth_ > 0) {
      raw_.end();
      if (--capture_depth_ == 0) {
        deliver(capture_target_, raw_.take());
      }
      return true;
    }
    const Frame& f = stack_.back();
    if (!is_list(f.rec)) {
      const RecDef& def = rec_def(f.rec);
      // Still PartHead at its end means no tag was read: an empty object, an empty array, or an
      // object holding only "type" keys with no value.
      if (f.rec == Rec::PartHead) {
        return fail_record(missing("type"));
      }
      if (f.positional) {
        // The tag of a content part is its first element, not a member.
        const bool tagged = f.rec == Rec::TextPart || f.rec == Rec::ImagePart;
        // Example: ["text"] has count 1, so length 0 against a range of 1 to 1, which gives
        // "invalid length 0, expected struct variant ContentPart::Text with 1 element".
        const std::uint32_t length = tagged ? f.count - 1 : f.count;
        const std::uint32_t lo = tagged ? def.min_elements - 1 : def.min_elements;
        const std::uint32_t hi = tagged ? def.max_elements - 1 : def.max_elements;
        if (length < lo || length > hi) {
          return fail_record("invalid length " + std::to_string(length) + ", expected " + std::string(def.length));
        }
      } else {
        // Required members are checked only in the object form; in the array form the length rule
        // covers them.
        for (std::size_t i = 0; i < def.fields.size(); ++i) {
          if (def.fields[i].required && (f.seen & (1U << i)) == 0) {
            return fail_record(missing(def.fields[i].name));
          }
        }
      }
    }
    stack_.pop_back();
    return true;
  }

  // Inside a capture, keys go to the raw builder and leave pending_key_ alone.
  bool key(std::string_view k) {
    if (capture_depth_ > 0) {
      raw_.key(k);
      return true;
    }
    Frame& f = stack_.back();
    // The part's variant, and with it the meaning of every other member, is not known until the
    // tag. So all events up to the part's end are kept, starting with this key.
    if (f.rec == Rec::PartHead && k != "type") {
      // The tag comes later: keep the events until the part ends.
      recording_ = true;
      record_depth_ = 0;
      events_.clear();
      events_.push_back({Event::Kind::Key, std::string(k), {}});
      return true;
    }
    const auto fields = rec_def(f.rec).fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == k) {
        f.field = static_cast<std::int8_t>(i);
        const std::uint32_t bit = 1U << i;
        // The bit stays set when adopt_tag changes the rec, so a second "type" in a part is also
        // refused.
        if ((f.seen & bit) != 0) {
          // The message names the member; at the top level a path would only
          // repeat it, below it the path places the record.
          std::string message = "duplicate field `" + std::string(k) + "`";
          // Example: a top-level duplicate reports an empty path, while a duplicate role in the
          // first message reports messages[0].role.
          return stack_.size() == 1 ? fail_record(std::move(message)) : fail_here(std::move(message));
        }
        f.seen |= bit;
        return true;
      }
    }
    // pending_key_ is copied, so it outlives the key buffer and still holds the name when a
    // captured value ends.
    f.field = -1;
    pending_key_.assign(k);
    return true;
  }

  // Values aimed at Discard are dropped here without a trace.
  void deliver(const Target& t, std::string text) {
    if (t.slot == Slot::Any) {
      as<std::optional<RawJson>>(t.ptr) = detail::raw_json(std::move(text));
    } else if (t.slot == Slot::Extra) {
      // A repeated unknown key keeps its last value.
      as<Extra>(t.ptr).set(pending_key_, detail::raw_json(std::move(text)));
    }
  }

  // Decides the variant of the part on top of the stack.
  bool adopt_tag(std::string_view tag) {
    Frame& f = stack_.back();
    auto& part = as<ContentPart>(f.target);
    if (tag == "text") {
      part = TextPart{};
      f.rec = Rec::TextPart;
    } else if (tag == "image_url") {
      part = ImagePart{};
      f.rec = Rec::ImagePart;
    } else if (f.positional) {
      // An unmodelled part is kept as an object; the array form has no keys
      // to keep it by.
      return fail_here("unknown variant `" + std::string(tag) + "`, expected `text` or `image_url`");
    } else {
      part = OpaquePart{};
      f.rec = Rec::OpaquePart;
    }
    return true;
  }

  bool string(std::string_view s, std::string* owned) {
    if (capture_depth_ > 0) {
      raw_.string(s);
      return true;
    }
    // Moves from the joined buffer, or from the replayed event's text, when there is one;
    // otherwise copies the parser's view.
    auto take = [&]() { return owned != nullptr ? std::move(*owned) : std::string(s); };
    const Target t = next_target();
    switch (t.slot) {
      case Slot::Str:
        as<std::string>(t.ptr) = take();
        return true;
      case Slot::Model:
        // Checked before take(), so an overlong name is never copied.
        if (s.size() > kMaxModelNameBytes) {
          return fail_here("invalid length " + std::to_string(s.size()) + ", expected a string of at most " +
                           std::to_string(kMaxModelNameBytes) + " bytes");
        }
        as<std::string>(t.ptr) = take();
        return true;
      case Slot::OptStr:
        as<std::optional<std::string>>(t.ptr) = take();
        return true;
      case Slot::StopItem:
        as<std::vector<std::string>>(t.ptr).push_back(take());
        return true;
      // A plain string is a single stop sequence; the array form was handled in container_begin.
      case Slot::Stop:
        as<std::optional<Stop>>(t.ptr).emplace(take());
        return true;
      case Slot::Content:
        as<std::optional<MessageContent>>(t.ptr).emplace().value = take();
        return true;
      case Slot::ToolChoice:
        as<std::optional<ToolChoice>>(t.ptr).emplace(take());
        return true;
      case Slot::Role: {
        auto& role = as<MessageRole>(t.ptr);
        if (s == "system") {
          role = MessageRole::System;
        } else if (s == "user") {
          role = MessageRole::User;
        } else if (s == "assistant") {
          role = MessageRole::Assistant;
        } else if (s == "tool") {
          role = MessageRole::Tool;
        } else {
          return fail_here("unknown variant `" + std::string(s) +
                           "`, expected one of `system`, `user`, `assistant`, `tool`");
        }
        return true;
      }
      // In the object form the tag is normally the first key; a replay adopts it first and then
      // reaches this case again with the tag already known.
      case Slot::PartTag: {
        const Rec rec = stack_.back().rec;
        if (rec == Rec::PartHead) {
          if (!adopt_tag(s)) {
            return false;
          }
          // An opaque part keeps its tag among its raw members so it can be written out unchanged.
          if (stack_.back().rec == Rec::OpaquePart) {
            std::get<OpaquePart>(as<ContentPart>(t.ptr)).raw.set("type", quoted(s));
          }
        } else if (rec == Rec::OpaquePart) {
          // Replayed part: the tag is already known; keep it where it stood.
          std::get<OpaquePart>(as<ContentPart>(t.ptr)).raw.set("type", quoted(s));
        }
        return true;
      }
      // Strings aimed at raw slots are stored as their JSON text.
      case Slot::Any:
      case Slot::Extra: {
        std::string text;
        detail::append_json_string(text, s);
        deliver(t, std::move(text));
        return true;
      }
      case Slot::Discard:
        return true;
      default:
        return mismatch(t.slot, describe_string(s));
    }
  }

  bool scalar(const Scalar& v) {
    if (capture_depth_ > 0) {
      raw_.literal(v.text());
      return true;
    }
    const Target t = next_target();
    using K = Scalar::Kind;
    switch (t.slot) {
      // A null for Any or Extra is stored as the text "null" rather than left absent.
      case Slot::Any:
      case Slot::Extra:
        deliver(t, std::string(v.text()));
        return true;
      case Slot::Discard:
        return true;
      // A null content is kept as present content holding null, unlike the optional members below.
      case Slot::Content:
        if (v.kind == K::Null) {
          as<std::optional<MessageContent>>(t.ptr).emplace().value = nullptr;
          return true;
        }
        break;
      case Slot::OptStr:
      case Slot::OptF32:
      case Slot::OptU32:
      case Slot::OptBool:
      case Slot::StreamOptions:
      case Slot::Tools:
      case Slot::ToolCalls:
      case Slot::ToolChoice:
      case Slot::Stop:
        // Duplicates are refused in key(), so a null here cannot erase a value read earlier.
        if (v.kind == K::Null) {
          return true;  // optional members read JSON null as absent
        }
        break;
      default:
        break;
    }
    switch (t.slot) {
      case Slot::OptF32:
        // Whole numbers convert to the nearest float, so an integer above 2^24 may lose its lowest
        // digits; for example 16777217 becomes 16777216.
        if (v.kind == K::Int) {
          as<std::optional<float>>(t.ptr) = static_cast<float>(v.i);
          return true;
        }
        if (v.kind == K::Uint) {
          as<std::optional<float>>(t.ptr) = static_cast<float>(v.u);
          return true;
        }
        if (v.kind == K::Double) {
          const std::optional<float> f = to_f32(v.d);
          if (!f) {
            // Written back it would be infinity, which JSON cannot carry.
            return fail_here("invalid value: " + describe_scalar(v) + ", expected f32");
          }
          as<std::optional<float>>(t.ptr) = *f;
          return true;
        }
        break;
      case Slot::OptU32: {
        constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
        // Example: -1 and 4294967296 both give "invalid value: integer `...`, expected u32". A
        // double such as 5.0 falls through to the type mismatch.
        if ((v.kind == K::Int && (v.i < 0 || v.i > kMax)) || (v.kind == K::Uint && v.u > kMax)) {
          return fail_here("invalid value: " + describe_scalar(v) + ", expected u32");
        }
        if (v.kind == K::Int) {
          as<std::optional<std::uint32_t>>(t.ptr) = static_cast<std::uint32_t>(v.i);
          return true;
        }
        if (v.kind == K::Uint) {
          as<std::optional<std::uint32_t>>(t.ptr) = static_cast<std::uint32_t>(v.u);
          return true;
        }
        break;
      }
      case Slot::OptBool:
        if (v.kind == K::Bool) {
          as<std::optional<bool>>(t.ptr) = v.b;
          return true;
        }
        break;
      case Slot::Bool:
        if (v.kind == K::Bool) {
          as<bool>(t.ptr) = v.b;
          return true;
        }
        break;
      default:
        break;
    }
    return mismatch(t.slot, describe_scalar(v));
  }

  // Reads the kept events of a content part now that its tag can be found.
  bool replay() {
    std::vector<Event> events = std::move(events_);
    events_.clear();
    // The list no longer grows, so views into the kept texts stay valid.
    for (Event& e : events) {
      e.scalar.number = e.text;
    }
    const Event* tag = nullptr;
    int depth = 0;
    // Only top-level keys count, so a "type" inside a nested value is skipped. A "type" key must
    // be followed by a value event to count.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const Event& e = events[i];
      if (depth == 0 && e.kind == Event::Kind::Key && e.text == "type") {
        tag = &events[i + 1];
        break;
      }
      if (e.kind == Event::Kind::ObjectBegin || e.kind == Event::Kind::ArrayBegin) {
        ++depth;
      } else if (e.kind == Event::Kind::ObjectEnd || e.kind == Event::Kind::ArrayEnd) {
        --depth;
      }
    }
    if (tag == nullptr) {
      return fail_record(missing("type"));
    }
    if (tag->kind != Event::Kind::String) {
      // field 0 makes the error path end in .type, as if the tag had been read in place.
      stack_.back().field = 0;
      const std::string unexpected = tag->kind == Event::Kind::Scalar      ? describe_scalar(tag->scalar)
                                     : tag->kind == Event::Kind::ObjectBegin ? std::string("map")
                                                                             : std::string("sequence");
      return mismatch(Slot::PartTag, unexpected);
    }
    // The variant is chosen before any event is replayed, so keys that came before "type" reach
    // the right fields.
    if (!adopt_tag(tag->text)) {
      return false;
    }
    // The part's opening brace was never kept and its closing brace is handled by on_object_end
    // after this returns, so the events cover only its contents.
    for (Event& e : events) {
      bool ok = true;
      switch (e.kind) {
        case Event::Kind::ObjectBegin:
          ok = container_begin(true);
          break;
        case Event::Kind::ArrayBegin:
          ok = container_begin(false);
          break;
        case Event::Kind::ObjectEnd:
        case Event::Kind::ArrayEnd:
          ok = container_end();
          break;
        case Event::Kind::Key:
          ok = key(e.text);
          break;
        case Event::Kind::String:
          ok = string(e.text, &e.text);
          break;
        case Event::Kind::Scalar:
          ok = scalar(e.scalar);
          break;
      }
      if (!ok) {
        return false;
      }
    }
    return true;
  }

  ChatCompletionRequest request_;
  std::vector<Frame> stack_;
  // The last unknown key of a record. deliver() stores a captured extra value under it, and path()
  // names frames whose current key is unknown.
  std::string pending_key_;
  // key_buf_, str_buf_ and num_buf_ join pieces delivered by the parser and are emptied after each
  // complete token.
  std::string key_buf_;
  std::string str_buf_;

  std::string num_buf_;

  // One builder serves every capture, because a capture ends before the next one can begin.
  RawText raw_;
  // Number of captured containers still open; zero means values are read into the records.
  std::size_t capture_depth_ = 0;
  // The slot that began the current capture: Any, Extra or Discard.
  Target capture_target_{Slot::Discard, nullptr};

  bool recording_ = false;
  // Nesting inside the recorded part; zero means a closing brace ends the part.
  std::size_t record_depth_ = 0;
  std::vector<Event> events_;

  bool failed_ = false;
  bool out_of_range_ = false;
  // Added to write_some's stop offset so a shape error points at the last byte of the offending
  // token.
  std::size_t adjust_ = 0;
  std::string error_path_;
  std::string error_message_;
};

struct Position {
  std::size_t line;
  std::size_t column;
};

// Line and column (1-based) of the byte before `offset`: the last byte of the
// offending token.
Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view head = text.substr(0, offset);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

// Offset just past the number that the parser stopped in or after, so that a
// number is placed by its last byte however far the parser read into it.
std::size_t number_end(std::string_view text, std::size_t offset) {
  while (offset < text.size() && std::string_view("0123456789+-.eE").find(text[offset]) != std::string_view::npos) {
    ++offset;
  }
  return offset;
}

std::string at_position(std::string message, Position p) {
  message += " at line ";
  message += std::to_string(p.line);
  message += " column ";
  message += std::to_string(p.column);
  return message;
}

}  // namespace

Result<ChatCompletionRequest, ChatParseError> parse_chat_request(std::string_view body) {
  json::parse_options options;
  // The depth limit applies to the whole document, including captured values and recorded parts.
  options.max_depth = kMaxDepth;
  json::basic_parser<Reader> parser(options);
  json::error_code ec;
  // With more set to false the body is the complete input. used is the offset where parsing
  // stopped, either at a fault or after the first complete value.
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  Reader& reader = parser.handler();
  // Checked first: a non-finite double sets ec to exception, which would otherwise be reported
  // with the generic message below.
  if (reader.out_of_range() || ec == json::error::exponent_overflow) {
    ChatParseError error;
    error.kind = ChatParseError::Kind::Syntax;
    error.message = at_position("number out of range", position_of(body, number_end(body, used)));
    return error;
  }
  // Shape failures report the reader's path, placed at the end of the offending token.
  if (reader.failed()) {
    ChatParseError error;
    error.kind = ChatParseError::Kind::Shape;
    error.path = std::move(reader.error_path());
    error.message = at_position(std::move(reader.error_message()), position_of(body, used + reader.adjust()));
    return error;
  }
  // Bytes left after a complete value make the body invalid as a whole.
  if (!ec && used < body.size()) {
    ec = json::error::extra_data;
  }
  if (ec) {
    // Syntax errors point at the offending byte itself.
    Position p = position_of(body, used);
    // When input remains, the stop offset is the offending byte itself, so the column moves onto
    // it; at end of input the last byte is named.
    p.column += used < body.size() ? 1U : 0U;
    ChatParseError error;
    error.kind = ChatParseError::Kind::Syntax;
    error.message = at_position(ec.message(), p);
    return error;
  }
  // The request is moved out of the parser's handler; the parser is destroyed on return.
  return std::move(reader.request());
}

}  // namespace korvald

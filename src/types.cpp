/*
 * Implements the request model's helpers: text extraction from message content, parse-error text,
 * the ordered extra-member store, and the compact JSON writer used by RawJson. Extra keeps members
 * in a vector and adds a hash index once it grows past a small size. The writer appends to a
 * caller's string: append_value walks a boost::json value, append_json_string escapes strings with
 * an eight-bytes-at-a-time fast path, and floats are printed in shortest round-trip form.
 */
#include "types.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/json/value.hpp>

#include "types_format.hpp"

namespace korvald {

// Each enumerator maps to its name. A value outside the enumeration falls through to "user".
std::string_view to_string(MessageRole role) {
  switch (role) {
    case MessageRole::System:
      return "system";
    case MessageRole::User:
      return "user";
    case MessageRole::Assistant:
      return "assistant";
    case MessageRole::Tool:
      return "tool";
  }
  return "user";
}

std::string MessageContent::text_content() const {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return *text;
  }
  // Only text parts count, and the first flag keeps a newline off the front. So text "a", an
  // image, then text "b" give "a\nb". Null content reaches here and yields an empty string.
  std::string out;
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&value)) {
    bool first = true;
    for (const auto& part : *parts) {
      if (const auto* t = std::get_if<TextPart>(&part)) {
        if (!first) {
          out.push_back('\n');
        }
        out += t->text;
        first = false;
      }
    }
  }
  return out;
}

bool MessageContent::contains(std::string_view pattern) const {
  // An empty pattern matches anything, including null content.
  if (pattern.empty()) {
    return true;
  }
  // The text form is by far the most common; search it without a copy.
  if (const auto* text = std::get_if<std::string>(&value)) {
    return text->find(pattern) != std::string::npos;
  }
  return text_content().find(pattern) != std::string::npos;
}

std::string ChatMessage::text_content() const { return content ? content->text_content() : std::string{}; }

std::string ChatParseError::describe() const {
  if (path.empty()) {
    return message;
  }
  std::string out;
  // Reserves exactly the size of path, ": " and message, so the joined text needs one allocation.
  out.reserve(path.size() + 2 + message.size());
  out += path;
  out += ": ";
  out += message;
  return out;
}

// Turns the error into std::runtime_error carrying describe(). The source location is not used.
void throw_exception_from_error(const ChatParseError& e, const boost::source_location&) {
  throw std::runtime_error(e.describe());
}

RawJson::RawJson(const boost::json::value& value) : text_() { detail::append_value(text_, value); }

namespace detail {
// Wraps the text as it is, without checking it.
RawJson raw_json(std::string text) {
  RawJson raw;
  raw.text_ = std::move(text);
  return raw;
}
}  // namespace detail

namespace {
// Up to this many members a scan is cheaper than hashing the key.
constexpr std::size_t kExtraScanLimit = 8;
}  // namespace

void Extra::set(std::string_view key, RawJson value) {
  // Without an index, a linear scan finds a repeated key. When a ninth distinct key arrives, every
  // member so far is entered into the index, and later calls use only the hash.
  if (index_.empty()) {
    for (Member& m : members_) {
      if (m.first == key) {
        m.second = std::move(value);
        return;
      }
    }
    members_.emplace_back(std::string(key), std::move(value));
    if (members_.size() > kExtraScanLimit) {
      for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
    }
    return;
  }
  if (const auto it = index_.find(key); it != index_.end()) {
    members_[it->second].second = std::move(value);
    return;
  }
  // The new member's position is the vector size before emplace_back appends it.
  index_.emplace(std::string(key), members_.size());
  members_.emplace_back(std::string(key), std::move(value));
}

const RawJson* Extra::find(std::string_view key) const {
  // Once built, the index holds every key, so a miss there is a final miss.
  if (!index_.empty()) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &members_[it->second].second;
  }
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

namespace detail {

namespace {

template <class F>
void append_shortest(std::string& out, F value) {
  // JSON has no NaN or infinity, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf{};
  // std::to_chars without a format gives the shortest text that reads back to the same value. 64
  // bytes hold any float or double form.
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  const std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  out += text;
  // "1" would read back as an integer; keep it visibly a float.
  if (text.find_first_of(".e") == std::string_view::npos) {
    out += ".0";
  }
}

// 0: no escape; 'u': \u00XX; otherwise the letter after the backslash.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) {
    t[c] = 'u';
  }
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

// memcpy reads eight bytes without any alignment requirement.
std::uint64_t load8(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any byte of `w` is a control character, '"' or '\\'.
bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Each byte below 0x20 sets its high bit in this test, and bytes of 0x80 and above are ruled out
  // by ~w. The other two terms find a byte equal to '"' or '\\' by testing for a zero byte after
  // XOR. A hit only sends the loop to the per-byte check, which decides exactly.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void append_float(std::string& out, float value) { append_shortest(out, value); }
void append_double(std::string& out, double value) { append_shortest(out, value); }

void append_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    // Integers are written through std::to_string as plain decimal.
    case boost::json::kind::int64:
      out += std::to_string(value.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(value.get_uint64());
      return;
    case boost::json::kind::double_:
      append_double(out, value.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      append_json_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      return;
    }
    // Members are written in the object's stored order, and keys are escaped like any string.
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, std::string_view(kv.key().data(), kv.key().size()));
        out.push_back(':');
        append_value(out, kv.value());
      }
      out.push_back('}');
      return;
    }
  }
}

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // clean marks the first byte not yet copied. Unescaped runs are copied in one append when an
  // escape is met or at the end.
  std::size_t clean = 0;
  std::size_t i = 0;
  for (; i < value.size(); ++i) {
    // Message texts are long and mostly plain: skip eight clean bytes at a time.
    while (i + 8 <= value.size() && !needs_escape(load8(value.data() + i))) {
      i += 8;
    }
    if (i >= value.size()) {
      break;
    }
    // Bytes of 0x80 and above have no escape entry and pass through unchanged, so UTF-8 text is
    // copied as is.
    const auto byte = static_cast<unsigned char>(value[i]);
    const char esc = kEscapes[byte];
    if (esc == 0) {
      continue;
    }
    // Example: for "a\tb", "a" is copied, then backslash and 't' are written, and clean moves past
    // the tab so the final append adds "b".
    out.append(value.data() + clean, i - clean);
    clean = i + 1;
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      out += "00";
      out.push_back(kHex[byte >> 4U]);
      out.push_back(kHex[byte & 0xFU]);
    }
  }
  out.append(value.data() + clean, value.size() - clean);
  out.push_back('"');
}

}  // namespace detail

}  // namespace korvald

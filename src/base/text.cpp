/*
 * Provides ASCII comparison and trimming helpers, base64url decoding, UTF-8 checking and repair,
 * and escaping of values for log lines. The three UTF-8 users (valid_utf8_prefix, utf8_lossy and
 * log_safe) all go through utf8_sequence_length, so they agree byte for byte on what is
 * well-formed. No function keeps shared state. trim returns a view into its argument, so the
 * caller must keep that text alive.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

namespace korvald {

// Sizes are compared first, so std::equal never reads past the end of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim(std::string_view text) { return trim(text, " \t\r\n"); }

// Empty or all-blank input gives an empty view. Otherwise the view runs from the first to the last
// non-blank byte, so " a b\n" gives "a b" with the inner space kept.
std::string_view trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_http_token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool has_line_break_or_nul(std::string_view text) {
  constexpr std::string_view kBreaks("\r\n\0", 3);
  return text.find_first_of(kBreaks) != std::string_view::npos;
}

// Strips any number of trailing '='. An '=' elsewhere, or any byte outside the URL alphabet,
// refuses the whole text. Each character adds 6 bits, and a byte comes out whenever 8 bits are
// held. For example, "TWE" is 19, 22, 4: this gives 'M' after W and 'a' after E, with 2 bits left
// unused.
std::optional<std::string> base64url_decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  // One character left over carries only 6 bits: not a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Only the low count + 8 bits are ever read, so high bits that shift out of the unsigned
    // accumulator on long input do no harm.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFFu));
    }
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `at`, 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  // The lead byte sets the length: below 0x80 is one byte, 0xC2-0xDF two, 0xE0-0xEF three and
  // 0xF0-0xF4 four. Bytes 0x80-0xC1 and 0xF5 upward start nothing. lo and hi narrow only the
  // second byte, so E0 80 80 (overlong) and ED A0 80 (a surrogate) both give 0.
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as ill-formed.
  if (text.size() - at < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

// Characters that terminals or log viewers act on although they are valid:
// the C1 controls (0x9B starts a terminal command) and the Unicode line and
// paragraph separators.
bool is_invisible_control(std::string_view sequence) {
  // C2 80 to C2 9F encode U+0080 to U+009F; E2 80 A8 and E2 80 A9 encode U+2028 and U+2029.
  return (sequence.size() == 2 && sequence[0] == '\xC2' && static_cast<unsigned char>(sequence[1]) <= 0x9F) ||
         sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
}

void append_hex_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[byte >> 4U]);
  out.push_back(kHex[byte & 0xFU]);
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

// An ill-formed spot is replaced one byte at a time. For example, a three-byte sequence missing
// its last byte becomes two U+FFFD, one for each byte present.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Each pass turns one input unit (a single byte, or a whole well-formed sequence) into piece.
// piece is appended only if all of it fits under kLogValueLimit, so an escape or character is
// never split. The cut notice is added after that check, so the result can exceed the limit by the
// notice's length.
std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLogValueLimit));
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t used = 1;
    piece.clear();
    if (byte == '\n') {
      piece = "\\n";
    } else if (byte == '\r') {
      piece = "\\r";
    } else if (byte == '\t') {
      piece = "\\t";
    } else if (byte == '\\') {
      piece = "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      append_hex_escape(piece, byte);
    } else if (byte < 0x80) {
      piece.push_back(static_cast<char>(byte));
    } else if (const std::size_t len = utf8_sequence_length(text, i); len == 0) {
      append_hex_escape(piece, byte);
    } else {
      used = len;
      const std::string_view sequence = text.substr(i, len);
      if (is_invisible_control(sequence)) {
        for (const char c : sequence) append_hex_escape(piece, static_cast<unsigned char>(c));
      } else {
        piece = sequence;
      }
    }
    // For example, with 1022 bytes already written, an ESC byte needs 4 more (\x1b), so the loop
    // stops. i still points at that byte, so it is counted among the bytes not shown.
    if (out.size() + piece.size() > kLogValueLimit) break;
    out += piece;
    i += used;
  }
  if (i < text.size()) {
    out += "\xE2\x80\xA6(cut, ";
    const std::size_t left = text.size() - i;
    out += std::to_string(left);
    out += left == 1 ? " byte)" : " bytes)";
  }
  return out;
}

}  // namespace korvald

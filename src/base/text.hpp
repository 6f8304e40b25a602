#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvald {

// ASCII-only on purpose: header names, intent names and HTTP tokens are
// ASCII by definition, and a locale must never change how they compare.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
std::string to_lower_ascii(std::string_view text);

// Strips spaces, tabs, CR and LF at both ends (the blanks of HTTP fields
// and header lines).
std::string_view trim(std::string_view text);
// Strips any of `blanks` at both ends, for a caller whose blank set differs.
std::string_view trim(std::string_view text, std::string_view blanks);

// Bytes 0x20 to 0x7E and tab only: what a header value may carry through.
bool is_visible_ascii(std::string_view text);

// One or more HTTP token characters (ALPHA, DIGIT and !#$%&'*+-.^_`|~): what
// a header name must be before it is passed on or kept.
bool is_http_token(std::string_view text);

// CR, LF or NUL anywhere: what a header value written out must never hold.
bool has_line_break_or_nul(std::string_view text);

// The bytes of base64url text (RFC 4648, URL alphabet, padding optional);
// nothing when the text is not such an encoding.
std::optional<std::string> base64url_decode(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Length of the longest well-formed prefix: the offset of the first sequence
// that breaks UTF-8, or the whole size when there is none.
std::size_t valid_utf8_prefix(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, for
// logging bodies that a back end may have sent in any encoding.
std::string utf8_lossy(std::string_view text);

// Most bytes of one value that log_safe writes before cutting it.
inline constexpr std::size_t kLogValueLimit = 1024;

// A value from a client or a back end, fit for one log line: nothing in it can
// end the line, move the cursor or recolour a terminal. \n, \r and \t are
// written as those two characters; other bytes below 0x20, 0x7F, bytes that
// are not well-formed UTF-8 and the encodings of U+0080..U+009F, U+2028 and
// U+2029 as \xHH per byte; a backslash as \\, so that every backslash in
// the result starts an escape. Output past kLogValueLimit bytes is left off,
// whole escapes and characters only, and "…(cut, N bytes)" ends the text,
// N being the input bytes not shown.
std::string log_safe(std::string_view text);

}  // namespace korvald

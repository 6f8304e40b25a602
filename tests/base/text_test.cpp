/*
 * Table-driven tests for the ASCII, HTTP, base64url and UTF-8 helpers in base/text.hpp. Each test
 * loops over a case array and streams the input into its failure messages, so the failing row can
 * be identified. Several cases build their strings with sv literals, which keep the bytes after an
 * embedded NUL that a plain literal would cut off. This checks that each helper treats NUL as an
 * ordinary byte.
 */
#include "base/text.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korvald {
namespace {

using namespace std::string_view_literals;

TEST(TextTest, AsciiLower) {
  const struct {
    char in;
    char out;
  } cases[] = {
      {'A', 'a'}, {'Z', 'z'}, {'M', 'm'}, {'a', 'a'}, {'z', 'z'},
      // The neighbours of the letter range stay as they are.
      {'@', '@'}, {'[', '['}, {'`', '`'}, {'{', '{'}, {'0', '0'}, {'\0', '\0'},
      // Bytes above ASCII are never touched, whatever a locale says of them.
      {'\xC4', '\xC4'}, {'\xDE', '\xDE'}, {'\xFF', '\xFF'},
  };
  for (const auto& c : cases) {
    // The char is widened through unsigned char so that bytes above 0x7F print as 128 to 255
    // rather than as negative numbers.
    EXPECT_EQ(ascii_lower(c.in), c.out) << "byte " << static_cast<int>(static_cast<unsigned char>(c.in));
  }
}

TEST(TextTest, ToLowerAscii) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"X-RateLimit-Limit", "x-ratelimit-limit"},
      {"already lower", "already lower"},
      {"MiXeD 123 @[`{", "mixed 123 @[`{"},
      {"\xC3\x84PFEL", "\xC3\x84pfel"},  // the non-ASCII letter keeps its bytes
      {"A\0B"sv, "a\0b"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_ascii(c.in), c.out) << c.in;
}

TEST(TextTest, Iequals) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"TRUE", "true", true},
      {"true", "tru", false},
      {"tru", "true", false},
      {"", "a", false},
      {"true", "trve", false},
      // Only letters fold: '@' and '`' sit next to 'A' and 'a' but differ.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},
      {"a\0b"sv, "A\0B"sv, true},
      {"a\0b"sv, "A\0C"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    // Each pair is also checked in reverse order, so iequals must give the same answer both ways,
    // including when the lengths differ.
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

TEST(TextTest, IstartsWith) {
  const struct {
    std::string_view text;
    std::string_view prefix;
    bool starts;
  } cases[] = {
      {"X-RateLimit-Remaining", "x-ratelimit-", true},
      {"x-ratelimit-", "X-RATELIMIT-", true},
      {"anything", "", true},
      {"", "", true},
      {"", "x", false},
      {"x-ratelimit", "x-ratelimit-", false},  // shorter than the prefix
      {"y-ratelimit-limit", "x-ratelimit-", false},
      {"ax-ratelimit-", "x-ratelimit-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(istarts_with(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
}

TEST(TextTest, Trim) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"value", "value"},
      {"  value  ", "value"},
      {"\t\r\nvalue\r\n\t ", "value"},
      {" inner  blanks stay ", "inner  blanks stay"},
      // Only the four HTTP blanks go: vertical tab, form feed and NUL stay.
      {"\vvalue\f", "\vvalue\f"},
      {"\0value\0"sv, "\0value\0"sv},
      {"x", "x"},
      {" x", "x"},
      {"x ", "x"},
  };
  for (const auto& c : cases) {
    // trim returns a string_view. The check below requires that view to lie within the input's
    // bytes, so the result is usable only while the input lives.
    const std::string_view got = trim(c.in);
    EXPECT_EQ(got, c.out) << "'" << c.in << "'";
    // A view into the input, never a copy.
    EXPECT_TRUE(got.empty() || (got.data() >= c.in.data() && got.data() + got.size() <= c.in.data() + c.in.size()))
        << "'" << c.in << "'";
  }
}

// The two-argument trim takes its own blank set. An empty set removes nothing, and input made only
// of blanks gives an empty result.
TEST(TextTest, TrimWithOwnBlanks) {
  const struct {
    std::string_view in;
    std::string_view blanks;
    std::string_view out;
  } cases[] = {
      {"\v info \f", " \t\n\v\f\r", "info"},
      {"\v info \f", " ", "\v info \f"},
      {"--x--", "-", "x"},
      {"value", "", "value"},
      {"---", "-", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.blanks), c.out) << "'" << c.in << "'";
}

// Tab counts as visible. The other control bytes, DEL and every byte from 0x80 up do not, so any
// non-ASCII text fails.
TEST(TextTest, IsVisibleAscii) {
  const struct {
    std::string_view text;
    bool visible;
  } cases[] = {
      {"", true},
      {"Bearer abc.DEF-123_~", true},
      {" !~", true},  // 0x20, 0x21 and 0x7E are the bounds
      {"a\tb", true},
      {"\x1F", false},
      {"\x7F", false},
      {"a\rb", false},
      {"a\nb", false},
      {"a\0b"sv, false},
      {"\x80", false},
      {"caf\xC3\xA9", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_visible_ascii(c.text), c.visible) << "'" << c.text << "'";
}

// A token must be non-empty and contain only letters, digits and the listed symbols. Space, tab,
// separators such as colon, quote, parentheses, slash, at-sign and braces, control bytes and
// non-ASCII bytes are all rejected.
TEST(TextTest, IsHttpToken) {
  const struct {
    std::string_view text;
    bool token;
  } cases[] = {
      {"x-ratelimit-reset", true},
      {"X-Request-ID", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},  // every symbol and the bounds of each range
      {"", false},
      {"x-ratelimit-\x01" "bad", false},
      {"x-ratelimit-a b", false},
      {"x-ratelimit-a\tb", false},
      {"x-request-id\r", false},
      {"x:y", false},
      {"x\"y", false},
      {"(x)", false},
      {"x/y", false},
      {"x@y", false},
      {"x{y}", false},
      {"a\0b"sv, false},
      {"\x7F", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_http_token(c.text), c.token) << "'" << c.text << "'";
}

// Padding is optional but may appear only at the end. A single leftover character is rejected
// because six bits cannot form a byte. Only '-' and '_' are accepted as the two URL letters; '+'
// and '/' make decoding fail.
TEST(TextTest, Base64UrlDecode) {
  const struct {
    std::string_view in;
    std::optional<std::string_view> out;
  } cases[] = {
      {"", ""sv},
      {"QQ", "A"sv},
      {"QUI", "AB"sv},
      {"QUJD", "ABC"sv},
      {"QUI=", "AB"sv},
      {"QQ==", "A"sv},
      {"AAMAAABk", "\0\3\0\0\0\x64"sv},  // one SETTINGS entry
      {"_-8", "\xFF\xEF"sv},               // the two letters of the URL alphabet
      {"Q", std::nullopt},                  // six bits: not a byte
      {"QUJD+w", std::nullopt},              // the standard alphabet's letters are not these
      {"QUJD/w", std::nullopt},
      {"QU JD", std::nullopt},
      {"QU=JD", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = base64url_decode(c.in);
    // ASSERT ends this test when presence differs, so *c.out is never read from an empty optional.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.out) << c.in;
    }
  }
}

TEST(TextTest, Utf8) {
  const struct {
    std::string_view label;
    std::string_view text;
    std::size_t valid_prefix;  // == size when the whole text is valid
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "plain text", 10},
      {"nul is a valid code point", "a\0b"sv, 3},
      {"2-byte smallest", "\xC2\x80", 2},
      {"2-byte", "caf\xC3\xA9", 5},
      {"3-byte smallest", "\xE0\xA0\x80", 3},
      {"3-byte euro", "\xE2\x82\xAC", 3},
      {"3-byte below surrogates", "\xED\x9F\xBF", 3},
      {"3-byte above surrogates", "\xEE\x80\x80", 3},
      {"3-byte largest", "\xEF\xBF\xBF", 3},
      {"4-byte smallest", "\xF0\x90\x80\x80", 4},
      {"4-byte emoji", "x\xF0\x9F\x98\x80y", 6},
      {"4-byte U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
      {"lone continuation byte", "ab\x80", 2},
      {"overlong 2-byte C0", "\xC0\x80", 0},
      {"overlong 2-byte C1", "a\xC1\xBF", 1},
      {"overlong 3-byte", "\xE0\x9F\xBF", 0},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", 0},
      {"surrogate low end", "\xED\xA0\x80", 0},
      {"surrogate high end", "ok\xED\xBF\xBF", 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead F5", "\xF5\x80\x80\x80", 0},
      {"lead FF", "\xFF", 0},
      {"truncated 2-byte", "ab\xC3", 2},
      {"truncated 3-byte", "\xE2\x82", 0},
      {"truncated 4-byte", "a\xF0\x9F\x98", 1},
      {"ascii where a continuation belongs", "\xE2\x82x", 0},
      {"bad third byte", "\xE2\x82\xC0", 0},
      {"bad fourth byte", "\xF0\x9F\x98\x7F", 0},
      {"offset points at the first bad sequence", "\xC3\xA9\xC3\xA9\xFE\xC3\xA9", 4},
  };
  // valid_utf8_prefix returns the byte length of the longest valid prefix and stops before the
  // first bad sequence; for the lone continuation case, "ab" is kept and the result is 2.
  // is_valid_utf8 must be true exactly when that prefix is the whole text.
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.text), c.valid_prefix) << c.label;
    EXPECT_EQ(is_valid_utf8(c.text), c.valid_prefix == c.text.size()) << c.label;
  }
}

// Bodies of unknown encoding are logged with each ill-formed byte replaced
// and every well-formed sequence kept as it was.
TEST(TextTest, Utf8Lossy) {
  // r is what each ill-formed byte turns into in the expected outputs below.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                 // overlong slash
      {"\xED\xA0\x80x", r + r + r + "x"},  // surrogate
      {"end\xE2\x82", "end" + r + r},       // truncated at the end
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  // Replacement is per byte, not per sequence: the overlong case gives two copies of r and the
  // surrogate gives three. The second check requires the output itself to be valid UTF-8.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in))) << c.in;
  }
}

TEST(TextTest, LogSafeEscapesWhatCouldBreakOrRecolourALine) {
  const struct {
    std::string_view label;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"empty", "", ""},
      {"plain", "gpt-4o \"mini\" ~!", "gpt-4o \"mini\" ~!"},
      {"line breaks and tab", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"terminal colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"nul, other controls and delete", "\0\x01\x1f\x7f"sv, "\\x00\\x01\\x1f\\x7f"},
      {"a backslash is doubled, so a written escape reads as text", "a\\nb\\x1b", "a\\\\nb\\\\x1b"},
      {"valid UTF-8 stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
      {"bytes that are not UTF-8", "a\xFF" "b\xE2\x82", "a\\xffb\\xe2\\x82"},
      {"overlong encoding", "\xC0\x8A", "\\xc0\\x8a"},
      {"C1 controls, valid but acted on", "\xC2\x9B" "31m\xC2\x85", "\\xc2\\x9b" "31m\\xc2\\x85"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
  };
  // Backslashes are doubled, so an escape already present in the input cannot be mistaken for one
  // that log_safe wrote.
  for (const auto& c : cases) {
    EXPECT_EQ(log_safe(c.in), c.out) << c.label;
  }
  // No byte leaves as a control byte or as a lone non-UTF-8 byte.
  for (int b = 0; b < 256; ++b) {
    // Every single byte value is tried. Printable ASCII other than backslash must pass through
    // unchanged; every other byte must come out starting with a backslash and containing only
    // visible ASCII.
    const std::string out = log_safe(std::string(1, static_cast<char>(b)));
    const bool printable = b >= 0x20 && b < 0x7F && b != '\\';
    if (printable) {
      EXPECT_EQ(out, std::string(1, static_cast<char>(b))) << b;
    } else {
      EXPECT_EQ(out[0], '\\') << b;
      EXPECT_TRUE(is_visible_ascii(out)) << b;
    }
  }
}

TEST(TextTest, LogSafeCutsLongValuesWithoutSplittingAnEscapeOrACharacter) {
  // Output is capped at 1024 bytes, after which the cut marker reports how many input bytes were
  // dropped. For example, 4000 a's keep 1024 and report 4000 - 1024 = 2976.
  const std::string a1023(1023, 'a');
  const std::string a1024(1024, 'a');
  const std::string cut = "\xE2\x80\xA6(cut, ";
  const struct {
    std::string_view label;
    std::string in;
    std::string out;
  } cases[] = {
      {"at the limit", a1024, a1024},
      {"one past", a1024 + "b", a1024 + cut + "1 byte)"},
      {"far past", std::string(4000, 'a'), a1024 + cut + "2976 bytes)"},
      {"an escape that would cross the limit", a1023 + "\nxy", a1023 + cut + "3 bytes)"},
      {"a character that would cross the limit", a1023 + "\xC3\xA9z", a1023 + cut + "3 bytes)"},
      {"escapes count as written", std::string(300, '\x01'),
       [] {
         // Each control byte escapes to four bytes, so 256 escapes fill exactly 1024, and the
         // remaining 300 - 256 = 44 input bytes are reported as cut.
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\x01";
         return s;
       }() + cut + "44 bytes)"},
  };
  // An escape or multi-byte character that would cross the limit is dropped whole, and its input
  // bytes count as cut: 1023 a's followed by a newline and "xy" report 3 bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(log_safe(c.in), c.out) << c.label;
  }
}

}  // namespace
}  // namespace korvald

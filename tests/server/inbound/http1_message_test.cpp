/*
 * Checks that response header fields are filtered before they reach the wire. A field whose name
 * is not a token, or whose value holds CR, LF or NUL, is dropped, and the others keep their order.
 * The same rule is checked through to_beast, keep_alive_wire and insert_fields, the last of which
 * fills a streamed head.
 */
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <gtest/gtest.h>

#include "server/inbound/http1_message.hpp"

namespace korvald {
namespace {

// Values may hold spaces, tabs and bytes above 0x7F, and names may use every token symbol. Names
// containing a space, colon, tab, parentheses or non-ASCII bytes, and empty names, are refused.
TEST(Http1MessageTest, FieldsThatWouldBreakTheHeadAreNotWritten) {
  const struct {
    std::string name;
    std::string value;
    bool written;
  } cases[] = {
      {"X-Plain", "value with spaces, tabs\tand obs-text \xC3\xA9", true},
      {"x-token!#$%&'*+-.^_`|~09", "", true},
      {"X-Split", "a\r\nSet-Cookie: stolen=1", false},
      {"X-Lf", "a\nb", false},
      {"X-Cr", "a\rb", false},
      {"X-Nul", std::string("a\0b", 3), false},
      {"X-Name\r\nInjected", "v", false},
      {std::string("X-Nul\0", 6), "v", false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"Bad\tName", "v", false},
      {"X-(comment)", "v", false},
      {"X-\xC3\xA9", "v", false},
      {"", "v", false},
  };
  HeaderList headers;
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    headers.emplace_back(c.name, c.value);
    if (c.written) expected.emplace_back(c.name, c.value);
  }
  // This last field shows that a refused field does not stop the fields after it from being
  // written.
  headers.emplace_back("X-Last", "kept after refused ones");
  expected.emplace_back("X-Last", "kept after refused ones");
  // Each call builds a fresh Response, so to_beast and keep_alive_wire each receive their own.
  const auto response = [&] {
    Response res;
    res.status = 201;
    res.headers = headers;
    res.body = "body";
    return res;
  };

  const WholeResponse beast = to_beast(response());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& field : beast) got.emplace_back(field.name_string(), field.value());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(beast.body(), "body");

  // On the wire: the status line, one line per kept field, the length, a
  // blank line and the body; nothing a refused field carried.
  const std::string wire = keep_alive_wire(response());
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 201 Created\r\n")) << wire;
  EXPECT_TRUE(wire.ends_with("\r\nContent-Length: 4\r\n\r\nbody")) << wire;
  EXPECT_EQ(wire.find("Set-Cookie"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("Injected"), std::string::npos) << wire;
  EXPECT_EQ(wire.find('\0'), std::string::npos);
  // Counts CRLFs: one for the status line, one per kept field, one for Content-Length and one for
  // the blank line. The body "body" has none. With three kept fields that is 6, which also rules
  // out any field the test did not add.
  std::size_t lines = 0;
  for (std::size_t at = wire.find("\r\n"); at != std::string::npos; at = wire.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 1 + expected.size() + 1 + 1) << wire;
}

TEST(Http1MessageTest, StreamedHeadsUseTheSameRule) {
  http::response<http::empty_body> head;
  // The value "1\r\n\r\n<html>" would end the head early and start a body if written.
  insert_fields(head, {{"X-Ok", "1"}, {"X-Bad", "1\r\n\r\n<html>"}, {"Bad Name", "2"}, {"x-also-ok", "3"}});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& field : head) got.emplace_back(field.name_string(), field.value());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"X-Ok", "1"}, {"x-also-ok", "3"}}));
}

}  // namespace
}  // namespace korvald

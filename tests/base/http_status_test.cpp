/*
 * Checks reason_phrase and status_text against a table: a registered code maps to its phrase and
 * to the code, a space and the phrase, while an unregistered code gives an empty phrase and the
 * bare number as text.
 */
#include "base/http_status.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace korvald {
namespace {

TEST(HttpStatusTest, PhraseAndText) {
  const struct {
    unsigned status;
    std::string_view phrase;
    std::string_view text;
  } cases[] = {
      {200, "OK", "200 OK"},
      {100, "Continue", "100 Continue"},
      {204, "No Content", "204 No Content"},
      {413, "Payload Too Large", "413 Payload Too Large"},
      {415, "Unsupported Media Type", "415 Unsupported Media Type"},
      {418, "I'm a teapot", "418 I'm a teapot"},
      {422, "Unprocessable Entity", "422 Unprocessable Entity"},
      {429, "Too Many Requests", "429 Too Many Requests"},
      {502, "Bad Gateway", "502 Bad Gateway"},
      {511, "Network Authentication Required", "511 Network Authentication Required"},
      // Unregistered codes, in and out of the usual range, stand alone.
      {299, "", "299"},
      {306, "", "306"},
      {599, "", "599"},
      {999, "", "999"},
      {0, "", "0"},
  };
  // Streaming c.status into each failure message names the failing row, since all rows share one
  // test.
  for (const auto& c : cases) {
    EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
    EXPECT_EQ(status_text(c.status), c.text) << c.status;
  }
}

}  // namespace
}  // namespace korvald

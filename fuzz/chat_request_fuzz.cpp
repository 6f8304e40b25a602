// Chat request bodies: whatever the reader accepts, the writer must give back
// in a form the reader takes to the same records, and writing those again
// must give the same bytes. A loss here silently changes what reaches the
// back end.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = korvald::parse_chat_request(input);
  if (!first) {
    // A refusal must still say what is wrong.
    if (first.error().message.empty()) fail("refusal without a message", input);
    return 0;
  }
  const std::string written = korvald::to_json(*first);
  auto second = korvald::parse_chat_request(written);
  if (!second) fail("the reader refuses what the writer wrote", second.error().describe() + "\n" + written);
  if (!(*second == *first)) fail("records differ after a write and a read", written);
  const std::string rewritten = korvald::to_json(*second);
  if (rewritten != written) fail("a second write differs from the first", written + "\n" + rewritten);
  return 0;
}

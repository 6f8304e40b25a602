// Configuration text: any YAML gives a configuration or an error with a
// text, never a crash, a hang or an escaped exception.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = korvald::Config::from_yaml(text);
  if (!config && config.error().message().empty()) {
    std::fprintf(stderr, "error without a text\n");
    std::abort();
  }
  return 0;
}

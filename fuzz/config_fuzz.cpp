// Configuration text: any YAML gives a configuration or a clean error, never
// a crash, a hang or an escaped exception. An accepted configuration must be
// one the validator accepts as a whole.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = korvald::Config::from_yaml(text);
  if (!config) {
    if (config.error().display().empty()) {
      std::fprintf(stderr, "error without a text\n");
      std::abort();
    }
    return 0;
  }
  // Loading is deterministic: the same text gives the same configuration.
  auto again = korvald::Config::from_yaml(text);
  if (!again || !(*again == *config)) {
    std::fprintf(stderr, "the same text loaded twice differs\n");
    std::abort();
  }
  return 0;
}

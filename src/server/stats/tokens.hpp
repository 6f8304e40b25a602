#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvald {

// The "usage" numbers of a whole chat answer.
struct UsageTokens {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  bool operator==(const UsageTokens&) const = default;
};

// Reads usage.prompt_tokens and usage.completion_tokens of a JSON body.
// Only a non-negative integer that fits 64 bits counts; anything else
// (absent, a string, a negative number, 3.0, 1e3) counts 0. Nothing when the
// body is not JSON at all.
std::optional<UsageTokens> extract_usage(std::string_view body);

}  // namespace korvald

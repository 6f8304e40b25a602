#pragma once

#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "error.hpp"

namespace korvald {

// The local model's client record. Local calls go through the server's shared
// client, so this keeps only the settings.
struct LlmClient {
  std::string endpoint;
  std::string model;
  std::uint64_t max_context = 0;
  std::uint64_t timeout_secs = 0;
  float temperature = 0.0F;
  float top_p = 0.0F;
  std::uint32_t top_k = 0;
  float repeat_penalty = 0.0F;

  static Result<LlmClient, Error> create(const LlmConfig& llm);
  bool operator==(const LlmClient&) const = default;
};

}  // namespace korvald

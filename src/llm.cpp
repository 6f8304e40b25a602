/*
 * Builds an LlmClient by copying each LLM setting from the configuration; this path always
 * succeeds.
 */
#include "llm.hpp"

namespace korvald {

Result<LlmClient, Error> LlmClient::create(const LlmConfig& llm) {
  return LlmClient{
      .endpoint = llm.endpoint,
      .model = llm.model,
      .max_context = llm.max_context,
      .timeout_secs = llm.timeout_secs,
      .temperature = llm.temperature,
      .top_p = llm.top_p,
      .top_k = llm.top_k,
      .repeat_penalty = llm.repeat_penalty,
  };
}

}  // namespace korvald

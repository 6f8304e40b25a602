/*
 * Builds the start-up Pipeline: the LLM client is created first and its error returned unchanged,
 * otherwise the configuration sections are copied into the stages.
 */
#include "pipeline.hpp"

namespace korvald {

Result<Pipeline, Error> Pipeline::create(const Config& config) {
  auto llm = LlmClient::create(config.llm);
  if (llm.has_error()) return llm.error();
  return Pipeline{
      .config = config,
      .intent_classifier = IntentClassifier{.llm = llm.value(), .routing = config.routing},
      .image_pipeline = config.image_pipeline,
      .tool_execution = config.tool_execution,
      .text_compression = config.text_compression,
  };
}

}  // namespace korvald

#pragma once

#include "config/config.hpp"
#include "error.hpp"
#include "llm.hpp"

namespace korvald {

// Model-backed classifier record; requests are classified without it.
struct IntentClassifier {
  LlmClient llm;
  RoutingConfig routing;
  bool operator==(const IntentClassifier&) const = default;
};

// Holder of the optional processing stages, built once at start. No request
// path reads it yet.
struct Pipeline {
  Config config;
  IntentClassifier intent_classifier;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  TextCompressionConfig text_compression;

  static Result<Pipeline, Error> create(const Config& config);
  bool operator==(const Pipeline&) const = default;
};

}  // namespace korvald

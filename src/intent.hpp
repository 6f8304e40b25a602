#pragma once

#include <string_view>
#include <vector>

#include "types.hpp"

namespace korvald {

enum class Intent { Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown };

// "SHELL", "SIMPLE_CODE", ...: what logs show and what the configured
// intent lists are compared with.
std::string_view intent_name(Intent intent);

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0F;
  std::string_view reason;  // always one of the classifier's static texts
};

struct FastClassifier {
  // Keyword guess from the last user message; no I/O, cannot fail.
  static IntentClassification classify_fast(const std::vector<ChatMessage>& messages);
};

// Full Unicode default lower-casing (root locale) with an ASCII fast path.
// Appends to `out`.
void append_lower(std::string_view text, std::string& out);

}  // namespace korvald

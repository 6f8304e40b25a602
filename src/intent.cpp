/*
 * Guesses a request's intent from keywords in the last user message, without I/O. That message's
 * text is lower-cased, ASCII directly and other text through ICU's root-locale case mapping, then
 * searched for each group's keyword phrases in table order; the first hit returns that group's
 * intent, fixed confidence and static reason. No user message, empty content or no hit yields
 * Unknown at 0.3 confidence. intent_name gives each intent its upper-case label.
 */
#include "intent.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include "base/text.hpp"

namespace korvald {

namespace {

// reason always refers to a string literal, so the string_view handed out in a classification
// stays valid for the whole program.
struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reason;
  std::span<const std::string_view> keywords;
};

// Matching is by plain substring with no word boundaries, against lower-cased text: "test" also
// matches "latest", and a trailing space such as in "ls " requires one after the word, so "ls -la"
// matches.
constexpr std::string_view kShell[] = {"list the", "show files", "ls ",       "dir ",      "find ",
                                       "grep ",    "count files", "how many", "search for", "look for",
                                       "run ",     "execute ",  "build",     "compile",   "test"};
constexpr std::string_view kMeta[] = {"who are you", "what are you",      "about you",
                                      "your name",   "your capabilities", "limitations"};
constexpr std::string_view kSimpleCode[] = {"fix ",      "error in",  "syntax",    "regex",
                                            "how do i ", "what is the ", "what does", "help me ",
                                            "one-liner", "shorten",   "simplify"};
constexpr std::string_view kDebug[] = {"error",     "exception",   "stack trace", "crash", "bug",
                                       "failed to", "not working", "why is it",   "debug"};
constexpr std::string_view kVision[] = {"screenshot",   "image",        "picture", "photo",
                                        "diagram",      "look at this", "see attached", "see the"};
constexpr std::string_view kReview[] = {"review",  "audit",  "security", "performance",
                                        "analyze", "check ", "assess",   "evaluate"};
constexpr std::string_view kArchitecture[] = {"design",  "refactor",    "architecture", "improve", "restructure",
                                              "pattern", "new feature", "implement",    "plan "};
constexpr std::string_view kExploration[] = {"how does",   "how does this work", "where is", "find where",
                                             "understand", "explain",            "document", "show me the"};

// Order matters: the first group with a matching keyword wins, so overlaps
// ("error in" before "error", "test" before anything) are settled here.
constexpr std::array<KeywordGroup, 8> kGroups{{
    {Intent::Shell, 0.8F, "Matched shell-related keywords", kShell},
    {Intent::Meta, 0.9F, "Matched meta-question keywords", kMeta},
    {Intent::SimpleCode, 0.7F, "Matched simple code keywords", kSimpleCode},
    {Intent::Debug, 0.75F, "Matched debug/error keywords", kDebug},
    {Intent::Vision, 0.8F, "Matched vision-related keywords", kVision},
    {Intent::Review, 0.7F, "Matched review/analysis keywords", kReview},
    {Intent::Architecture, 0.7F, "Matched architecture/design keywords", kArchitecture},
    {Intent::Exploration, 0.7F, "Matched exploration/understanding keywords", kExploration},
}};

constexpr std::string_view kNoUserMessage = "No user message found";
constexpr std::string_view kNoMatch = "No patterns matched, using default";

// ORs every byte together; the result stays below 0x80 only if no byte has its high bit set. Empty
// text counts as ASCII.
bool is_ascii(std::string_view text) {
  unsigned char seen = 0;
  for (char c : text) {
    seen |= static_cast<unsigned char>(c);
  }
  return seen < 0x80;
}

// Only the bytes appended in this call are lowered; earlier contents of out are left as they were.
void append_ascii_lower(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  out.append(text);
  for (std::size_t i = start; i < out.size(); ++i) out[i] = ascii_lower(out[i]);
}

}  // namespace

std::string_view intent_name(Intent intent) {
  switch (intent) {
    case Intent::Shell: return "SHELL";
    case Intent::SimpleCode: return "SIMPLE_CODE";
    case Intent::Debug: return "DEBUG";
    case Intent::Architecture: return "ARCHITECTURE";
    case Intent::Exploration: return "EXPLORATION";
    case Intent::Review: return "REVIEW";
    case Intent::Meta: return "META";
    case Intent::Vision: return "VISION";
    case Intent::Unknown: return "UNKNOWN";
  }
  // Reached only for a value outside the enumerators.
  return "UNKNOWN";
}

void append_lower(std::string_view text, std::string& out) {
  if (is_ascii(text)) {
    append_ascii_lower(text, out);
    return;
  }
  // ICU lengths are 32-bit; request bodies are far below that, but a text
  // too long for ICU still gets its ASCII letters lowered rather than nothing.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    append_ascii_lower(text, out);
    return;
  }
  // start lets a failed ICU call be undone: partial output is cut back before the ASCII fallback
  // runs.
  const std::size_t start = out.size();
  UErrorCode status = U_ZERO_ERROR;
  // The sink appends to out; the length passed is only a capacity hint, since lower-casing can
  // change the byte length.
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) {
    out.resize(start);
    append_ascii_lower(text, out);
  }
}

IntentClassification FastClassifier::classify_fast(const std::vector<ChatMessage>& messages) {
  const ChatMessage* last_user = nullptr;
  // Scans from the end, so the most recent user message is used even when other turns follow it.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::User) {
      last_user = &*it;
      break;
    }
  }
  // A user message with no content is treated like no user message at all.
  if (last_user == nullptr || !last_user->content) {
    return {Intent::Unknown, 0.3F, kNoUserMessage};
  }

  // The lower-cased text content: each text part lowered on its own, joined
  // with "\n" so that a keyword never spans two parts.
  std::string lowered;
  const bool empty = std::visit(
      [&lowered](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_lower(value, lowered);
          return value.empty();
        } else if constexpr (std::is_same_v<T, std::vector<ContentPart>>) {
          bool first = true;
          for (const ContentPart& part : value) {
            if (const auto* text = std::get_if<TextPart>(&part)) {
              if (!first) {
                lowered.push_back('\n');
              }
              first = false;
              append_lower(text->text, lowered);
            }
          }
          // Emptiness here means no parts at all: a message with only non-text parts is not empty,
          // gets nothing lowered and so ends with kNoMatch.
          return value.empty();
        } else {
          return true;  // JSON null: no text
        }
      },
      last_user->content->value);
  if (empty) {
    return {Intent::Unknown, 0.3F, kNoUserMessage};
  }

  const std::string_view haystack = lowered;
  // Groups are tried in table order and keywords in order within each group; the first hit ends
  // the search.
  for (const KeywordGroup& group : kGroups) {
    for (std::string_view keyword : group.keywords) {
      if (haystack.find(keyword) != std::string_view::npos) {
        return {group.intent, group.confidence, group.reason};
      }
    }
  }
  return {Intent::Unknown, 0.3F, kNoMatch};
}

}  // namespace korvald

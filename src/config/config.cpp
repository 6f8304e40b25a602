/*
 * Reads YAML configuration text into a Config. yaml::parse_document builds a node tree, and
 * read_config walks it section by section. Fields and the read_value overloads type each scalar
 * under YAML 1.2 core-schema rules. first_violation then checks the rules that span fields. Schema
 * errors are thrown as SchemaError, and from_yaml turns them, like yaml::ParseError, into
 * ConfigError::parse, while a rule failure becomes ConfigError::validation. Absent or null
 * sections keep Config's own defaults, present sections restart from a default-constructed section
 * value, and unknown keys are ignored.
 */
#include "config/config.hpp"

#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "config/yaml_tree.hpp"

namespace korvald {

std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }
std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}

std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}

std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}

std::vector<std::string> default_require_confirmation_for() { return {"rm"}; }

std::vector<std::string> default_cors_allowed_origins() {
  return {"http://localhost", "https://localhost", "http://127.0.0.1",
          "https://127.0.0.1", "http://[::1]", "https://[::1]"};
}

namespace {

using yaml::Node;

// Schema errors unwind to from_yaml, which turns them into ConfigError::parse.
struct SchemaError {
  // Already prefixed with the key path; fail appends the position.
  std::string message;
};

// An empty path, as for the root, leaves the message bare. Otherwise it reads like "server.bind:
// invalid type: ..." followed by the position that yaml::describe renders.
[[noreturn]] void fail(std::string_view path, std::string_view what, yaml::Position pos) {
  std::string message = path.empty() ? std::string(what) : fmt::format("{}: {}", path, what);
  throw SchemaError{message + yaml::describe(pos)};
}

// How a scalar reads under the YAML 1.2 core schema.
enum class ScalarType { Null, Bool, Int, Float, String };

// Empty text is refused, so a bare "0x", "0o", "+" or "-" is never taken for a number.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s;
}

// Prefixes are lowercase and unsigned only. "0o17", "0x1F", "+42" and "-42" are ints. "0X1F" and
// "-0x1" are neither int nor float, so they read as strings.
bool is_int_text(std::string_view s) {
  if (s.starts_with("0o")) return all_of(s.substr(2), is_octal);
  if (s.starts_with("0x")) return all_of(s.substr(2), is_hex);
  return all_of(strip_sign(s), is_digit);
}

// A sign is allowed only on infinity. "-.inf" is special, but "-.nan" is not; it also fails the
// float pattern and ends up as a string.
bool is_special_float(std::string_view s) {
  const std::string_view body = strip_sign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_text(std::string_view s) {
  if (is_special_float(s)) return true;
  s = strip_sign(s);
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start;
  };
  // For example, "1.", ".5" and "2e-3" match. ".", "1e" and "e5" do not, and a leftover byte such
  // as the x in "0x1" fails the final length check.
  const std::size_t whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t fraction = digits();
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Order matters here. A quoted scalar is a string before any other test, so a quoted "true" stays
// text. An empty plain scalar is null. Only the six listed spellings are booleans, so yes and on
// are strings. Ints are tested before floats, so "12" is an int while "12.0" is a float.
ScalarType scalar_type(const Node& node) {
  if (node.kind == Node::Kind::Null) return ScalarType::Null;
  if (node.quoted) return ScalarType::String;
  const std::string_view t = node.text;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return ScalarType::Null;
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    return ScalarType::Bool;
  }
  if (is_int_text(t)) return ScalarType::Int;
  if (is_float_text(t)) return ScalarType::Float;
  return ScalarType::String;
}

// Describes what was found, quoting the scalar text, as in "invalid type: integer `1`, expected a
// boolean (true or false)".
std::string found(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Sequence: return "sequence";
    case Node::Kind::Mapping: return "mapping";
    case Node::Kind::Null: return "null";
    case Node::Kind::Scalar: break;
  }
  switch (scalar_type(node)) {
    case ScalarType::Null: return "null";
    case ScalarType::Bool: return fmt::format("boolean `{}`", node.text);
    case ScalarType::Int: return fmt::format("integer `{}`", node.text);
    case ScalarType::Float: return fmt::format("floating-point number `{}`", node.text);
    case ScalarType::String: return fmt::format("string {}", quoted(node.text));
  }
  return "value";
}

[[noreturn]] void wrong_type(const Node& node, std::string_view path, std::string_view expected) {
  fail(path, fmt::format("invalid type: {}, expected {}", found(node), expected), node.pos);
}

bool is_null(const Node& node) {
  return node.kind == Node::Kind::Null || (node.kind == Node::Kind::Scalar && scalar_type(node) == ScalarType::Null);
}

// Text keys take any non-null scalar as written, so `bind: 8080` reads "8080".
void read_value(const Node& node, std::string_view path, std::string& out) {
  // Any non-null scalar is accepted as its text, so `model: true` gives "true". A null, a sequence
  // or a mapping is refused.
  if (node.kind != Node::Kind::Scalar || is_null(node)) wrong_type(node, path, "a string");
  out = node.text;
}

// An explicit null clears a value the section started with; anything else must pass the plain
// string rules.
void read_value(const Node& node, std::string_view path, std::optional<std::string>& out) {
  if (is_null(node)) {
    out.reset();
    return;
  }
  read_value(node, path, out.emplace());
}

void read_value(const Node& node, std::string_view path, bool& out) {
  if (node.kind != Node::Kind::Scalar || scalar_type(node) != ScalarType::Bool) {
    wrong_type(node, path, "a boolean (true or false)");
  }
  // The Bool check above leaves only true/True/TRUE and false/False/FALSE, so the first letter
  // decides.
  out = node.text.front() == 't' || node.text.front() == 'T';
}

// Reads unsigned fields of any width except bool. The text has passed is_int_text, so it is
// non-empty and is either a prefixed octal or hex run or an optionally signed decimal. For a u16,
// "0x1F" gives 31 and "-0" gives 0. "70000" is refused, and the message names the range 0 to
// 65535.
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void read_value(const Node& node, std::string_view path, T& out) {
  constexpr auto max = std::numeric_limits<T>::max();
  const std::string expected = fmt::format("an unsigned integer from 0 to {} (u{})", max, sizeof(T) * 8);
  if (node.kind != Node::Kind::Scalar || scalar_type(node) != ScalarType::Int) wrong_type(node, path, expected);

  std::string_view digits = node.text;
  int base = 10;
  if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  }
  // Only a decimal can carry a sign here, and a minus is accepted only on zero.
  const bool negative = digits.front() == '-';
  digits = strip_sign(digits);
  std::uint64_t magnitude = 0;
  // from_chars takes no sign, hence the strip above. A value too large for 64 bits comes back as
  // an error code. A value that fits 64 bits but not T fails the max test.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  const bool in_range = ec == std::errc() && magnitude <= max;
  if ((negative && magnitude != 0) || !in_range) {
    fail(path, fmt::format("invalid value {}, expected {}", node.text, expected), node.pos);
  }
  out = static_cast<T>(magnitude);
}

// Accepts ints and floats. Special values are handled first, then prefixed ints go through an
// integer parse, and finally decimal text goes through from_chars.
void read_value(const Node& node, std::string_view path, float& out) {
  constexpr std::string_view expected = "a 32-bit floating-point number";
  if (node.kind != Node::Kind::Scalar) wrong_type(node, path, expected);
  const ScalarType type = scalar_type(node);
  if (type != ScalarType::Int && type != ScalarType::Float) wrong_type(node, path, expected);

  const std::string_view text = node.text;
  const bool negative = text.front() == '-';
  if (is_special_float(text)) {
    if (text.ends_with("nan") || text.ends_with("NaN") || text.ends_with("NAN")) {
      out = std::numeric_limits<float>::quiet_NaN();
    } else {
      out = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    return;
  }
  // For example, "0x10" gives 16.0f, and the float takes the nearest representable value of the
  // 64-bit magnitude.
  if (type == ScalarType::Int && (text.starts_with("0o") || text.starts_with("0x"))) {
    std::uint64_t magnitude = 0;
    const int base = text[1] == 'o' ? 8 : 16;
    const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), magnitude, base);
    if (ec != std::errc()) fail(path, fmt::format("invalid value {}, expected {}", text, expected), node.pos);
    out = static_cast<float>(magnitude);
    return;
  }
  // Parsing straight to float rounds once; a double only decides whether an
  // out-of-range result was an overflow (refused) or an underflow (kept).
  const std::string_view body = text.front() == '+' ? text.substr(1) : text;
  float value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // "1e39" overflows a float, and its double is above the float maximum, so it is refused. "1e-50"
  // also reports out of range, but its double is tiny, so the cast keeps it as zero.
  if (ec == std::errc::result_out_of_range) {
    double wide = 0;
    std::from_chars(body.data(), body.data() + body.size(), wide);
    if (!(std::fabs(wide) <= static_cast<double>(std::numeric_limits<float>::max()))) {
      fail(path, fmt::format("invalid value {}, expected {}", text, expected), node.pos);
    }
    value = static_cast<float>(wide);
  } else if (ec != std::errc()) {
    fail(path, fmt::format("invalid value {}, expected {}", text, expected), node.pos);
  }
  out = value;
}

// Gives paths such as "upstreams[2]" or "server.allowed_hosts[0]".
std::string item_path(std::string_view path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// An explicit null list is treated like an absent one.
void read_value(const Node& node, std::string_view path, std::vector<std::string>& out) {
  if (is_null(node)) return;
  if (node.kind != Node::Kind::Sequence) wrong_type(node, path, "a list of strings");
  std::vector<std::string> values;
  values.reserve(node.items.size());
  // Each item must be a non-null scalar and is read as its text, so [ls, 42] gives "ls" and "42".
  // The list is built separately and assigned only once every item has been read.
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    read_value(*node.items[i], item_path(path, i), values.emplace_back());
  }
  out = std::move(values);
}

// Reads the keys of one mapping; keys never asked for are ignored.
class Fields {
 public:
  // Holds a reference to the mapping node, so a Fields must not outlive the parsed tree. from_yaml
  // keeps that tree alive throughout read_config.
  Fields(const Node& map, std::string path) : map_(map), path_(std::move(path)) {}

  // An absent key leaves out as the section started it. A present key, even a null one, goes
  // through read_value, which decides whether null is allowed.
  template <class T>
  void optional(std::string_view key, T& out) const {
    if (const Node* value = map_.find(key)) read_value(*value, child(key), out);
  }

  // A missing key is reported against the mapping's own path and position, e.g. "upstreams[0]:
  // missing field `url`".
  template <class T>
  void required(std::string_view key, T& out) const {
    const Node* value = map_.find(key);
    if (value == nullptr) fail(path_, fmt::format("missing field `{}`", key), map_.pos);
    read_value(*value, child(key), out);
  }

  const Node* find(std::string_view key) const { return map_.find(key); }
  // Top-level keys get no prefix: "" and server give server, then server.bind; list entries give
  // paths like upstreams[0].name.
  std::string child(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

 private:
  const Node& map_;
  std::string path_;
};

void expect_mapping(const Node& node, std::string_view path) {
  if (node.kind != Node::Kind::Mapping) wrong_type(node, path, "a mapping");
}

// Reads a section over `out` when the key is present and not null; the
// caller has set `out` to the value a present section starts from.
template <class Section, class ReadKeys>
void read_section(const Fields& top, std::string_view key, Section& out, const Section& present_start, ReadKeys read_keys) {
  const Node* node = top.find(key);
  if (node == nullptr || is_null(*node)) return;
  const std::string path = top.child(key);
  expect_mapping(*node, path);
  out = present_start;
  read_keys(Fields(*node, path), out);
}

// Appends one entry per list item, in order, to whatever the list already holds. An absent or null
// key leaves the list untouched, and each item must be a mapping.
template <class Entry, class ReadKeys>
void read_entries(const Fields& top, std::string_view key, std::vector<Entry>& out, ReadKeys read_keys) {
  const Node* node = top.find(key);
  if (node == nullptr || is_null(*node)) return;
  const std::string path = top.child(key);
  if (node->kind != Node::Kind::Sequence) wrong_type(*node, path, "a list of mappings");
  for (std::size_t i = 0; i < node->items.size(); ++i) {
    const Node& item = *node->items[i];
    const std::string entry_path = item_path(path, i);
    expect_mapping(item, entry_path);
    read_keys(Fields(item, entry_path), out.emplace_back());
  }
}

// A missing or null document yields the default Config; any other root must be a mapping. Sections
// are looked up by key, so their order in the text does not matter.
Config read_config(const Node* root) {
  Config config;
  if (root == nullptr || is_null(*root)) return config;
  expect_mapping(*root, "");
  const Fields top(*root, "");

  read_section(top, "server", config.server, ServerConfig{}, [](const Fields& f, ServerConfig& s) {
    f.optional("bind", s.bind);
    f.optional("upstream_url", s.upstream_url);
    f.optional("upstream_timeout_secs", s.upstream_timeout_secs);
    f.optional("sanitize_tools", s.sanitize_tools);
    f.optional("cors_allowed_origins", s.cors_allowed_origins);
    f.optional("allowed_hosts", s.allowed_hosts);
    f.optional("header_timeout_secs", s.header_timeout_secs);
    f.optional("body_timeout_secs", s.body_timeout_secs);
    f.optional("write_timeout_secs", s.write_timeout_secs);
    f.optional("keep_alive_timeout_secs", s.keep_alive_timeout_secs);
  });
  read_section(top, "llm", config.llm, LlmConfig{}, [](const Fields& f, LlmConfig& s) {
    f.optional("endpoint", s.endpoint);
    f.optional("model", s.model);
    f.optional("max_context", s.max_context);
    f.optional("temperature", s.temperature);
    f.optional("top_p", s.top_p);
    f.optional("top_k", s.top_k);
    f.optional("repeat_penalty", s.repeat_penalty);
    f.optional("timeout_secs", s.timeout_secs);
  });
  read_section(top, "routing", config.routing, RoutingConfig{}, [](const Fields& f, RoutingConfig& s) {
    f.optional("local_only_intents", s.local_only_intents);
    f.optional("remote_only_intents", s.remote_only_intents);
    f.optional("fast_local_intents", s.fast_local_intents);
    f.optional("confidence_threshold", s.confidence_threshold);
    f.optional("uncertain_fallback_to_remote", s.uncertain_fallback_to_remote);
  });
  read_section(top, "text_compression", config.text_compression, TextCompressionConfig{},
               [](const Fields& f, TextCompressionConfig& s) {
                 f.optional("max_files_in_listing", s.max_files_in_listing);
                 f.optional("max_lines_per_file", s.max_lines_per_file);
                 f.optional("max_diff_hunks", s.max_diff_hunks);
                 f.optional("include_file_sizes", s.include_file_sizes);
                 f.optional("include_timestamps", s.include_timestamps);
               });
  read_section(top, "image_pipeline", config.image_pipeline, ImagePipelineConfig{},
               [](const Fields& f, ImagePipelineConfig& s) {
                 f.optional("enabled", s.enabled);
                 f.optional("max_dimension", s.max_dimension);
                 f.optional("jpeg_quality", s.jpeg_quality);
                 f.optional("strip_metadata", s.strip_metadata);
                 f.optional("ocr_engine", s.ocr_engine);
                 f.optional("ocr_fallback_threshold", s.ocr_fallback_threshold);
                 f.optional("vision_caption_max_tokens", s.vision_caption_max_tokens);
                 f.optional("drop_decorative", s.drop_decorative);
                 f.optional("allowed_extensions", s.allowed_extensions);
                 f.optional("ignored_directories", s.ignored_directories);
               });
  // A present section starts from ToolExecutionConfig{}, whose
  // require_confirmation_for is empty; only the absent section keeps ["rm"].
  read_section(top, "tool_execution", config.tool_execution, ToolExecutionConfig{},
               [](const Fields& f, ToolExecutionConfig& s) {
                 f.optional("enabled", s.enabled);
                 f.optional("allowed_commands", s.allowed_commands);
                 f.optional("command_timeout_sec", s.command_timeout_sec);
                 f.optional("max_output_bytes", s.max_output_bytes);
                 f.optional("require_confirmation_for", s.require_confirmation_for);
               });
  read_section(top, "cache", config.cache, CacheConfig{}, [](const Fields& f, CacheConfig& s) {
    f.optional("enabled", s.enabled);
    f.optional("ttl_minutes", s.ttl_minutes);
    f.optional("similarity_threshold", s.similarity_threshold);
    f.optional("image_hash_cache", s.image_hash_cache);
    f.optional("cache_dir", s.cache_dir);
  });
  read_section(top, "logging", config.logging, LoggingConfig{}, [](const Fields& f, LoggingConfig& s) {
    f.optional("level", s.level);
    f.optional("format", s.format);
    f.optional("file", s.file);
    f.optional("include_request_id", s.include_request_id);
  });
  // name and url are required in each entry; if either is missing, the whole configuration fails.
  read_entries(top, "upstreams", config.upstreams, [](const Fields& f, UpstreamConfig& u) {
    f.required("name", u.name);
    f.required("url", u.url);
    f.optional("api_key", u.api_key);
    f.optional("user_agent", u.user_agent);
    f.optional("models", u.models);
  });
  read_entries(top, "api_key_profiles", config.api_key_profiles, [](const Fields& f, ApiKeyProfile& p) {
    f.required("name", p.name);
    f.required("key", p.key);
    f.required("chain", p.chain);
  });
  return config;
}

// The rules the schema cannot express, in the order they are reported.
std::optional<std::string> first_violation(const Config& c) {
  // The checks run in a fixed order, and only the first failure is returned.
  if (c.server.bind.empty()) return "server.bind must not be empty";
  // Bounded above so that a deadline can never overflow the clock.
  const std::pair<std::string_view, std::uint64_t> timeouts[] = {
      {"header_timeout_secs", c.server.header_timeout_secs},
      {"body_timeout_secs", c.server.body_timeout_secs},
      {"write_timeout_secs", c.server.write_timeout_secs},
      {"keep_alive_timeout_secs", c.server.keep_alive_timeout_secs},
  };
  for (const auto& [key, secs] : timeouts) {
    // Zero is refused, as is anything above kMaxClientTimeoutSecs.
    if (secs < 1 || secs > kMaxClientTimeoutSecs) {
      return fmt::format("server.{} must be between 1 and {}", key, kMaxClientTimeoutSecs);
    }
  }
  if (c.llm.endpoint.empty()) return "llm.endpoint must not be empty";
  // NaN passes: neither comparison holds.
  if (c.routing.confidence_threshold < 0.0F || c.routing.confidence_threshold > 1.0F) {
    return "routing.confidence_threshold must be between 0.0 and 1.0";
  }
  if (c.image_pipeline.max_dimension == 0) return "image_pipeline.max_dimension must be greater than 0";
  if (c.image_pipeline.jpeg_quality < 1 || c.image_pipeline.jpeg_quality > 100) {
    return "image_pipeline.jpeg_quality must be between 1 and 100";
  }
  // Holds views into the upstreams' own strings, valid for as long as c is. A model listed twice
  // is refused, whether within one upstream or across two.
  std::unordered_set<std::string_view> models;
  for (const UpstreamConfig& upstream : c.upstreams) {
    // The message names the upstream by its name, not by its index.
    if (upstream.url.empty()) return fmt::format("upstreams[{}] url must not be empty", upstream.name);
    for (const std::string& model : upstream.models) {
      if (!models.insert(model).second) {
        return fmt::format("upstreams: model '{}' is mapped to multiple upstreams", model);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Parse errors and schema errors both become ConfigError::parse. Any other exception thrown while
// parsing propagates out of this function. Validation runs only on a fully read Config.
Result<Config, ConfigError> Config::from_yaml(std::string_view text) {
  Config config;
  try {
    const yaml::NodePtr root = yaml::parse_document(text);
    config = read_config(root.get());
  } catch (const yaml::ParseError& e) {
    return ConfigError::parse(e.message);
  } catch (const SchemaError& e) {
    return ConfigError::parse(e.message);
  }
  if (auto violation = first_violation(config)) return ConfigError::validation(std::move(*violation));
  return config;
}

}  // namespace korvald

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config_error.hpp"
#include "base/result.hpp"

namespace korvald {

std::string default_bind();
std::string default_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_allowed_commands();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_require_confirmation_for();
std::vector<std::string> default_cors_allowed_origins();

// Upper bound of the server's client timeouts, in seconds (one day).
inline constexpr std::uint64_t kMaxClientTimeoutSecs = 86400;

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  // Origins whose pages may call the proxy; "*" allows every origin.
  std::vector<std::string> cors_allowed_origins = default_cors_allowed_origins();
  // Host names accepted in the Host header besides the loopback ones.
  std::vector<std::string> allowed_hosts;
  // Limits on clients, in seconds: the request head from the first byte
  // (or from the connection's start), one body read or one answer write
  // without progress, and a kept-alive connection with no request.
  std::uint64_t header_timeout_secs = 60;
  std::uint64_t body_timeout_secs = 60;
  std::uint64_t write_timeout_secs = 60;
  std::uint64_t keep_alive_timeout_secs = 75;
  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1F;
  float top_p = 0.9F;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1F;
  std::uint64_t timeout_secs = 30;
  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8F;
  bool uncertain_fallback_to_remote = true;
  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = "tesseract";
  float ocr_fallback_threshold = 0.3F;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();
  bool operator==(const ImagePipelineConfig&) const = default;
};

// A present `tool_execution` section without `require_confirmation_for`
// gets an empty list; only the absent section carries the ["rm"] default
// (Config's member initialiser).
struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for;
  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92F;
  bool image_hash_cache = true;
  std::string cache_dir = ".cache/korvald";
  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  std::optional<std::string> file;
  bool include_request_id = true;
  bool operator==(const LoggingConfig&) const = default;
};

struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::vector<std::string> models;
  bool operator==(const UpstreamConfig&) const = default;
};

struct ApiKeyProfile {
  std::string name;
  std::string key;
  std::vector<std::string> chain;
  bool operator==(const ApiKeyProfile&) const = default;
};

struct UpstreamSelection {
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  bool operator==(const UpstreamSelection&) const = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution{.require_confirmation_for = default_require_confirmation_for()};
  CacheConfig cache;
  LoggingConfig logging;
  std::vector<UpstreamConfig> upstreams;
  std::vector<ApiKeyProfile> api_key_profiles;

  bool operator==(const Config&) const = default;

  // Search order: `requested`, then config/default.yaml, then the per-user
  // file. Notices about a fallback are appended to `notices` (the logger does
  // not exist yet when this runs).
  static Result<Config, ConfigError> load(const std::filesystem::path& requested,
                                          std::vector<std::string>* notices = nullptr);
  static Result<Config, ConfigError> load_from_file(const std::filesystem::path& path);
  // Parses and validates YAML text (load_from_file without the file).
  static Result<Config, ConfigError> from_yaml(std::string_view text);

  UpstreamSelection resolve_upstream(std::string_view model,
                                     const std::optional<std::string>& token) const;
};

}  // namespace korvald

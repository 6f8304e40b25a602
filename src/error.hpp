#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/assert/source_location.hpp>

#include "config/config_error.hpp"
#include "base/result.hpp"

namespace korvald {

// A plain HTTP answer, independent of the server library.
struct ErrorResponse {
  unsigned status = 500;
  std::string content_type;
  std::string body;
};

// The request-side error. Each kind fixes its status and code.
class Error {
 public:
  enum class Kind {
    Config, Http, Json, Llm, Intent, Image, Io, Timeout, InvalidRequest, Upstream, Routing, ToolExecution
  };

  // Result<T, Error>::error() on a success yields a default value: an Io
  // error with no OS code and no text. Nothing raises it.
  Error() : Error(Kind::Io, {}) {}

  static Error config(ConfigError e);
  // Http and Json wrap a library error, represented by its text.
  static Error http(std::string library_message);
  static Error json(std::string library_message);
  static Error io(std::error_code code);
  // An I/O error of kind "other" with its own text (e.g. "Server error: ...").
  static Error io_other(std::string message);
  // The text variants: Llm, Intent, Image, Timeout, InvalidRequest, Upstream,
  // Routing, ToolExecution.
  static Error text(Kind kind, std::string message);
  static Error upstream(std::string message) { return text(Kind::Upstream, std::move(message)); }

  Kind kind() const { return kind_; }
  unsigned status() const;
  std::string_view code() const;
  // "Upstream error: Failed to call upstream: ..."
  std::string display() const;
  // Variant name and payload: Config(Validation("Invalid bind address: ..."))
  std::string debug() const;
  // Text of the underlying cause: the ConfigError for Config, the wrapped error
  // for Http, Json and Io; none for text variants.
  std::optional<std::string> cause() const;
  const std::optional<ConfigError>& config_error() const { return config_; }
  const std::string& payload() const { return payload_; }
  // The wrapped OS error of an Io error; empty for Io errors of kind "other".
  const std::error_code& io_error() const { return io_; }

  // {"error":{"code":CODE,"message":DISPLAY}} with status and JSON content type.
  ErrorResponse into_response() const;

 private:
  Error(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
  std::optional<ConfigError> config_;
  std::error_code io_;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// An error's text followed by each underlying cause, joined by " → ".
std::string error_chain(const Error& e);

}  // namespace korvald

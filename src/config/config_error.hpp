#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/assert/source_location.hpp>

namespace korvald {

// Configuration errors. FileRead carries the OS error, Parse the YAML
// reader's message, NotFound and Validation a sentence.
class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  // Result<T, ConfigError>::error() on a success yields a default value: a
  // Validation error with no text. Nothing raises it.
  ConfigError() : ConfigError(Kind::Validation, {}) {}

  static ConfigError file_read(std::error_code code, std::string detail = {});
  static ConfigError parse(std::string message);
  static ConfigError not_found(std::string message);
  static ConfigError validation(std::string message);

  Kind kind() const { return kind_; }
  // The payload: the sentence for text variants, the underlying error's text otherwise.
  const std::string& message() const { return message_; }
  const std::error_code& io_error() const { return io_; }

  // "Invalid configuration: server.bind must not be empty"
  std::string display() const;
  // Variant name and payload: Validation("server.bind must not be empty")
  std::string debug() const;
  // Text of the underlying cause (FileRead, Parse), if any.
  std::optional<std::string> cause() const;

  bool operator==(const ConfigError&) const = default;

 private:
  ConfigError(Kind kind, std::string message, std::error_code io = {})
      : kind_(kind), message_(std::move(message)), io_(io) {}
  Kind kind_;
  std::string message_;
  std::error_code io_;
};

[[noreturn]] void throw_exception_from_error(const ConfigError& e, const boost::source_location& loc);

// Quoted form of a string: double quotes, backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text);
// Exact-match overloads: an unqualified call with a std::string or a literal
// would otherwise pick std::quoted through argument-dependent lookup.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

}  // namespace korvald

/*
 * Builds configuration errors through one factory per kind and renders them three ways: display
 * for users, debug as the variant name with an escaped payload, and cause for the underlying text.
 * FileRead keeps the OS error code, which debug prints along with its kind. quoted escapes the
 * payloads in the debug forms, and throw_exception_from_error raises a std::runtime_error that
 * carries the display text.
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace korvald {

ConfigError ConfigError::file_read(std::error_code code, std::string detail) {
  std::string text = code.message();
  // A non-empty detail replaces the OS message, as read_text_file does for invalid UTF-8, while
  // the code itself is still kept for debug.
  if (!detail.empty()) text = detail;
  return ConfigError(Kind::FileRead, std::move(text), code);
}

ConfigError ConfigError::parse(std::string message) { return ConfigError(Kind::Parse, std::move(message)); }

ConfigError ConfigError::not_found(std::string message) {
  return ConfigError(Kind::NotFound, std::move(message));
}

ConfigError ConfigError::validation(std::string message) {
  return ConfigError(Kind::Validation, std::move(message));
}

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead: return "Failed to read configuration file: " + message_;
    case Kind::Parse: return "Failed to parse configuration: " + message_;
    case Kind::NotFound: return "Configuration file not found: " + message_;
    case Kind::Validation: return "Invalid configuration: " + message_;
  }
  // Reached only when kind_ holds a value outside the four enumerators; the bare message is
  // returned then.
  return message_;
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead:
      // A zero code converts to false, so such an error prints only the quoted message.
      if (io_) {
        return fmt::format("FileRead(Os {{ code: {}, kind: {}, message: {} }})", io_.value(), os_error_kind(io_.value()),
                           quoted(message_));
      }
      return fmt::format("FileRead({})", quoted(message_));
    case Kind::Parse: return fmt::format("Parse({})", quoted(message_));
    case Kind::NotFound: return fmt::format("NotFound({})", quoted(message_));
    case Kind::Validation: return fmt::format("Validation({})", quoted(message_));
  }
  return quoted(message_);
}

std::optional<std::string> ConfigError::cause() const {
  // NotFound and Validation carry a sentence of their own rather than an underlying error, so they
  // report no cause.
  if (kind_ == Kind::FileRead || kind_ == Kind::Parse) return message_;
  return std::nullopt;
}

void throw_exception_from_error(const ConfigError& e, const boost::source_location&) {
  throw std::runtime_error(e.display());
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace korvald

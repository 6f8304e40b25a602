/*
 * Maps each error kind to its debug name, display prefix, HTTP status and machine code through one
 * table indexed by the enum, and builds the display, debug, cause and JSON response forms from it.
 * Io errors keep their error_code and Config errors keep their ConfigError, so debug and cause can
 * show the wrapped detail. error_chain joins the display text with the cause and, for
 * configuration errors, the ConfigError's own cause.
 */
#include "error.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <stdexcept>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/os_error.hpp"

namespace korvald {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  unsigned status;
  std::string_view code;
};

// Indexed by Error::Kind, in declaration order.
constexpr std::array<KindInfo, 12> kKinds{{
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
}};

// at() throws std::out_of_range for a value past the twelve rows, so each new Kind needs a row
// here at the same position as in the enum.
const KindInfo& info(Error::Kind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

// Errors from asio arrive converted from boost::system, whose system category
// is a different object from std::system_category but carries errno values.
bool is_os_error(const std::error_code& code) {
  // Matching by name lets both the boost and the std system categories count as OS errors, along
  // with the generic category.
  const std::string_view category = code.category().name();
  return category == "system" || category == "generic";
}


}  // namespace

Error Error::config(ConfigError e) {
  Error out(Kind::Config, e.display());
  out.config_ = std::move(e);
  return out;
}

Error Error::http(std::string library_message) { return Error(Kind::Http, std::move(library_message)); }

Error Error::json(std::string library_message) { return Error(Kind::Json, std::move(library_message)); }

Error Error::io(std::error_code code) {
  // For example, code 98 in the system category gives "Address already in use (os error 98)"; a
  // code from any other category keeps only its message.
  Error out(Kind::Io, is_os_error(code) ? fmt::format("{} (os error {})", code.message(), code.value())
                                        : code.message());
  out.io_ = code;
  return out;
}

Error Error::io_other(std::string message) { return Error(Kind::Io, std::move(message)); }

Error Error::text(Kind kind, std::string message) { return Error(kind, std::move(message)); }

unsigned Error::status() const { return info(kind_).status; }

std::string_view Error::code() const { return info(kind_).code; }

std::string Error::display() const {
  const std::string_view prefix = info(kind_).prefix;
  std::string out;
  out.reserve(prefix.size() + payload_.size());
  out.append(prefix);
  out.append(payload_);
  return out;
}

// Debug forms:
//   Config(Validation("Invalid bind address: ..."))
//   Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" })
//   Io(Custom { kind: Other, error: "Server error: ..." })   (io_other, or a non-OS category)
//   Upstream("Failed to call upstream: ...")                  (every text variant, Http, Json)
std::string Error::debug() const {
  const std::string_view name = info(kind_).name;
  // A Config error made through text() has no ConfigError and falls through to the quoted payload
  // form below.
  if (kind_ == Kind::Config && config_) return fmt::format("{}({})", name, config_->debug());
  if (kind_ == Kind::Io) {
    if (io_ && is_os_error(io_)) {
      return fmt::format("Io(Os {{ code: {}, kind: {}, message: {} }})", io_.value(),
                         os_error_kind(io_.value()), quoted(io_.message()));
    }
    // io_ is empty for io_other and for a default-constructed Error, so their payload is shown
    // instead; a non-OS code shows its own message.
    return fmt::format("Io(Custom {{ kind: Other, error: {} }})", quoted(io_ ? io_.message() : payload_));
  }
  return fmt::format("{}({})", name, quoted(payload_));
}

std::optional<std::string> Error::cause() const {
  switch (kind_) {
    case Kind::Config:
      if (config_) return config_->display();
      return payload_;
    case Kind::Http:
    case Kind::Json:
    case Kind::Io: return payload_;
    // Text variants have no separate cause, so error_chain shows only their display text.
    default: return std::nullopt;
  }
}

ErrorResponse Error::into_response() const {
  // Insertion order is serialisation order; "code" < "message" also keeps
  // the keys in ascending byte order like the other documents we build.
  boost::json::object inner;
  inner["code"] = code();
  inner["message"] = display();
  boost::json::object outer;
  outer["error"] = std::move(inner);
  return ErrorResponse{status(), "application/json", boost::json::serialize(outer)};
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  // The source location is ignored; the exception carries only the display text.
  throw std::runtime_error(e.display());
}

std::string error_chain(const Error& e) {
  std::string out = e.display();
  const auto append = [&out](const std::string& part) {
    out += " → ";
    out += part;
  };
  // For example, an Io error with payload P yields "IO error: P → P", since its cause is the
  // payload itself. The ConfigError's inner cause is appended only after a cause was found.
  if (auto cause = e.cause()) {
    append(*cause);
    if (const auto& config = e.config_error()) {
      if (auto inner = config->cause()) append(*inner);
    }
  }
  return out;
}

}  // namespace korvald

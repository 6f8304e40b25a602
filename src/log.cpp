/*
 * Maps each log target to its logger name and returns the registered spdlog logger of that name,
 * or one shared logger with a null sink while none is registered.
 */
#include "log.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace korvald {

const char* target_name(LogTarget target) {
  switch (target) {
    case LogTarget::Main: return "korvald";
    case LogTarget::Config: return "korvald::config";
    case LogTarget::Server: return "korvald::server";
  }
  return "korvald";
}

std::shared_ptr<spdlog::logger> logger(LogTarget target) {
  if (auto found = spdlog::get(target_name(target))) return found;
  static const auto discard =
      std::make_shared<spdlog::logger>("discard", std::make_shared<spdlog::sinks::null_sink_mt>());
  return discard;
}

}  // namespace korvald

#pragma once

#include <memory>

#include <spdlog/logger.h>

// Every value that a client or a back end supplies goes through log_safe.
#include "base/text.hpp"

namespace korvald {

// The three log targets. The process installs one logger per target at
// start-up; before that (and in unit tests) the logger discards everything.
enum class LogTarget { Main, Config, Server };

const char* target_name(LogTarget target);  // "korvald", "korvald::config", "korvald::server"
std::shared_ptr<spdlog::logger> logger(LogTarget target);

}  // namespace korvald

#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace korvald::test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// While it lives, the logger registered under `name` keeps every message it
// is given (at any level), so a test can assert what was logged. Header-only:
// the test binaries that use it already link spdlog.
class LogCapture {
 public:
  explicit LogCapture(std::string name) : name_(std::move(name)), sink_(std::make_shared<Sink>()) {
    spdlog::drop(name_);
    auto logger = std::make_shared<spdlog::logger>(name_, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(std::move(logger));
  }
  ~LogCapture() { spdlog::drop(name_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };

  std::string name_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace korvald::test

#pragma once

// The korvald binary serving a test configuration on a loopback port that
// was free just before start. Proxy variables are removed from its
// environment so that back-end requests stay on loopback.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace korvald::test {

class KorvaldProcess {
 public:
  // `config_yaml` receives the bind address ("127.0.0.1:PORT") and returns
  // the configuration text. A lost race for the port is retried with
  // another one; throws when the binary does not start serving.
  explicit KorvaldProcess(const std::function<std::string(const std::string& bind)>& config_yaml);

  unsigned short port() const { return port_; }
  Process& process() { return *process_; }

  // Standard output so far (the log lines).
  const std::string& logs();
  // Waits until `text` appears in standard output after byte `from`.
  bool wait_for_log(const std::string& text, std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<Process> process_;
};

// Starts the binary with `--config <path>` in `dir` (not waiting for it to
// serve), with a clean, proxy-free environment.
std::unique_ptr<Process> start_korvald(const TempDir& dir, const std::string& config_text);

}  // namespace korvald::test

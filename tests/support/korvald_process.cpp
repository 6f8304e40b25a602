/*
 * Starts the korvald binary from a temporary directory and waits until it accepts connections.
 * start_korvald writes the configuration file and sets the arguments, working directory and a
 * reduced environment. KorvaldProcess retries with a fresh port, because the port returned by
 * free_loopback_port can be taken before the binary binds it. Logs are the child's standard
 * output, read through Process.
 */
#include "support/korvald_process.hpp"

#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

namespace korvald::test {

using namespace std::chrono_literals;

namespace {

// A successful TCP connect within one second means the binary is serving; a refused or timed-out
// connect means not yet.
bool accepts_connections(unsigned short port) {
  try {
    HttpClient probe(port, 1s);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::unique_ptr<Process> start_korvald(const TempDir& dir, const std::string& config_text) {
  const auto config = dir.write("korvald.yaml", config_text);
  ProcessOptions options;
  options.program = KORVALD_BINARY;
  options.args = {"--config", config.string()};
  // std::nullopt removes a variable from the child's environment, and HOME points into the
  // temporary directory.
  options.env = {{"NO_COLOR", "1"}, {"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    options.env[name] = std::nullopt;
  }
  options.cwd = dir.path();
  return std::make_unique<Process>(options);
}

KorvaldProcess::KorvaldProcess(const std::function<std::string(const std::string& bind)>& config_yaml) {
  std::string last_output;
  // Up to five attempts. Each waits up to 10 s but gives up as soon as the process exits, for
  // example after a failed bind.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = free_loopback_port();
    auto process = start_korvald(dir_, config_yaml("127.0.0.1:" + std::to_string(port_)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && process->running()) {
      if (accepts_connections(port_)) {
        process_ = std::move(process);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!process_) {
      // A failed attempt is killed, and only the last attempt's output goes into the error
      // message.
      process->kill();
      last_output = process->out() + process->err();
    }
  }
  if (!process_) throw std::runtime_error("korvald did not start serving: " + last_output);
}

const std::string& KorvaldProcess::logs() {
  process_->poll_output();
  return process_->out();
}

bool KorvaldProcess::wait_for_log(const std::string& text, std::size_t from, std::chrono::milliseconds timeout) {
  return process_->wait_for_output(
      [&](const std::string& out, const std::string&) {
        // Only matches that start at or after byte `from` count.
        return out.size() > from && out.find(text, from) != std::string::npos;
      },
      timeout);
}

}  // namespace korvald::test

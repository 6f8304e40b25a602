#pragma once

// A small blocking HTTP/2 client (prior knowledge, clear text) for tests that
// need control over frames: several streams on one connection, resets, a
// small receive window. Every wait is bounded by the client's timeout.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace korvald::test {

struct H2Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> data_frames;  // the body as its DATA frames brought it
  bool ended = false;                    // END_STREAM arrived
  std::optional<std::uint32_t> reset;    // RST_STREAM from the server, with its code
  bool closed = false;

  std::optional<std::string> header(std::string_view name) const;
};

struct H2Options {
  std::chrono::milliseconds timeout{10000};
  // The stream window advertised in the client's SETTINGS.
  std::uint32_t stream_window = 65535;
  // Off: the client never opens the window again by itself (see consume).
  bool auto_window_update = true;
};

class H2Client {
 public:
  explicit H2Client(unsigned short port, H2Options options = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Starts a request and returns its stream id; a ":authority" among the
  // headers replaces the client's own. `body`, when given, is sent
  // after the head; without it the head ends the stream unless `open` is set.
  std::int32_t submit(std::string_view method, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::optional<std::string> body = std::nullopt, bool open = false);
  void reset(std::int32_t stream, std::uint32_t code);
  // Gives back `n` received bytes of the stream's window (with auto update off).
  void consume(std::int32_t stream, std::size_t n);

  // Sends what is queued and reads until `done` holds, the server closes or
  // the timeout passes; returns whether `done` held.
  bool run_until(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> timeout = {});
  // Runs until the stream is closed; returns its answer.
  const H2Answer& wait(std::int32_t stream);
  const H2Answer& answer(std::int32_t stream) { return answers_[stream]; }

  std::optional<std::uint32_t> goaway() const { return goaway_; }
  bool connection_closed() const { return closed_; }

 private:
  struct Callbacks;
  void flush();

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  H2Options options_;
  std::string authority_;
  std::map<std::int32_t, H2Answer> answers_;
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies_;  // unsent request bodies
  std::optional<std::uint32_t> goaway_;
  bool closed_ = false;
};

}  // namespace korvald::test

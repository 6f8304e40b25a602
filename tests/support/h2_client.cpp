/*
 * Implements a blocking HTTP/2 test client using nghttp2 over a plain loopback TCP socket. nghttp2
 * queues outgoing frames in memory, and flush drains them to the socket. run_until polls and feeds
 * received bytes to nghttp2_session_mem_recv, whose callbacks in Callbacks fill the per-stream
 * H2Answer entries in answers_ and record GOAWAY. Request bodies wait in bodies_ until nghttp2
 * pulls them through read_body. Each public action ends with flush so its frames leave at once,
 * but received frames are processed only inside run_until and wait.
 */
#include "support/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace korvald::test {

namespace {

// The entry only points at the strings' storage, so both strings must stay alive until the submit
// call that takes the array.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Returns the first field whose name matches, ignoring case. ":status" is never found here because
// on_header stores it separately.
std::optional<std::string> H2Answer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The session's user pointer is the H2Client itself (passed to nghttp2_session_client_new2), so
// of() casts it back.
struct H2Client::Callbacks {
  static H2Client& of(void* user) { return *static_cast<H2Client*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    // operator[] creates an empty answer if the stream has none yet.
    H2Answer& a = of(user).answers_[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    // ":status" is parsed into status; every other field, including other pseudo-headers, is kept
    // in wire order.
    if (n == ":status") {
      a.status = static_cast<unsigned>(std::stoul(v));
    } else {
      a.headers.emplace_back(n, v);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    H2Answer& a = of(user).answers_[id];
    a.body.append(reinterpret_cast<const char*>(data), len);
    // Each chunk nghttp2 reports is appended to body and also kept as its own entry, so tests can
    // see how the body was split.
    a.data_frames.emplace_back(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Client& c = of(user);
    // Only the error code of the latest GOAWAY is kept.
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = frame->goaway.error_code;
    if (frame->hd.type == NGHTTP2_RST_STREAM) c.answers_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    // END_STREAM can arrive on HEADERS (a head-only answer) or on DATA. The closed flag is set
    // separately by on_close, which also fires after a reset.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      c.answers_[frame->hd.stream_id].ended = true;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    of(user).answers_[id].closed = true;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    // Copies up to `length` bytes from the saved offset. When the whole body is sent, it sets EOF,
    // which ends the stream with that DATA frame, and drops the entry. For example, a 40000-byte
    // body read in 16384-byte requests goes out as 16384, 16384 and 7232 bytes, the last with EOF.
    // An empty body ends at once with an empty DATA frame.
    auto& [body, offset] = of(user).bodies_[id];
    const std::size_t n = std::min(length, body.size() - offset);
    std::copy_n(body.data() + offset, n, buf);
    offset += n;
    if (offset == body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      of(user).bodies_.erase(id);
    }
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(unsigned short port, H2Options options) : options_(options) {
  authority_ = "127.0.0.1:" + std::to_string(port);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // With automatic window updates off, nghttp2 sends no WINDOW_UPDATE by itself. Only consume
  // reopens the window, which lets a test keep a stream's window shut.
  if (!options_.auto_window_update) nghttp2_option_set_no_auto_window_update(option, 1);
  // Tests send what the server advertises it does not take.
  nghttp2_option_set_max_send_header_block_length(option, 1024 * 1024);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // stream_window is the number of bytes the server may send on each stream before it needs a
  // WINDOW_UPDATE; flush below sends this SETTINGS frame.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.stream_window}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  flush();
}

H2Client::~H2Client() {
  nghttp2_session_del(session_);
  ::close(fd_);
}

// Sends the pseudo-headers in the order method, scheme, authority, path, followed by the caller's
// headers. A caller ":authority" replaces the client's own instead of being sent twice.
std::int32_t H2Client::submit(std::string_view method, std::string_view path,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::optional<std::string> body, bool open) {
  const std::string m(method);
  const std::string p(path);
  const std::string scheme = "http";
  const std::string names[] = {":method", ":scheme", ":authority", ":path"};
  std::string authority = authority_;
  std::vector<nghttp2_nv> rest;
  for (const auto& [n, v] : headers) {
    if (n == ":authority") {
      authority = v;
    } else {
      rest.push_back(nv(n, v));
    }
  }
  // The fields point into m, p, scheme, authority, names and the caller's headers, all of which
  // outlive the submit calls below.
  std::vector<nghttp2_nv> fields{nv(names[0], m), nv(names[1], scheme), nv(names[2], authority), nv(names[3], p)};
  fields.insert(fields.end(), rest.begin(), rest.end());
  std::int32_t id = 0;
  if (body) {
    nghttp2_data_provider provider{};
    provider.read_callback = Callbacks::read_body;
    id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &provider, nullptr);
    // The body is stored once the id is known. read_body is first called from the mem_send in
    // flush below, so the entry exists by then.
    if (id > 0) bodies_[id] = {std::move(*body), 0};
  } else {
    // Without a body, `open` leaves the stream open after HEADERS, for example so a test can reset
    // it later. Stream id -1 lets nghttp2 assign a new stream.
    const std::uint8_t flags = open ? NGHTTP2_FLAG_NONE : NGHTTP2_FLAG_END_STREAM;
    id = nghttp2_submit_headers(session_, flags, -1, nullptr, fields.data(), fields.size(), nullptr);
  }
  if (id <= 0) throw std::runtime_error("submit failed");
  // Creating the answer now lets answer() and wait() see the stream before any frame arrives.
  answers_[id];
  flush();
  return id;
}

void H2Client::reset(std::int32_t stream, std::uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, code);
  flush();
}

void H2Client::consume(std::int32_t stream, std::size_t n) {
  // Marks n bytes of the stream as processed; with automatic updates off, this is what yields the
  // WINDOW_UPDATE that flush sends.
  nghttp2_session_consume(session_, stream, n);
  flush();
}

// Repeats mem_send until nothing is queued (0) or an error occurs (<0). Each chunk is written in
// full, retrying after partial writes and EINTR. Any other send error marks the connection closed.
// MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE.
void H2Client::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return;
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(n)) {
      const ssize_t w = ::send(fd_, data + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        closed_ = true;
        return;
      }
      sent += static_cast<std::size_t>(w);
    }
  }
}

bool H2Client::run_until(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> timeout) {
  // Without a timeout argument, the deadline comes from options_.timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(options_.timeout);
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    // Flushing first sends frames that callbacks queued during the last receive, such as SETTINGS
    // acknowledgements or window updates.
    if (!closed_) flush();
    // done is checked before closed, so a condition met by the connection's final bytes still
    // counts as success.
    if (done()) return true;
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A poll timeout or interruption just loops, and the deadline check above ends the wait.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // Both EOF (0) and an error (<0) mark the connection closed. The loop still runs once more so
    // done gets a last check.
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    // Callbacks run inside mem_recv. A protocol error reported here marks the connection closed.
    if (nghttp2_session_mem_recv(session_, buffer.data(), static_cast<std::size_t>(n)) < 0) closed_ = true;
  }
}

const H2Answer& H2Client::wait(std::int32_t stream) {
  // Throws instead of returning an answer whose stream is still open; an unknown id gets an empty
  // entry and times out.
  if (!run_until([&] { return answers_[stream].closed; })) {
    throw std::runtime_error("stream " + std::to_string(stream) + " not closed in time");
  }
  return answers_[stream];
}

}  // namespace korvald::test

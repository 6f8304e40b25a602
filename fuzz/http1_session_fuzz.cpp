// The HTTP/1.1 session (and, built with KORVALD_FUZZ_HTTP2, the HTTP/2 one:
// every input then follows the connection preface): any byte stream from a
// client ends with the connection closed and the session finished within a
// bound, never with a crash, a leak or a stuck task. The real session runs over a socket pair on
// a private loop; back ends are a bound port that refuses every connection,
// so a request that gets as far as forwarding fails at once.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "server/app_state.hpp"
#include "server/inbound/connection.hpp"
#include "server/inbound/router.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Local = net::local::stream_protocol;

struct Harness {
  net::io_context io{1};
  // Bound and never listening: connections to it are refused, and while it
  // stays open no one else can take the port.
  tcp::acceptor refuser{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<korvald::AppState> state;
  std::shared_ptr<const korvald::Router> router;

  Harness() {
    const std::string port = std::to_string(refuser.local_endpoint().port());
    korvald::Config config;
    config.server.bind = "127.0.0.1:8080";
    config.server.upstream_url = "http://127.0.0.1:" + port + "/v1";
    config.llm.endpoint = "http://127.0.0.1:" + port + "/v1/chat/completions";
    config.server.header_timeout_secs = 1;
    config.server.body_timeout_secs = 1;
    config.server.write_timeout_secs = 1;
    config.server.keep_alive_timeout_secs = 1;
    auto created = korvald::AppState::create(std::move(config), io);
    if (!created) {
      std::fprintf(stderr, "state: %s\n", created.error().display().c_str());
      std::abort();
    }
    state = *created;
    router = std::make_shared<const korvald::Router>(state);
  }
};

Harness& harness() {
  static Harness* h = new Harness;  // lives as long as the process
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  korvald::Socket server(h.io);
  server.assign(tcp::v4(), fds[0]);
  Local::socket client(h.io);
  client.assign(Local(), fds[1]);

  bool served = false;
  bool answered = false;
  net::co_spawn(h.io, korvald::serve_connection(std::move(server), h.router),
                [&served](const std::exception_ptr&) { served = true; });
#ifdef KORVALD_FUZZ_HTTP2
  std::string request = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
#else
  std::string request;
#endif
  request.append(reinterpret_cast<const char*>(data), size);
  net::co_spawn(
      h.io,
      [&]() -> net::awaitable<void> {
        co_await net::async_write(client, net::buffer(request), net::as_tuple(net::use_awaitable));
        boost::system::error_code ignored;
        client.shutdown(Local::socket::shutdown_send, ignored);
      },
      net::detached);
  net::co_spawn(
      h.io,
      [&]() -> net::awaitable<void> {
        std::array<char, 16384> scratch;
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(net::buffer(scratch), net::as_tuple(net::use_awaitable));
          if (ec) break;
        }
        answered = true;
      },
      net::detached);

  h.io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(served && answered) && std::chrono::steady_clock::now() < deadline)
    h.io.run_one_for(std::chrono::milliseconds(50));
  if (!(served && answered)) {
    std::fprintf(stderr, "session still running after 5 s (served=%d closed=%d)\n", served, answered);
    std::abort();
  }
  // The session lingers on its socket until the client closes; let it go.
  boost::system::error_code ignored;
  client.close(ignored);
  while (h.io.poll() > 0) {
  }
  return 0;
}

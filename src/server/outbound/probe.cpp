/*
 * Turns an upstream URL into a "host:port" and checks in the background whether a TCP connection
 * to it opens, logging one outcome line. probe_upstream builds a shared Probe on a fresh strand
 * and spawns run_probe there. The coroutine splits the address and uses it directly when it is an
 * IP literal with a port; otherwise it resolves the name. It then tries each endpoint in turn. A
 * five-second timer on the same strand runs alongside, and the settled flag lets only the first of
 * reachable, unreachable or timeout be logged.
 */
#include "server/outbound/probe.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "log.hpp"

namespace korvald {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Used both by the timer and by the timeout log line, which prints its count in seconds.
constexpr auto kProbeDeadline = std::chrono::seconds(5);

// Used when the text does not parse as a URI with a host: drops everything through the first
// "://", keeps the part before the next '/', and appends ":443", so "api.example/v1" gives
// "api.example:443".
std::string fallback_address(std::string_view text) {
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    text.remove_prefix(scheme_end + 3);
  }
  return std::string(text.substr(0, text.find('/'))) + ":443";
}

}  // namespace

std::string probe_address(std::string_view upstream_url) {
  const auto parsed = boost::urls::parse_uri(upstream_url);
  if (!parsed || parsed->encoded_host().empty()) return fallback_address(upstream_url);
  const boost::urls::url_view& url = *parsed;

  std::string host;
  const auto type = url.host_type();
  if (type == boost::urls::host_type::ipv6 || type == boost::urls::host_type::ipvfuture) {
    host = "[" + std::string(url.encoded_host_address()) + "]";
  } else {
    host = url.host();
  }
  if (url.has_port() && !url.port().empty()) return host + ":" + std::string(url.port());
  return host + (url.scheme_id() == boost::urls::scheme::http ? ":80" : ":443");
}

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Everything the probe and its deadline share. Both run on one strand, so
// whichever finishes first reports, and the other stays quiet.
struct Probe {
  // The resolver, socket and timer all run on the one strand, so the timer handler and the
  // coroutine never run at once and settled needs no lock.
  explicit Probe(const Strand& strand, std::string address_text)
      : address(std::move(address_text)), resolver(strand), socket(strand), deadline(strand) {}

  // Every report returns at once after the first one, so a connect or resolve that finishes after
  // the timeout does not log a second outcome.
  void report_reachable() {
    if (settled) return;
    settled = true;
    logger(LogTarget::Server)->info("TCP probe {} → reachable", address);
  }
  void report_unreachable(std::string_view why) {
    if (settled) return;
    settled = true;
    logger(LogTarget::Server)->error("TCP probe {} → unreachable: {}", address, why);
  }
  void report_timeout() {
    if (settled) return;
    settled = true;
    logger(LogTarget::Server)->error("TCP probe {} → timed out ({}s)", address, kProbeDeadline.count());
  }

  std::string address;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer deadline;
  // Set by the first report; run_probe also reads it between endpoints to stop after a timeout.
  bool settled = false;
};

// Both views point into Probe::address and are valid only while the probe lives.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// A bracketed host loses its brackets, and what follows ']' (minus one ':') is the port. Otherwise
// the last ':' splits, so "h:443" gives {"h", "443"} and a text with no colon gives an empty port.
HostPort split_address(std::string_view address) {
  if (address.starts_with('[')) {
    if (const auto close = address.find(']'); close != std::string_view::npos) {
      std::string_view rest = address.substr(close + 1);
      if (rest.starts_with(':')) rest.remove_prefix(1);
      return {address.substr(1, close - 1), rest};
    }
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {address, {}};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// Skips resolution when the host is an IP literal and the port is non-empty decimal digits that
// fit in 16 bits; anything else returns nullopt and goes to the resolver.
std::optional<tcp::endpoint> literal_endpoint(const HostPort& target) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(target.host, ec);
  if (ec) return std::nullopt;
  std::uint16_t port = 0;
  const char* end = target.port.data() + target.port.size();
  const auto [stop, err] = std::from_chars(target.port.data(), end, port);
  if (err != std::errc() || stop != end || target.port.empty()) return std::nullopt;
  return tcp::endpoint(ip, port);
}

asio::awaitable<void> run_probe(std::shared_ptr<Probe> probe) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  // The deadline closes the I/O objects, so a hung resolution or connection
  // completes; it reports at once, even while a resolution is still running.
  probe->deadline.expires_after(kProbeDeadline);
  // ec is set when the timer is cancelled, which StopDeadline does on every exit, so a finished
  // probe's handler does nothing.
  probe->deadline.async_wait([probe](boost::system::error_code ec) {
    if (ec) return;
    probe->report_timeout();
    probe->resolver.cancel();
    boost::system::error_code ignored;
    probe->socket.close(ignored);
  });
  // Cancelling on every co_return makes the timer handler run early and drop its copy of the
  // shared Probe, instead of holding it for the rest of the five seconds.
  struct StopDeadline {
    Probe& p;
    ~StopDeadline() { p.deadline.cancel(); }
  } stop_deadline{*probe};

  const HostPort target = split_address(probe->address);
  std::vector<tcp::endpoint> endpoints;
  if (auto literal = literal_endpoint(target)) {
    endpoints.push_back(*literal);
  } else {
    // After a timeout the resolver was cancelled, so this ends with an error; report_unreachable
    // then stays silent because the probe is already settled.
    auto [ec, results] = co_await probe->resolver.async_resolve(target.host, target.port, tuple);
    if (ec) {
      probe->report_unreachable(ec.message());
      co_return;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // A resolution can succeed with no entries; that case is reported with its own text.
  if (endpoints.empty()) {
    probe->report_unreachable("could not resolve to any address");
    co_return;
  }

  boost::system::error_code last;
  for (const tcp::endpoint& endpoint : endpoints) {
    // After a timeout the timer has closed the socket, so the loop stops rather than trying the
    // next endpoint.
    if (probe->settled) co_return;
    boost::system::error_code ignored;
    // Closing first resets the socket left open by a failed connect to the previous endpoint.
    probe->socket.close(ignored);
    auto [ec] = co_await probe->socket.async_connect(endpoint, tuple);
    if (!ec) {
      // The connection is closed at once, because only whether it opens is checked.
      probe->socket.close(ignored);
      probe->report_reachable();
      co_return;
    }
    last = ec;
  }
  // Only the last endpoint's error is logged when all of them fail.
  probe->report_unreachable(last.message());
}

}  // namespace

// Each call gets its own strand, so probes never share state. The coroutine and the timer handler
// each hold the shared_ptr, so the Probe outlives this function.
void probe_upstream(const asio::any_io_executor& executor, std::string_view address) {
  const Strand strand = asio::make_strand(executor);
  auto probe = std::make_shared<Probe>(strand, std::string(address));
  asio::co_spawn(strand, run_probe(std::move(probe)), asio::detached);
}

}  // namespace korvald

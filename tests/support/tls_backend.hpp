#pragma once

// An https back end for tests: a certificate authority made at run time (no
// private key is kept anywhere but in memory), a server certificate it
// signs, and a server on 127.0.0.1 with an ephemeral port, served by its own
// thread, answering every request with "secure:" and the request's target.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace korvald::test {

struct TestCertificates {
  std::string ca_pem;      // the authority's certificate
  std::string server_pem;  // the server's certificate, signed by the authority
  std::string server_key_pem;

  // The server certificate names only these DNS names.
  static TestCertificates make(const std::vector<std::string>& dns_names);
};

class TlsBackend {
 public:
  explicit TlsBackend(const TestCertificates& certificates);
  ~TlsBackend();
  TlsBackend(const TlsBackend&) = delete;
  TlsBackend& operator=(const TlsBackend&) = delete;

  std::uint16_t port() const { return port_; }
  // Requests answered so far (a refused handshake answers none).
  std::size_t answered() const { return answered_.load(); }
  std::size_t connections_accepted() const { return accepted_.load(); }

 private:
  void accept_loop();

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace korvald::test

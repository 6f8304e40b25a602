/*
 * Creates, in memory, a P-256 certificate authority and a server certificate it signs, handed out
 * as PEM text, and runs an HTTPS server with them. The constructor loads the server chain and key,
 * binds a loopback port and queues the first accept before starting the io_context thread, so run
 * has work to do. accept_loop rearms itself after each accepted socket and spawns one coroutine
 * per connection, which does the TLS handshake and then answers requests in turn. The counters are
 * atomics because tests read them from another thread. The destructor hands shutdown to the io
 * thread and joins it.
 */
#include "support/tls_backend.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/mock_backend.hpp"
#include <fmt/format.h>

namespace korvald::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// One deleter for the three OpenSSL types, picked by overload on the pointer type.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context names both issuer and subject, so "hash" and "keyid:always" values can read the
// right certificate; X509_add_ext adds a copy, so the local extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, issued by `issuer` (itself
// when null); signed later, once its extensions are in.
Cert new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The value 2 denotes X.509 version 3, which the extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day ahead, so a small clock difference does not make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A null issuer makes the certificate name itself as issuer, that is self-issued.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Either argument may be null; the key is written unencrypted.
std::string to_pem(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, Freer> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "BIO_new");
  if (cert != nullptr) check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  if (key != nullptr)
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCertificates TestCertificates::make(const std::vector<std::string>& dns_names) {
  Key ca_key = new_key();
  Cert ca = new_certificate(ca_key.get(), "korvald test authority", nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The authority needs a subject key identifier before the server's "keyid:always" authority key
  // identifier below, which copies it.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes after all extensions because the signature covers them.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign (authority)");

  Key server_key = new_key();
  Cert server = new_certificate(server_key.get(), "korvald test server", ca.get(), 2);
  std::string names;
  // Joins the names as "DNS:a,DNS:b" for the subject alternative name value.
  for (const auto& n : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + n;
  add_extension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign (server)");

  // The authority's private key is freed when this returns; only its certificate is kept.
  return TestCertificates{to_pem(ca.get(), nullptr), to_pem(server.get(), nullptr), to_pem(nullptr, server_key.get())};
}

TlsBackend::TlsBackend(const TestCertificates& certificates) : acceptor_(io_) {
  tls_.use_certificate_chain(asio::buffer(certificates.server_pem));
  tls_.use_private_key(asio::buffer(certificates.server_key_pem), asio::ssl::context::pem);
  port_ = listen_on_loopback(acceptor_);
  // The accept is queued before the thread starts, so io_.run does not return at once for lack of
  // work.
  accept_loop();
  thread_ = std::thread([this] { io_.run(); });
}

TlsBackend::~TlsBackend() {
  // Closing runs on the io thread, where the acceptor is used; stop ends run even while
  // connections remain open.
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    io_.stop();
  });
  thread_.join();
}

void TlsBackend::accept_loop() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // A closed acceptor fails the accept, and returning here without rearming ends the loop.
    if (ec) return;
    ++accepted_;
    // The shared pointer captured by the coroutine keeps the stream alive for the connection's
    // lifetime.
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls_);
    asio::co_spawn(
        io_,
        [this, stream]() -> asio::awaitable<void> {
          try {
            co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            // One buffer per connection keeps bytes read past one request for the next; the parser
            // is new each time since it holds a single message.
            beast::flat_buffer buffer;
            for (;;) {
              beast::http::request_parser<beast::http::string_body> parser;
              co_await beast::http::async_read(*stream, buffer, parser, asio::use_awaitable);
              const std::string body = "secure:" + std::string(parser.get().target());
              const std::string wire =
                  fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
              co_await asio::async_write(*stream, asio::buffer(wire), asio::use_awaitable);
              ++answered_;
            }
          } catch (const std::exception&) {
            // A refused handshake or the peer going away ends the connection.
          }
        },
        asio::detached);
    accept_loop();
  });
}

}  // namespace korvald::test

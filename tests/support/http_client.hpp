#pragma once

// A small blocking HTTP/1.1 client for tests against loopback servers. Every
// operation is bounded by the client's timeout; a timeout or a transport
// error throws std::runtime_error so the test fails instead of hanging.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

namespace korvald::test {

namespace http = boost::beast::http;
using HttpResponse = http::response<http::string_body>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  explicit HttpClient(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request on the kept-alive connection. `body` is sent with a
  // content-length unless `headers` names a transfer-encoding.
  HttpResponse request(http::verb method, std::string_view target, const HeaderList& headers = {},
                       std::string body = {});
  // A raw-method variant for verbs Beast does not know.
  HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                       std::string body = {});

  void send_raw(std::string_view bytes);
  // The next response; `head` for a response to a HEAD request.
  HttpResponse read_response(bool head = false);
  // True when the server closes the connection (EOF or reset) within the
  // timeout, false when the timeout passes first.
  bool wait_closed();
  // The bytes received after the last response read, up to the server's
  // close (EOF or reset); throws when the timeout passes first.
  std::string read_until_closed();

 private:
  HttpResponse exchange(http::request<http::string_body>& req);
  template <class Start>
  boost::system::error_code run(Start start);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::chrono::milliseconds timeout_;
};

// A loopback port that was free a moment ago (bound to port 0, then closed).
unsigned short free_loopback_port();

// The body of a chat request (model "m", no messages) of exactly `size` bytes.
std::string json_body_of_size(std::size_t size);

}  // namespace korvald::test

#pragma once

#include <span>

#include "server/outbound/client.hpp"
#include "server/outbound/proxy.hpp"

namespace boost::asio {
class io_context;
}

namespace korvald {

// An HTTP client on libcurl with one connection pool per event loop. A
// request is carried out on the pool of the loop it is sent from (the first
// pool when it runs elsewhere), so an exchange with a back end never hops
// between threads. The loops must outlive the client and every body.
//
// Proxies come from the environment as it was when the client was created:
// http_proxy, https_proxy, all_proxy and no_proxy, each in lower or upper
// case, lower case first.
Result<HttpClient, ClientError> make_curl_client(std::span<boost::asio::io_context* const> loops,
                                                 HttpClientSettings settings = {});
Result<HttpClient, ClientError> make_curl_client(boost::asio::io_context& io, HttpClientSettings settings = {});
// The same with the proxy variables given rather than read.
Result<HttpClient, ClientError> make_curl_client(std::span<boost::asio::io_context* const> loops,
                                                 HttpClientSettings settings, const ProxyEnvironment& proxies);

}  // namespace korvald

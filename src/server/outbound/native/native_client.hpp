#pragma once

#include <optional>
#include <span>

#include "server/outbound/client.hpp"
#include "server/outbound/proxy.hpp"

namespace boost::asio {
class io_context;
}

namespace korvald {

// An HTTP/1.1 client on Beast, run on the caller's own event loop: one pool
// of kept-alive connections per loop and per origin, so an exchange with a
// back end never leaves the loop of its request. A request sent from a
// thread that runs none of the loops gets a connection of its own. https
// verifies the peer against the system's roots (and any extra authorities
// in the settings) and checks its name. The loops must outlive the client
// and every body.
Result<HttpClient, ClientError> make_native_client(std::span<boost::asio::io_context* const> loops,
                                                   HttpClientSettings settings = {});
Result<HttpClient, ClientError> make_native_client(boost::asio::io_context& io, HttpClientSettings settings = {});

// The same, handing every request that one of `proxies` applies to over to
// `proxied` instead.
Result<HttpClient, ClientError> make_native_client(std::span<boost::asio::io_context* const> loops,
                                                   HttpClientSettings settings, ProxyEnvironment proxies,
                                                   HttpClient proxied);

}  // namespace korvald

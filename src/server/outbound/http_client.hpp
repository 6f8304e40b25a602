#pragma once

#include <span>

#include "server/outbound/client.hpp"

namespace boost::asio {
class io_context;
}

namespace korvald {

// The client the server uses: the native engine (outbound/native/) for every
// request that goes straight to its back end, libcurl (outbound/curl/) for
// those a proxy variable applies to, read from the environment now. The
// loops must outlive the client and every body. Extra certificate
// authorities in the settings apply to direct https requests; proxied ones
// trust the system's roots alone.
Result<HttpClient, ClientError> make_http_client(std::span<boost::asio::io_context* const> loops,
                                                 HttpClientSettings settings = {});

}  // namespace korvald

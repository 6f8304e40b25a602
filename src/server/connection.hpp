#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "server/router.hpp"

namespace korvald {

// Serves HTTP/1.1 requests on one accepted connection until the peer closes,
// asks to close, or sends something that leaves the stream unusable. Never
// throws: failures end only this connection.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router);

// Accepts connections until accepting fails in a way that retrying cannot
// fix; each connection runs as its own coroutine on the acceptor's executor.
// Completes with that failure.
boost::asio::awaitable<boost::system::error_code> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                                              std::shared_ptr<const Router> router);

}  // namespace korvald

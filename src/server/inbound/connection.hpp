#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "server/inbound/router.hpp"

namespace korvald {

using ConnectionExecutor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionExecutor>;
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, ConnectionExecutor>;

// Serves HTTP/1.1 requests on one accepted connection until the peer closes,
// asks to close, or sends something that leaves the stream unusable. Never
// throws: failures end only this connection.
boost::asio::awaitable<void, ConnectionExecutor> serve_connection(Socket socket, std::shared_ptr<const Router> router);

// Accepts connections until accepting fails in a way that retrying cannot
// fix, and completes with that failure. Each connection runs as its own
// coroutine, on the given loops in turn (on the acceptor's loop when none are
// given): a connection stays on one loop, so its requests and their back-end
// exchanges never cross threads.
boost::asio::awaitable<boost::system::error_code, ConnectionExecutor> accept_loop(
    Acceptor& acceptor, std::shared_ptr<const Router> router, std::vector<boost::asio::io_context*> loops = {});

}  // namespace korvald

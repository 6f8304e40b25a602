#pragma once

// The HTTP/1.1 session's side of the neutral messages: Beast in, Beast out.

#include <string>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/message.hpp"

namespace korvald {

namespace http = boost::beast::http;

using WholeResponse = http::response<http::string_body>;

// Status, fields in order and the whole body; a streamed body is not carried.
WholeResponse to_beast(Response&& res);

HeaderList header_list(const http::fields& fields);

// The complete HTTP/1.1 keep-alive answer on the wire.
std::string keep_alive_wire(Response res);

}  // namespace korvald

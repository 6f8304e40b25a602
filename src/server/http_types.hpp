#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace korvald {

namespace http = boost::beast::http;

// Every complete answer the server writes.
using Response = http::response<http::string_body>;

}  // namespace korvald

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
// Fields that insert_fields drops are left out.
WholeResponse to_beast(Response&& res);

// Appends the fields that can be written as they are. A name that is not a
// token, or a name or value holding CR, LF or NUL, would let whoever chose
// the field write header lines (or a body) of their own, so such a field
// is dropped and logged instead; no source of fields is trusted with that.
void insert_fields(http::fields& out, const HeaderList& headers);

HeaderList header_list(const http::fields& fields);

// The complete HTTP/1.1 keep-alive answer on the wire.
std::string keep_alive_wire(Response res);

}  // namespace korvald

/*
 * Converts neutral Response and header lists to and from Beast messages for the HTTP/1.1 session.
 * to_beast and keep_alive_wire both pass fields through insert_fields, so a field that could break
 * the framing is dropped before it is written. keep_alive_wire then serialises the whole message
 * to text.
 */
#include "server/inbound/http1_message.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

#include <boost/beast/http/write.hpp>

#include "base/text.hpp"
#include "config/config_error.hpp"
#include "log.hpp"

namespace korvald {

namespace {

bool is_writable_field(std::string_view name, std::string_view value) {
  return is_http_token(name) && !has_line_break_or_nul(value);
}

}  // namespace

void insert_fields(http::fields& out, const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (is_writable_field(name, value)) {
      out.insert(name, value);
    } else {
      logger(LogTarget::Server)->debug("Response header not written: {}: {}", quoted(name), quoted(value));
    }
  }
}

WholeResponse to_beast(Response&& res) {
  WholeResponse out;
  out.result(res.status);
  insert_fields(out, res.headers);
  out.body() = std::move(res.body);
  return out;
}

HeaderList header_list(const http::fields& fields) {
  HeaderList out;
  for (const auto& field : fields) out.emplace_back(field.name_string(), field.value());
  return out;
}

std::string keep_alive_wire(Response res) {
  WholeResponse beast = to_beast(std::move(res));
  beast.version(11);
  beast.keep_alive(true);
  // prepare_payload sets Content-Length from the string body, so on a kept connection the client
  // can find where this answer ends.
  beast.prepare_payload();
  std::ostringstream out;
  out << beast;
  return std::move(out).str();
}

}  // namespace korvald

/*
 * Sets the CORS headers every answer carries and builds the one fixed preflight answer: 200,
 * HTTP/1.1, an empty body, allowing GET, POST, OPTIONS and any request header.
 */
#include "server/cors.hpp"

namespace korvald {

void apply_cors(http::fields& fields) {
  fields.set(http::field::access_control_allow_origin, "*");
  fields.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

Response preflight_response() {
  Response res{http::status::ok, 11};
  apply_cors(res);
  res.set(http::field::access_control_allow_methods, "GET,POST,OPTIONS");
  res.set(http::field::access_control_allow_headers, "*");
  return res;
}

}  // namespace korvald

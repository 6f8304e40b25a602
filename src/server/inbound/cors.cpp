/*
 * Adds CORS headers: apply_cors opens any answer to every origin and sets Vary, and
 * preflight_response builds the OPTIONS answer on top of it.
 */
#include "server/inbound/cors.hpp"

namespace korvald {

void apply_cors(Response& res) {
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Vary", "origin, access-control-request-method, access-control-request-headers");
}

Response preflight_response() {
  Response res;
  apply_cors(res);
  res.set("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  res.set("Access-Control-Allow-Headers", "*");
  return res;
}

}  // namespace korvald

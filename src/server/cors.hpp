#pragma once

#include "server/http_types.hpp"

namespace korvald {

// Headers every answer carries: allow-origin and vary.
void apply_cors(http::fields& fields);

// The answer to any OPTIONS request, on any path; no handler runs for it.
Response preflight_response();

}  // namespace korvald

#pragma once

#include "server/message.hpp"

namespace korvald {

// Headers every answer carries: allow-origin and vary.
void apply_cors(Response& res);

// The answer to any OPTIONS request, on any path; no handler runs for it.
Response preflight_response();

}  // namespace korvald

#pragma once

// Number and string formatting shared by the request reader (error texts) and
// writer. Internal to the types module.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace korvald::detail {

// Shortest text that reads back to the same value; ".0" is appended when it
// would otherwise read as an integer. Non-finite values give "null".
void append_float(std::string& out, float value);
void append_double(std::string& out, double value);

// `value` as a JSON string literal: standard escapes, other bytes raw.
void append_json_string(std::string& out, std::string_view value);

// Compact JSON text of `value`, numbers as append_double writes them.
void append_value(std::string& out, const boost::json::value& value);

}  // namespace korvald::detail

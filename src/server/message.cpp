/*
 * Turns a body failure into an exception and gives Response its replacing header setter and a JSON
 * answer helper.
 */
#include "server/message.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/text.hpp"

namespace korvald {

void throw_exception_from_error(const BodyFailure& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

void Response::set(std::string_view name, std::string value) {
  // Names match case-insensitively, so set("content-type", …) also removes an earlier
  // "Content-Type"; the new field goes at the end of the list.
  std::erase_if(headers, [&](const auto& field) { return iequals(field.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

Response json_response(unsigned status, std::string body) {
  Response res;
  res.status = status;
  res.add("Content-Type", "application/json");
  res.body = std::move(body);
  return res;
}

}  // namespace korvald

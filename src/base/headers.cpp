/*
 * Scans the list in order and returns a view of the first value whose name matches, ignoring ASCII
 * case.
 */
#include "base/headers.hpp"

#include "base/text.hpp"

namespace korvald {

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace korvald

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvald {

// Header fields in wire order; a repeated header appears once per value.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, the name compared ASCII-case-insensitively.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

}  // namespace korvald

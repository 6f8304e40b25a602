#pragma once

#include <string_view>

namespace korvald {

// A coarse name for an errno value (AddrInUse, PermissionDenied, ...), so
// that an operator reading an "Error: " line sees what went wrong without
// looking the number up. Uncategorized for values without one.
std::string_view os_error_kind(int value);

}  // namespace korvald

#pragma once

// The failures every engine reports in the same words: those of this client's
// own making rather than of a library or the network.

#include <cstddef>
#include <string>

#include "server/outbound/client.hpp"

namespace korvald::detail {

// An error of this client's own making.
ClientError other_error(std::string text);
// What a read of a body that was given up on completes with.
ClientError abandoned_error();
// What a cancelled wait completes with.
ClientError cancelled_error();
// A whole body larger than `limit` bytes.
ClientError too_large_error(std::size_t limit);

}  // namespace korvald::detail

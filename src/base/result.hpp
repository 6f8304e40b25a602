#pragma once

#include <boost/system/result.hpp>

namespace korvald {

// Errors are values on every path that can fail at run time. Error types used
// here provide `throw_exception_from_error` so that `value()` on an error
// result throws instead of failing to compile; callers test first.
template <class T, class E>
using Result = boost::system::result<T, E>;

}  // namespace korvald

#pragma once

#include <concepts>
#include <limits>

namespace korvald {

// A sum that stops at the largest value instead of wrapping: a counter fed
// numbers from back ends must never fall back to a small value, which would
// read as a reset, and a size estimate must never shrink.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  constexpr T kMax = std::numeric_limits<T>::max();
  return b > kMax - a ? kMax : static_cast<T>(a + b);
}

}  // namespace korvald

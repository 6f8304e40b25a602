/*
 * Tests saturating_add on unsigned values: sums up to the type's maximum are exact, and any sum
 * that would wrap stays at the maximum, for both 64-bit and 8-bit operands.
 */
#include "base/saturate.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace korvald {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SaturateTest, AddsExactlyUpToTheMaximumAndStopsThere) {
  const struct {
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t sum;
  } cases[] = {
      {0, 0, 0},
      {2, 3, 5},
      {kMax - 1, 1, kMax},  // reaches the maximum exactly
      {kMax - 1, 2, kMax},  // one past it
      {1, kMax - 1, kMax},
      {kMax, 0, kMax},
      {0, kMax, kMax},
      {kMax, 1, kMax},
      {1, kMax, kMax},
      {kMax, kMax, kMax},
      {kMax / 2, kMax / 2 + 1, kMax},
      {kMax / 2 + 1, kMax / 2 + 1, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }
}

TEST(SaturateTest, NarrowTypesStopAtTheirOwnMaximum) {
  // Integer promotion must not let a narrow sum pass its type's maximum.
  const struct {
    std::uint8_t a;
    std::uint8_t b;
    std::uint8_t sum;
  } cases[] = {{100, 100, 200}, {250, 5, 255}, {250, 6, 255}, {255, 255, 255}, {0, 255, 255}};
  // With 8-bit operands, 250 + 6 promotes to int 256; converting that back to uint8_t without
  // clamping would give 0, not the expected 255.
  for (const auto& c : cases) {
    // int{...} makes the operands print as numbers, because streaming a uint8_t writes it as a
    // character.
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << int{c.a} << " + " << int{c.b};
  }
}

}  // namespace
}  // namespace korvald

// Whether floats are finite, tested over a whole row at once.
//
// allFinite(values, count) is true when none of values[0..count-1] is a NaN or an infinity. A
// float is not finite when its exponent bits are all set; the test is made without a branch,
// so that the walk over a row vectorises, and it never raises a floating-point exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline bool allFinite(const float* values, std::size_t count) {
  std::uint32_t notFinite = 0;
  for (std::size_t i = 0; i < count; i++) {
    std::uint32_t bits;
    std::memcpy(&bits, values + i, sizeof bits);
    notFinite |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return notFinite == 0;
}

// Test matrices from a 64-bit linear congruential generator, so that the same entries are
// easily built elsewhere (NumPy, a reference of another tool):
//   s = (s * 6364136223846793005 + 1442695040888963407) mod 2^64;  entry = (s >> 40) / 2^24 - 0.5
// The top 24 bits make each entry, in [-0.5, 0.5), exact in float.
#pragma once

#include <cstdint>

class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  float next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(static_cast<double>(state_ >> 40) / 16777216.0 - 0.5);
  }

 private:
  std::uint64_t state_;
};

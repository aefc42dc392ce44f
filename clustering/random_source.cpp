// The random sources of the fuzzy c-means start.
#include "random_source.h"

#include <cstdlib>

GlibcRandom::GlibcRandom(unsigned seed) {
  // The seed is taken as a signed 32-bit number, as the C library takes it; 0 would make
  // every value 0, so it becomes 1.
  if (seed == 0) seed = 1;
  std::int64_t word = static_cast<std::int32_t>(seed);
  state_[0] = static_cast<std::uint32_t>(word);
  for (int i = 1; i < kDegree; i++) {
    // 16807 * word fits in 64 bits; the remainder of a negative word is negative (C's
    // truncating division) and is brought into 0..2^31 - 2.
    word = 16807 * word % 2147483647;
    if (word < 0) word += 2147483647;
    state_[i] = static_cast<std::uint32_t>(word);
  }
  for (int i = 0; i < 10 * kDegree; i++) next();
}

// state_ holds the last 31 values as a ring. For the next value r[i], the slot at front_ holds
// r[i-31], which r[i] replaces, and the slot at rear_, three behind it, holds r[i-3]; at the
// start the slots 0..2 stand for r[31..33], the copies of r[0..2].
int GlibcRandom::next() {
  const std::uint32_t value = state_[front_] + state_[rear_];  // modulo 2^32
  state_[front_] = value;
  front_ = front_ + 1 == kDegree ? 0 : front_ + 1;
  rear_ = rear_ + 1 == kDegree ? 0 : rear_ + 1;
  return static_cast<int>(value >> 1);
}

CLibraryRandom::CLibraryRandom(unsigned seed) { std::srand(seed); }

int CLibraryRandom::next() { return std::rand(); }

// Where the random start of fuzzy c-means comes from. The engine draws its C x V start values
// from a RandomSource it is handed, so that it keeps no state of its own between runs and two
// runs in two threads do not draw from each other's sequence.
//
// next() gives a whole number in 0..2147483647; the start divides it by 2147483647.
//
// - GlibcRandom is the engine's own generator: for a seed it gives exactly the sequence that
//   glibc's rand() gives after srand(seed), on any C library, with its state in the object.
//   glibc's rand() is an additive feedback generator: r[0] = seed (1 for seed 0), taken as a
//   signed 32-bit number; r[i] = 16807 r[i-1] mod (2^31 - 1) for i = 1..30, a remainder
//   brought into 0..2^31 - 2; r[31..33] = r[0..2]; r[i] = r[i-3] + r[i-31] modulo 2^32 from
//   i = 34 on. The k-th draw (from 0) is r[k + 344] shifted right by one bit: the first 310
//   sums are discarded.
// - CLibraryRandom is the C library's one process-wide generator: srand(seed) when made, then
//   rand() for every draw. It is for the plug-in's session, whose host may rely on the session
//   seeding the process's generator; it reseeds rand() for all other code in the process and
//   must not be used by two runs at once. Its draws lie in 0..RAND_MAX. It is the one place
//   where a result follows the C library: the session's starts are the C library's rand(),
//   which on glibc is GlibcRandom's sequence (the tests hold the two equal), and elsewhere is
//   whatever that library's rand() gives, as a host that seeds the process's generator expects.
#pragma once

#include <cstdint>

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual int next() = 0;
};

class GlibcRandom final : public RandomSource {
 public:
  explicit GlibcRandom(unsigned seed);
  int next() override;

 private:
  static constexpr int kDegree = 31;  // values the feedback reaches back over
  static constexpr int kSeparation = 3;
  std::uint32_t state_[kDegree];
  int front_ = kSeparation;  // the slot of r[i-31], which the next value r[i] replaces
  int rear_ = 0;             // the slot of r[i-3]
};

class CLibraryRandom final : public RandomSource {
 public:
  explicit CLibraryRandom(unsigned seed);
  int next() override;
};

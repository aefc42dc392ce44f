// Radix-2 fast Fourier transforms in place over 1-based float arrays.
//
// The twiddle factors come from the trigonometric recurrence w <- w + w * (alpha + i beta) in
// double precision, with alpha = -2 sin^2(theta / 2) and beta = sin(theta): two sines per stage.
// The rounding of each step (which products are formed in double, which in float) is part of
// the result and is kept exactly as written below. realft, fourn and rlft3 run the recurrence
// alongside their butterflies; four1, the one a caller runs over long series, runs it into a
// table first and then takes its butterflies in a cache- and vector-friendly order (see below).
//
// Every routine first checks its lengths. The index arithmetic of the bit reversal and of the
// butterflies only stays inside the array for powers of two, so any other length is refused
// through nrerror before the data are touched.
#include "fuzzy_clustering/fourier.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "fuzzy_clustering/arrays.h"
#include "vector_units.h"

namespace {

// 2 pi as a decimal rounding; it lies a little above the double nearest to 2 pi and is used
// exactly as written in four1, fourn and rlft3.
const double kTwoPi = 6.28318530717959;
// pi to double precision, the angle constant of realft.
const double kPi = 3.141592653589793;

bool isPowerOfTwo(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

// Sets up the recurrence for the angle theta: alpha = -2 sin^2(theta / 2), beta = sin(theta).
void twiddleStep(double theta, double& alpha, double& beta) {
  const double half = std::sin(0.5 * theta);
  alpha = -2.0 * half * half;
  beta = std::sin(theta);
}

// w <- w * (1 + alpha + i beta), that is wr' = wr alpha - wi beta + wr, wi' = wi alpha + wr beta
// + wi, evaluated left to right.
void advance(double& wr, double& wi, double alpha, double beta) {
  const double old = wr;
  wr = wr * alpha - wi * beta + wr;
  wi = wi * alpha + old * beta + wi;
}

}  // namespace

// ---- four1
// ---------------------------------------------------------------------------------------
//
// The fast four1 performs exactly the operations of the plain reading (kept below as
// plainFour1), only in another order:
// - Each stage's twiddle sequence w_0, w_1, ... comes from the same double-precision recurrence,
//   run once per stage into a table before any butterfly (and for common lengths kept for the
//   next call). The chains of the stages are independent, so the longest (the last stage) runs
//   alongside all the others.
// - The butterflies of one stage are independent of each other; they are taken block by block
//   with the twiddle index innermost, two at a time in vector registers where the machine has
//   AVX2 (no FMA: the product and the sum stay separately rounded).
// - Up to three consecutive stages over the same eight parts of a block are done in one pass
//   with the values in registers, and large transforms are split depth first into eighths
//   until a part fits the cache. Every butterfly still sees its inputs after exactly the same
//   earlier butterflies.
// - The bit reversal is the same permutation, done tile by tile for large transforms.
namespace {

// The plain reading: bit reversal by the running reversed counter, then the stages with the
// recurrence interleaved. Used for the shortest lengths and when no scratch can be had.
void plainFour1(float* data, unsigned long N, int s) {
  const unsigned long n = N << 1;
  unsigned long j = 1;
  for (unsigned long i = 1; i < n; i += 2) {
    if (j > i) {
      std::swap(data[j], data[i]);
      std::swap(data[j + 1], data[i + 1]);
    }
    unsigned long m = N;
    while (m >= 2 && j > m) {
      j -= m;
      m >>= 1;
    }
    j += m;
  }

  unsigned long span = 2;
  while (n > span) {
    const unsigned long step = span << 1;
    const double theta = (kTwoPi / span) * s;
    double alpha, beta;
    twiddleStep(theta, alpha, beta);
    double wr = 1.0, wi = 0.0;
    for (unsigned long m = 1; m < span; m += 2) {
      for (unsigned long i = m; i <= n; i += step) {
        j = i + span;
        const float tr = static_cast<float>(wr * data[j] - wi * data[j + 1]);
        const float ti = static_cast<float>(wr * data[j + 1] + wi * data[j]);
        data[j] = data[i] - tr;
        data[j + 1] = data[i + 1] - ti;
        data[i] += tr;
        data[i + 1] += ti;
      }
      advance(wr, wi, alpha, beta);
    }
    span = step;
  }
}

// One complex value, moved as a whole by the bit reversal (a copy keeps every bit).
struct Pair {
  float re, im;
};

unsigned long reverseBits(unsigned long v, int bits) {
  unsigned long r = 0;
  for (int b = 0; b < bits; b++, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

// Tiles of the blocked bit reversal are 2^kTileBits x 2^kTileBits values (8 KiB).
const int kTileBits = 5;
const unsigned long kTile = 1ul << kTileBits;

// x[i] <-> x[reverse(i)] over N = 2^bits values. The index splits into high, middle and low
// bits (a, b, c); its reversal is (rev c, rev b, rev a). So the tile of all (a, c) at middle b
// and the tile at middle rev b exchange as a whole, each transposed with its indices reversed:
// a few rows of whole cache lines per tile instead of one scattered access per value.
void bitReverse(Pair* x, int bits) {
  const unsigned long N = 1ul << bits;
  if (bits < 2 * kTileBits) {
    // Short transforms fit the cache: a running reversed counter, j = reverse(i) for each i.
    unsigned long j = 0;
    for (unsigned long i = 0; i < N; i++) {
      if (j > i) std::swap(x[i], x[j]);
      unsigned long bit = N >> 1;
      for (; bit != 0 && (j & bit) != 0; bit >>= 1) j ^= bit;
      j |= bit;
    }
    return;
  }
  unsigned char rev[kTile];
  for (unsigned long c = 0; c < kTile; c++)
    rev[c] = static_cast<unsigned char>(reverseBits(c, kTileBits));
  const int middleBits = bits - 2 * kTileBits;
  const unsigned long rowStride = N >> kTileBits;  // distance between rows a and a + 1
  Pair tileA[kTile][kTile], tileB[kTile][kTile];
  for (unsigned long b = 0; b < (1ul << middleBits); b++) {
    const unsigned long rb = reverseBits(b, middleBits);
    if (rb < b) continue;  // exchanged when its partner came up
    Pair* origin = x + b * kTile;
    Pair* partner = x + rb * kTile;
    for (unsigned long a = 0; a < kTile; a++)
      std::memcpy(tileA[a], origin + a * rowStride, sizeof tileA[a]);
    if (rb != b) {
      for (unsigned long a = 0; a < kTile; a++)
        std::memcpy(tileB[a], partner + a * rowStride, sizeof tileB[a]);
      for (unsigned long a = 0; a < kTile; a++) {
        Pair* row = origin + a * rowStride;
        Pair* partnerRow = partner + a * rowStride;
        for (unsigned long c = 0; c < kTile; c++) {
          row[c] = tileB[rev[c]][rev[a]];
          partnerRow[c] = tileA[rev[c]][rev[a]];
        }
      }
    } else {
      for (unsigned long a = 0; a < kTile; a++) {
        Pair* row = origin + a * rowStride;
        for (unsigned long c = 0; c < kTile; c++) row[c] = tileA[rev[c]][rev[a]];
      }
    }
  }
}

// One step of the recurrence, the same expression as advance() on its own pair.
struct Recurrence {
  double wr = 1.0, wi = 0.0, alpha = 0.0, beta = 0.0;
  void start(unsigned long half, int s) {
    twiddleStep((kTwoPi / (half << 1)) * s, alpha, beta);
    wr = 1.0;
    wi = 0.0;
  }
  void store(double* to) const {
    to[0] = wr;
    to[1] = wi;
  }
  void step() { advance(wr, wi, alpha, beta); }
};

// The twiddle table: complex entry h + k (doubles 2(h + k) and 2(h + k) + 1) holds w_k of the
// stage whose butterflies pair values h apart, k = 0..h - 1; entry 0 is unused. Each chain is
// latency bound (every step waits for the last), so the longest chain, of the last stage, is
// stepped together with the shorter ones in turn.
void fillTwiddles(double* table, unsigned long N, int s) {
  const unsigned long top = N >> 1;
  Recurrence last, other;
  last.start(top, s);
  unsigned long half = 1, k = 0;
  other.start(half, s);
  for (unsigned long i = 0; i < top; i++) {
    last.store(table + 2 * (top + i));
    last.step();
    if (half < top) {
      other.store(table + 2 * (half + k));
      other.step();
      if (++k == half) {
        half <<= 1;
        k = 0;
        if (half < top) other.start(half, s);
      }
    }
  }
}

// The butterfly of the rule on the pair p, q with twiddle (wr, wi): the product in double from
// the widened floats, rounded to float, then the float sums.
inline void butterfly(float* p, float* q, double wr, double wi) {
  const float tr = static_cast<float>(wr * q[0] - wi * q[1]);
  const float ti = static_cast<float>(wr * q[1] + wi * q[0]);
  q[0] = p[0] - tr;
  q[1] = p[1] - ti;
  p[0] += tr;
  p[1] += ti;
}

// The passes over `len` complex values at x (0-based, interleaved) with the twiddle table, each
// over whole blocks:
// - firstStages: the stages h = 1, 2 and 4 over groups of eight (len >= 8);
// - pairStage: the stage h over blocks of 2h (h >= 2);
// - twoStages: the stages h and 2h over blocks of 4h, four quarters at a time (h >= 2);
// - threeStages: the stages h, 2h and 4h over blocks of 8h, eight parts at a time (h >= 2).
struct Passes {
  void (*firstStages)(float* x, unsigned long len, const double* table);
  void (*pairStage)(float* x, unsigned long len, unsigned long h, const double* table);
  void (*twoStages)(float* x, unsigned long len, unsigned long h, const double* table);
  void (*threeStages)(float* x, unsigned long len, unsigned long h, const double* table);
};

// Twiddle k of the stage h, as a pointer to its (wr, wi).
inline const double* twiddle(const double* table, unsigned long h, unsigned long k) {
  return table + 2 * (h + k);
}

void firstStagesScalar(float* x, unsigned long len, const double* table) {
  for (float* v = x; v < x + 2 * len; v += 16) {
    for (int g = 0; g < 16; g += 4) {
      const double* w = twiddle(table, 1, 0);
      butterfly(v + g, v + g + 2, w[0], w[1]);
    }
    for (int g = 0; g < 16; g += 8)
      for (int k = 0; k < 2; k++) {
        const double* w = twiddle(table, 2, k);
        butterfly(v + g + 2 * k, v + g + 2 * k + 4, w[0], w[1]);
      }
    for (int k = 0; k < 4; k++) {
      const double* w = twiddle(table, 4, k);
      butterfly(v + 2 * k, v + 2 * k + 8, w[0], w[1]);
    }
  }
}

void pairStageScalar(float* x, unsigned long len, unsigned long h, const double* table) {
  for (float* p = x; p < x + 2 * len; p += 4 * h)
    for (unsigned long k = 0; k < h; k++) {
      const double* w = twiddle(table, h, k);
      butterfly(p + 2 * k, p + 2 * (k + h), w[0], w[1]);
    }
}

void twoStagesScalar(float* x, unsigned long len, unsigned long h, const double* table) {
  pairStageScalar(x, len, h, table);
  pairStageScalar(x, len, 2 * h, table);
}

void threeStagesScalar(float* x, unsigned long len, unsigned long h, const double* table) {
  pairStageScalar(x, len, h, table);
  pairStageScalar(x, len, 2 * h, table);
  pairStageScalar(x, len, 4 * h, table);
}

const Passes kScalarPasses = {firstStagesScalar, pairStageScalar, twoStagesScalar,
                              threeStagesScalar};

#if defined(__x86_64__) || defined(__i386__)
#define MZ_FOURIER_AVX2 1
#define MZ_AVX2 __attribute__((target("avx2")))

// Two butterflies at once: p and q hold two complex floats each; wr and wi hold the two
// twiddles' real and imaginary parts, each twice. addsub subtracts in the even lanes and adds in
// the odd ones, giving (wr qr - wi qi, wr qi + wi qr), each an ordinary rounded double operation.
MZ_AVX2 inline void butterfly2(__m128& p, __m128& q, __m256d wr, __m256d wi) {
  const __m256d qd = _mm256_cvtps_pd(q);
  const __m256d swapped = _mm256_permute_pd(qd, 0x5);
  const __m256d t = _mm256_addsub_pd(_mm256_mul_pd(wr, qd), _mm256_mul_pd(wi, swapped));
  const __m128 tf = _mm256_cvtpd_ps(t);
  q = _mm_sub_ps(p, tf);
  p = _mm_add_ps(p, tf);
}

// Twiddles k and k + 1 (k even, so 32-byte aligned) as the lane pairs (wr, wr, wr', wr') and
// (wi, wi, wi', wi').
struct Twiddle2 {
  __m256d wr, wi;
};
MZ_AVX2 inline Twiddle2 twiddles2(const double* table, unsigned long h, unsigned long k) {
  const __m256d t = _mm256_load_pd(twiddle(table, h, k));
  return {_mm256_movedup_pd(t), _mm256_permute_pd(t, 0xF)};
}
MZ_AVX2 inline void butterfly2(__m128& p, __m128& q, const Twiddle2& w) {
  butterfly2(p, q, w.wr, w.wi);
}

// Values a..h of a group of eight arrive as (a b) (c d) (e f) (g h) and are regrouped as
// (a e) (b f) (c g) (d h): stage 1 then pairs (a e) with (b f) and (c g) with (d h), stage 2
// pairs (a e) with (c g) under twiddle 0 and (b f) with (d h) under twiddle 1, and after
// regrouping back stage 4 pairs (a b) with (e f) and (c d) with (g h).
MZ_AVX2 inline Twiddle2 broadcast(const double* w) {
  return {_mm256_set1_pd(w[0]), _mm256_set1_pd(w[1])};
}

MZ_AVX2 void firstStagesAvx2(float* x, unsigned long len, const double* table) {
  const Twiddle2 one = broadcast(twiddle(table, 1, 0));
  const Twiddle2 two0 = broadcast(twiddle(table, 2, 0)), two1 = broadcast(twiddle(table, 2, 1));
  const Twiddle2 four0 = twiddles2(table, 4, 0), four2 = twiddles2(table, 4, 2);
  for (float* v = x; v < x + 2 * len; v += 16) {
    const __m128 ab = _mm_loadu_ps(v), cd = _mm_loadu_ps(v + 4);
    const __m128 ef = _mm_loadu_ps(v + 8), gh = _mm_loadu_ps(v + 12);
    __m128 ae = _mm_movelh_ps(ab, ef), bf = _mm_movehl_ps(ef, ab);
    __m128 cg = _mm_movelh_ps(cd, gh), dh = _mm_movehl_ps(gh, cd);
    butterfly2(ae, bf, one);
    butterfly2(cg, dh, one);
    butterfly2(ae, cg, two0);
    butterfly2(bf, dh, two1);
    __m128 abOut = _mm_movelh_ps(ae, bf), efOut = _mm_movehl_ps(bf, ae);
    __m128 cdOut = _mm_movelh_ps(cg, dh), ghOut = _mm_movehl_ps(dh, cg);
    butterfly2(abOut, efOut, four0);
    butterfly2(cdOut, ghOut, four2);
    _mm_storeu_ps(v, abOut);
    _mm_storeu_ps(v + 4, cdOut);
    _mm_storeu_ps(v + 8, efOut);
    _mm_storeu_ps(v + 12, ghOut);
  }
}

MZ_AVX2 void pairStageAvx2(float* x, unsigned long len, unsigned long h, const double* table) {
  const unsigned long d = 2 * h;  // floats between the two values of a butterfly
  for (float* block = x; block < x + 2 * len; block += 2 * d)
    for (unsigned long k = 0; k < h; k += 2) {
      float* p = block + 2 * k;
      __m128 v0 = _mm_loadu_ps(p), v1 = _mm_loadu_ps(p + d);
      butterfly2(v0, v1, twiddles2(table, h, k));
      _mm_storeu_ps(p, v0);
      _mm_storeu_ps(p + d, v1);
    }
}

MZ_AVX2 void twoStagesAvx2(float* x, unsigned long len, unsigned long h, const double* table) {
  const unsigned long d = 2 * h;
  for (float* block = x; block < x + 2 * len; block += 4 * d)
    for (unsigned long k = 0; k < h; k += 2) {
      float* p = block + 2 * k;
      __m128 v[4];
#pragma GCC unroll 8
      for (int q = 0; q < 4; q++) v[q] = _mm_loadu_ps(p + q * d);
      const Twiddle2 a = twiddles2(table, h, k);
      butterfly2(v[0], v[1], a);
      butterfly2(v[2], v[3], a);
      butterfly2(v[0], v[2], twiddles2(table, 2 * h, k));
      butterfly2(v[1], v[3], twiddles2(table, 2 * h, k + h));
#pragma GCC unroll 8
      for (int q = 0; q < 4; q++) _mm_storeu_ps(p + q * d, v[q]);
    }
}

MZ_AVX2 void threeStagesAvx2(float* x, unsigned long len, unsigned long h, const double* table) {
  const unsigned long d = 2 * h;
  for (float* block = x; block < x + 2 * len; block += 8 * d)
    for (unsigned long k = 0; k < h; k += 2) {
      float* p = block + 2 * k;
      __m128 v[8];
#pragma GCC unroll 8
      for (int q = 0; q < 8; q++) v[q] = _mm_loadu_ps(p + q * d);
      const Twiddle2 a = twiddles2(table, h, k);
#pragma GCC unroll 8
      for (int q = 0; q < 8; q += 2) butterfly2(v[q], v[q + 1], a);
      const Twiddle2 b0 = twiddles2(table, 2 * h, k), b1 = twiddles2(table, 2 * h, k + h);
      butterfly2(v[0], v[2], b0);
      butterfly2(v[4], v[6], b0);
      butterfly2(v[1], v[3], b1);
      butterfly2(v[5], v[7], b1);
#pragma GCC unroll 8
      for (int q = 0; q < 4; q++) butterfly2(v[q], v[q + 4], twiddles2(table, 4 * h, k + q * h));
#pragma GCC unroll 8
      for (int q = 0; q < 8; q++) _mm_storeu_ps(p + q * d, v[q]);
    }
}

const Passes kAvx2Passes = {firstStagesAvx2, pairStageAvx2, twoStagesAvx2, threeStagesAvx2};
#endif

const Passes& passesForThisMachine() {
#ifdef MZ_FOURIER_AVX2
  if (wideVectorUnits()) return kAvx2Passes;
#endif
  return kScalarPasses;
}

// Blocks of up to this many values take all their stages breadth first: the block and the
// twiddles of its stages (8 + 16 bytes a value) stay in a core's own cache.
const unsigned long kCacheBlock = 1ul << 13;

// Every stage over len values (len >= 8): a larger block first transforms its eight parts
// depth first, then joins them with its three top stages in one pass.
void transformBlock(float* x, unsigned long len, const double* table, const Passes& passes) {
  if (len > kCacheBlock) {
    const unsigned long part = len >> 3;
    for (int q = 0; q < 8; q++) transformBlock(x + 2 * q * part, part, table, passes);
    passes.threeStages(x, len, part, table);
    return;
  }
  passes.firstStages(x, len, table);
  unsigned long h = 8;
  for (; 8 * h <= len; h <<= 3) passes.threeStages(x, len, h, table);
  if (4 * h == len) passes.twoStages(x, len, h, table);
  if (2 * h == len) passes.pairStage(x, len, h, table);
}

// Scratch twiddle tables up to this length live on the stack (16 KiB).
const unsigned long kStackTable = 1ul << 10;

// Lengths up to this keep their twiddle table between calls (1 MiB for each sign), as a
// caller transforming many series of one length would otherwise run the same chains each time.
const unsigned long kCachedLength = 1ul << 16;

// The tables kept for the signs +1 and -1, one set per thread so that calls on different
// threads share nothing. A stage's twiddles depend only on its length and the sign, so the
// table of the longest N asked for serves every shorter N too. Freed when the thread ends.
struct TableCache {
  double* table[2] = {nullptr, nullptr};
  unsigned long length[2] = {0, 0};
  ~TableCache() {
    std::free(table[0]);
    std::free(table[1]);
  }
  // The table for N values and sign s, filled when first needed; null when none can be had.
  const double* forLength(unsigned long N, int s) {
    const int which = s > 0 ? 0 : 1;
    if (length[which] < N) {
      double* grown = static_cast<double*>(std::aligned_alloc(32, 16 * N));
      if (grown == nullptr) return nullptr;
      fillTwiddles(grown, N, s);
      std::free(table[which]);
      table[which] = grown;
      length[which] = N;
    }
    return table[which];
  }
};
thread_local TableCache tableCache;

// The transform of a checked length N through the given passes.
void fastFour1(float* data, unsigned long N, int s, const Passes& passes) {
  if (N < 8) {
    plainFour1(data, N, s);
    return;
  }
  alignas(32) double local[2 * kStackTable];
  const double* table = nullptr;
  double* scratch = nullptr;
  if ((s == 1 || s == -1) && N <= kCachedLength) {
    table = tableCache.forLength(N, s);
  } else if (N <= kStackTable) {
    fillTwiddles(local, N, s);
    table = local;
  } else if (N <= ULONG_MAX / 16) {
    scratch = static_cast<double*>(std::aligned_alloc(32, 16 * N));
    if (scratch != nullptr) fillTwiddles(scratch, N, s);
    table = scratch;
  }
  if (table == nullptr) {
    // Where no table can be had (an exhausted heap, a length beyond the address space), the
    // plain reading, which needs none, gives the same bits.
    plainFour1(data, N, s);
    return;
  }
  int bits = 0;
  while ((1ul << bits) < N) bits++;
  bitReverse(reinterpret_cast<Pair*>(data + 1), bits);
  transformBlock(data + 1, N, table, passes);
  std::free(scratch);
}

}  // namespace

void four1(float* data, unsigned long N, int s) {
  if (!isPowerOfTwo(N) || N > ULONG_MAX / 2) nrerror("four1: length is not a power of 2");
  fastFour1(data, N, s, passesForThisMachine());
}

// four1 through the portable passes whatever the machine offers, so that the tests check them
// on machines with AVX2 as well. Linked by the tests from the static library; the plug-in does
// not export it.
__attribute__((visibility("hidden"))) void four1Portable(float* data, unsigned long N, int s) {
  if (!isPowerOfTwo(N) || N > ULONG_MAX / 2) nrerror("four1: length is not a power of 2");
  fastFour1(data, N, s, kScalarPasses);
}

void realft(float* data, unsigned long n, int s) {
  if (!isPowerOfTwo(n) || n < 2) nrerror("realft: length is not a power of 2 of at least 2");
  const unsigned long half = n >> 1;
  double theta = kPi / static_cast<double>(half);
  const float g1 = 0.5f;
  float g2;
  if (s == 1) {
    g2 = -0.5f;
    four1(data, half, 1);
  } else {
    g2 = 0.5f;
    theta = -theta;
  }
  double alpha, beta;
  twiddleStep(theta, alpha, beta);
  double wr = 1.0 + alpha, wi = beta;

  // Separate the transforms of the even and odd samples, one mirrored pair of bins at a time.
  for (unsigned long i = 2; i <= (n >> 2); i++) {
    const unsigned long a = 2 * i - 1, b = a + 1, c = n + 3 - b, d = c + 1;
    const float pr = g1 * (data[a] + data[c]);
    const float pi = g1 * (data[b] - data[d]);
    const float qr = -g2 * (data[b] + data[d]);
    const float qi = g2 * (data[a] - data[c]);
    data[a] = static_cast<float>(pr + wr * qr - wi * qi);
    data[b] = static_cast<float>(pi + wr * qi + wi * qr);
    data[c] = static_cast<float>(pr - wr * qr + wi * qi);
    data[d] = static_cast<float>(-pi + wr * qi + wi * qr);
    advance(wr, wi, alpha, beta);
  }

  const float first = data[1];
  if (s == 1) {
    // X[0] and X[n/2], both real, share the first pair.
    data[1] = first + data[2];
    data[2] = first - data[2];
  } else {
    data[1] = g1 * (first + data[2]);
    data[2] = g1 * (first - data[2]);
    four1(data, half, -1);
  }
}

void fourn(float* data, unsigned long* dims, int ndim, int s) {
  unsigned long total = 1;
  for (int d = 1; d <= ndim; d++) {
    if (!isPowerOfTwo(dims[d]) || __builtin_mul_overflow(total, dims[d], &total) ||
        total > ULONG_MAX / 2)
      nrerror("fourn: a dimension is not a power of 2");
  }

  unsigned long previous = 1;
  for (int d = ndim; d >= 1; d--) {
    const unsigned long N = dims[d];
    const unsigned long rest = total / (N * previous);
    const unsigned long p1 = previous << 1;
    const unsigned long p2 = p1 * N;
    const unsigned long p3 = p2 * rest;

    // Bit reversal along this dimension.
    unsigned long r = 1;
    for (unsigned long i2 = 1; i2 <= p2; i2 += p1) {
      if (i2 < r) {
        for (unsigned long i1 = i2; i1 <= i2 + p1 - 2; i1 += 2) {
          for (unsigned long i3 = i1; i3 <= p3; i3 += p2) {
            const unsigned long mirror = r + i3 - i2;
            std::swap(data[i3], data[mirror]);
            std::swap(data[i3 + 1], data[mirror + 1]);
          }
        }
      }
      unsigned long bit = p2 >> 1;
      while (bit >= p1 && r > bit) {
        r -= bit;
        bit >>= 1;
      }
      r += bit;
    }

    // Butterflies; unlike four1 the products are formed in float with w rounded to float.
    unsigned long f1 = p1;
    while (f1 < p2) {
      const unsigned long f2 = f1 << 1;
      const double theta = s * kTwoPi / static_cast<double>(f2 / p1);
      double alpha, beta;
      twiddleStep(theta, alpha, beta);
      double wr = 1.0, wi = 0.0;
      for (unsigned long i3 = 1; i3 <= f1; i3 += p1) {
        for (unsigned long i1 = i3; i1 <= i3 + p1 - 2; i1 += 2) {
          for (unsigned long i2 = i1; i2 <= p3; i2 += f2) {
            const unsigned long k1 = i2, k2 = k1 + f1;
            const float tr =
                static_cast<float>(wr) * data[k2] - static_cast<float>(wi) * data[k2 + 1];
            const float ti =
                static_cast<float>(wr) * data[k2 + 1] + static_cast<float>(wi) * data[k2];
            data[k2] = data[k1] - tr;
            data[k2 + 1] = data[k1 + 1] - ti;
            data[k1] += tr;
            data[k1 + 1] += ti;
          }
        }
        advance(wr, wi, alpha, beta);
      }
      f1 = f2;
    }
    previous *= N;
  }
}

void rlft3(float*** data, float** nyquist, unsigned long N1, unsigned long N2, unsigned long N3,
           int s) {
  // The lengths come first: the contiguity test below already addresses data[N1][N2][N3].
  unsigned long total = 0;
  if (!isPowerOfTwo(N1) || !isPowerOfTwo(N2) || !isPowerOfTwo(N3) || N3 < 2 ||
      __builtin_mul_overflow(N1, N2, &total) || __builtin_mul_overflow(total, N3, &total))
    nrerror("rlft3: a length is not a power of 2 (the last of at least 2)");

  // The transform runs over the tensor as one flat block; a tensor whose rows lie apart ends
  // the process at once, without a message.
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(&data[1][1][1]);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(&data[N1][N2][N3]);
  if (last < first || (last - first) / sizeof(float) + 1 != total) std::exit(1);

  const float g1 = 0.5f;
  const float g2 = static_cast<float>(-0.5 * s);
  const double theta = (kTwoPi / N3) * s;
  double alpha, beta;
  twiddleStep(theta, alpha, beta);
  unsigned long dims[4] = {0, N1, N2, N3 >> 1};
  float* flat = &data[1][1][1] - 1;

  if (s == 1) {
    fourn(flat, dims, 3, 1);
    for (unsigned long i1 = 1; i1 <= N1; i1++)
      for (unsigned long i2 = 1; i2 <= N2; i2++) {
        nyquist[i1][2 * i2 - 1] = data[i1][i2][1];
        nyquist[i1][2 * i2] = data[i1][i2][2];
      }
  }

  for (unsigned long i1 = 1; i1 <= N1; i1++) {
    const unsigned long j1 = (i1 != 1) ? N1 - i1 + 2 : 1;
    double wr = 1.0, wi = 0.0;
    for (unsigned long i3 = 1; i3 <= (N3 >> 2) + 1; i3++) {
      const unsigned long h = 2 * i3 - 1;
      for (unsigned long i2 = 1; i2 <= N2; i2++) {
        if (i3 == 1) {
          // Frequency 0 along the last dimension pairs with the Nyquist plane.
          const unsigned long j2 = (i2 != 1) ? ((N2 - i2) << 1) + 3 : 1;
          const float A = data[i1][i2][1], B = data[i1][i2][2];
          const float C = nyquist[j1][j2], D = nyquist[j1][j2 + 1];
          const float pr = g1 * (A + C);
          const float pi = g1 * (B - D);
          const float qi = g2 * (A - C);
          const float qr = -g2 * (B + D);
          data[i1][i2][1] = pr + qr;
          data[i1][i2][2] = pi + qi;
          nyquist[j1][j2] = pr - qr;
          nyquist[j1][j2 + 1] = qi - pi;
        } else {
          const unsigned long j2 = (i2 != 1) ? N2 - i2 + 2 : 1;
          const unsigned long j3 = N3 + 3 - (i3 << 1);
          const float A = data[i1][i2][h], B = data[i1][i2][h + 1];
          const float C = data[j1][j2][j3], D = data[j1][j2][j3 + 1];
          const float pr = g1 * (A + C);
          const float pi = g1 * (B - D);
          const float qi = g2 * (A - C);
          const float qr = -g2 * (B + D);
          data[i1][i2][h] = static_cast<float>(pr + wr * qr - wi * qi);
          data[i1][i2][h + 1] = static_cast<float>(pi + wr * qi + wi * qr);
          data[j1][j2][j3] = static_cast<float>(pr - wr * qr + wi * qi);
          data[j1][j2][j3 + 1] = static_cast<float>(-pi + wr * qi + wi * qr);
        }
      }
      advance(wr, wi, alpha, beta);
    }
  }

  if (s == -1) fourn(flat, dims, 3, -1);
}

// The radix-2 transforms against a direct DFT in double precision, their scale after a round
// trip, the refusal of lengths that are not powers of two, and four1 against its transcription.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/fourier.h"
#include "oracles/fourier_oracle.h"

// four1 through its portable passes, whatever vector unit the machine has; a test seam of the
// library, not exported by the plug-in.
void four1Portable(float* data, unsigned long N, int s);

namespace {

using Complex = std::complex<double>;

// X[k] = sum_j x[j] exp(s 2 pi i j k / N), the angle reduced modulo N so that it stays exact.
std::vector<Complex> directDft(const std::vector<Complex>& x, int s) {
  // Sums all n terms for each of the n outputs, so the cost grows as n squared; callers stay at n
  // = 1024 or below. The sign s = 1 means a positive exponent, and nothing is divided by n for
  // either sign.
  const size_t n = x.size();
  std::vector<Complex> out(n);
  for (size_t k = 0; k < n; k++) {
    Complex sum = 0.0;
    for (size_t j = 0; j < n; j++) {
      // The modulo is taken on integers before the conversion to double. For n = 4, j = k = 3 the
      // product 9 becomes 1, so the angle is pi/2 instead of 9 pi/2 and loses no digits to a large
      // argument.
      const double angle = s * 2.0 * M_PI * static_cast<double>((j * k) % n) / n;
      sum += x[j] * Complex(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

// The same seed gives the same values on each call, so a failing case can be run again and both
// signs of a transform can share one input. Values have magnitude at most 1, which the error bound
// below relies on.
std::vector<float> randomFloats(size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = uniform(engine);
  return v;
}

// Error bound of a float transform of N values of magnitude at most 1: two float epsilons per
// value summed, well above the rounding of log2(N) stages and far below any misplaced term.
double tolerance(unsigned long n) { return 2.0 * n * FLT_EPSILON; }

// 1-based interleaved array data[1..2N] holding x.
std::vector<float> interleaved(const std::vector<Complex>& x) {
  // The extra float is element 0, which the 1-based routines leave unused; x[j] lands at 2j+1 and
  // 2j+2, so x[0] occupies data[1] and data[2].
  std::vector<float> data(2 * x.size() + 1, 0.0f);
  for (size_t j = 0; j < x.size(); j++) {
    data[2 * j + 1] = static_cast<float>(x[j].real());
    data[2 * j + 2] = static_cast<float>(x[j].imag());
  }
  return data;
}

// The parts are drawn as floats and only widened to double, so interleaved() narrows them back
// without loss and the direct DFT and the transform under test start from identical numbers.
std::vector<Complex> randomComplex(size_t n, unsigned seed) {
  const std::vector<float> v = randomFloats(2 * n, seed);
  std::vector<Complex> x(n);
  for (size_t j = 0; j < n; j++) x[j] = Complex(v[2 * j], v[2 * j + 1]);
  return x;
}

}  // namespace

// One hand-checkable transform: want has the same 1-based layout and length as in, and source says
// where the expected numbers come from and is printed on failure.
struct SmallCase {
  const char* name;
  std::vector<float> in;  // 1-based: element 0 unused
  std::vector<float> want;
  const char* source;
};

TEST(Fourier, SmallTransformsMatchClosedForms) {
  const SmallCase cases[] = {
      {"four1 N=1", {0, 3.5f, -2}, {0, 3.5f, -2}, "identity"},
      {"four1 impulse", {0, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 1, 0, 1, 0}, "closed form"},
      {"four1 constant", {0, 1, 0, 1, 0, 1, 0, 1, 0}, {0, 4, 0, 0, 0, 0, 0, 0, 0}, "closed form"},
      {"four1 shifted impulse",
       {0, 0, 0, 1, 0, 0, 0, 0, 0},
       {0, 1, 0, 0, 1, -1, 0, 0, -1},
       "exp(+2 pi i k / 4)"},
  };
  for (const SmallCase& c : cases) {
    std::vector<float> data = c.in;
    // The length passed is a count of complex values: 9 floats, less the unused one, make 4 pairs.
    four1(data.data(), (data.size() - 1) / 2, 1);
    for (size_t i = 1; i < data.size(); i++)
      EXPECT_NEAR(data[i], c.want[i], 4 * FLT_EPSILON) << c.name << " [" << i << "] " << c.source;
  }

  // realft packs its result: data[1] is the sum X[0], data[2] is the real X[N/2], then come the
  // real and imaginary parts of X[1] up to X[N/2-1]. For the ramp 1..8 the sum is 36 and the
  // alternating sum 1-2+3-...-8 is -4, which are the first two expected values.
  const SmallCase realCases[] = {
      {"realft constant", {0, 1, 1, 1, 1}, {0, 4, 0, 0, 0}, "closed form"},
      {"realft ramp",
       {0, 1, 2, 3, 4, 5, 6, 7, 8},
       {0, 36, -4, -4, -9.65685425f, -4, -4, -4, -1.65685425f},
       "NumPy 1.24 fft of 1..8, conjugated"},
  };
  for (const SmallCase& c : realCases) {
    std::vector<float> data = c.in;
    // Unlike four1, realft takes the number of real floats, so the ramp is passed as 8 and not as
    // 4.
    realft(data.data(), data.size() - 1, 1);
    for (size_t i = 1; i < data.size(); i++)
      EXPECT_NEAR(data[i], c.want[i], 64 * FLT_EPSILON) << c.name << " [" << i << "] " << c.source;
  }
}

// Checks every power of two from 1 to 1024 in both directions. The seed depends only on n, so s =
// 1 and s = -1 transform the same input, and the first value out of bounds ends the test.
TEST(Fourier, Four1MatchesDirectDft) {
  for (unsigned long n = 1; n <= 1024; n *= 2) {
    for (int s : {1, -1}) {
      const std::vector<Complex> x = randomComplex(n, 17 + n);
      const std::vector<Complex> want = directDft(x, s);
      std::vector<float> data = interleaved(x);
      four1(data.data(), n, s);
      for (unsigned long k = 0; k < n; k++) {
        ASSERT_NEAR(data[2 * k + 1], want[k].real(), tolerance(n)) << "N=" << n << " s=" << s;
        ASSERT_NEAR(data[2 * k + 2], want[k].imag(), tolerance(n)) << "N=" << n << " s=" << s;
      }
    }
  }
}

namespace {

using Transform = void (*)(float*, unsigned long, int);
// Fills the floats around the values. The number itself does not matter as long as both buffers
// start with the same bits, because guards are compared between the buffers and not with this
// constant.
const float kGuard = -7.25f;
const size_t kGuardCount = 8;

// `transform` and the transcription over copies of data[1..2N] = values, with `offset` spare
// floats before data and guards at data[0] and after data[2N]; every bit of the two buffers,
// guards included, must agree.
::testing::AssertionResult sameBitsAsTranscription(Transform transform,
                                                   const std::vector<float>& values, int s,
                                                   size_t offset = 0) {
  const unsigned long n = values.size() / 2;
  // The layout is offset spare floats, data[0], the 2N values, then the trailing guards. With N =
  // 4 and offset 1 that is 1 + 1 + 8 + 8 = 18 floats, and the values start at index 2.
  std::vector<float> mine(offset + 1 + values.size() + kGuardCount, kGuard);
  std::copy(values.begin(), values.end(), mine.begin() + offset + 1);
  // The copy must be taken before the transform runs, since both routines work in place and have
  // to start from the same bits.
  std::vector<float> reference = mine;
  transform(mine.data() + offset, n, s);
  four1Oracle(reference.data() + offset, n, s);
  for (size_t i = 0; i < mine.size(); i++) {
    // Bits are compared instead of floats because == would accept -0 for +0 and would reject two
    // identical NaNs, which the overflowing inputs can produce.
    uint32_t a, b;
    std::memcpy(&a, &mine[i], sizeof a);
    std::memcpy(&b, &reference[i], sizeof b);
    // The reported index counts from the start of the buffer, so the element of data is i minus
    // offset; the two bit patterns are printed in hexadecimal.
    if (a != b)
      return ::testing::AssertionFailure()
             << "N=" << n << " s=" << s << ": float " << i << " of the buffer is " << std::hex << a
             << ", the transcription gives " << b;
  }
  return ::testing::AssertionSuccess();
}

// Inputs on which the roundings, not the sums, decide the result: each gives 2n floats.
struct SpecialInput {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; n is the
  // number of complex values.
  std::vector<float> (*make)(unsigned long n);
};

// Multiplies each random float by its own power of two, with the exponent drawn from lowExponent
// to highExponent inclusive, so the two parts of one complex value can differ widely in size.
// Equal bounds give one common exponent. The exponents use seed + 1 to keep their stream apart
// from that of the values.
std::vector<float> scaled(unsigned long n, unsigned seed, int lowExponent, int highExponent) {
  std::vector<float> v = randomFloats(2 * n, seed);
  std::mt19937 engine(seed + 1);
  std::uniform_int_distribution<int> exponent(lowExponent, highExponent);
  for (float& x : v) x = std::ldexp(x, exponent(engine));
  return v;
}

// Here the index is 0-based and counts complex values: at = 3 sets v[6] and v[7]. It must be below
// n; with n = 1 the first, middle and last positions used in the table all become 0.
std::vector<float> impulseAt(unsigned long n, unsigned long at, float re, float im) {
  std::vector<float> v(2 * n, 0.0f);
  v[2 * at] = re;
  v[2 * at + 1] = im;
  return v;
}

// The exponents passed to scaled() pick regions of the float range. At 128 a value of 0.75 is
// still finite, but the sum of two such values is infinite. At -130 and below, a value under 1
// lies beneath the smallest normal float, 2^-126.
const SpecialInput kSpecialInputs[] = {
    {"zeros", [](unsigned long n) { return std::vector<float>(2 * n, 0.0f); }},
    {"signed zeros",
     [](unsigned long n) {
       // Random values serve only as a source of signs: copysign keeps the zero and takes the
       // sign, giving a repeatable mix of +0 and -0 that only the bit comparison can tell apart.
       std::vector<float> v = randomFloats(2 * n, 3);
       for (float& x : v) x = std::copysign(0.0f, x);
       return v;
     }},
    {"impulse first", [](unsigned long n) { return impulseAt(n, 0, 1.0f, 0.0f); }},
    {"impulse middle", [](unsigned long n) { return impulseAt(n, n / 2, 0.5f, -2.0f); }},
    {"impulse last", [](unsigned long n) { return impulseAt(n, n - 1, -0.0f, 3.0f); }},
    {"constant", [](unsigned long n) { return std::vector<float>(2 * n, -1.5f); }},
    {"large", [](unsigned long n) { return scaled(n, 11, 100, 100); }},
    {"overflowing to infinity", [](unsigned long n) { return scaled(n, 12, 127, 128); }},
    {"subnormal", [](unsigned long n) { return scaled(n, 13, -140, -130); }},
    {"every exponent", [](unsigned long n) { return scaled(n, 14, -149, 127); }},
};

}  // namespace

// Covers each power of two from 1 to 2^20, where one buffer holds about two million floats. It
// asserts instead of expecting, so the first mismatch stops the test before the longer lengths
// run.
TEST(Fourier, Four1EqualsItsTranscriptionAtEveryLength) {
  for (int bits = 0; bits <= 20; bits++) {
    const unsigned long n = 1ul << bits;
    for (int s : {1, -1})
      ASSERT_TRUE(sameBitsAsTranscription(four1, randomFloats(2 * n, 5 + bits), s));
  }
}

// Expectations that do not stop the test let one run show every special input that fails, which
// helps to tell a rounding difference from a fault tied to one length.
TEST(Fourier, Four1EqualsItsTranscriptionOnSpecialValues) {
  // Lengths around the cache block (2^13 values) that the transform splits at.
  for (unsigned long n : {1ul, 2ul, 4ul, 8ul, 16ul, 1024ul, 1ul << 13, 1ul << 14, 1ul << 16})
    for (const SpecialInput& input : kSpecialInputs)
      for (int s : {1, -1})
        EXPECT_TRUE(sameBitsAsTranscription(four1, input.make(n), s)) << input.name;
}

// The offsets 1 to 3 move the start of the values by 4, 8 and 12 bytes; the other tests cover
// offset 0. Results must not depend on where the values lie, since the comparison is still bit for
// bit.
TEST(Fourier, Four1EqualsItsTranscriptionForAnySignAndAlignment) {
  // The sign only multiplies the angle, so any int is a valid (if unusual) argument.
  for (unsigned long n : {32ul, 4096ul, 1ul << 15})
    for (int s : {0, 2, -3})
      EXPECT_TRUE(sameBitsAsTranscription(four1, randomFloats(2 * n, 21), s));
  // data + 1 at every position relative to the vector registers' width.
  for (unsigned long n : {2048ul, 1ul << 14})
    for (size_t offset = 1; offset < 4; offset++)
      for (int s : {1, -1})
        EXPECT_TRUE(sameBitsAsTranscription(four1, randomFloats(2 * n, 23), s, offset))
            << "offset " << offset;
}

TEST(Fourier, Four1OnSeveralThreadsAtOnceEqualsItsTranscription) {
  // Each thread keeps its own twiddle tables; threads that grow, reuse and bypass them side by
  // side must each get the transcription's bits.
  const unsigned long lengths[] = {1ul << 16, 512, 1ul << 12, 1ul << 14, 1ul << 16, 1ul << 17, 32};
  // Sized before any thread starts, so it never reallocates, and each thread writes only its own
  // element; this is why no lock is needed.
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; round++)
        for (unsigned long n : lengths) {
          // Neighbouring threads run opposite signs in the same round, and each thread changes
          // sign from round to round. A table kept for a length must therefore not be reused with
          // the wrong sign: thread 0 uses 1, -1, 1 and thread 1 uses -1, 1, -1.
          const int s = (t + round) % 2 == 0 ? 1 : -1;
          ::testing::AssertionResult same =
              sameBitsAsTranscription(four1, randomFloats(2 * n, 31 + t + n), s);
          // Threads store only their first mismatch as text and leave the expectation to the main
          // thread; an empty string stands for success.
          if (!same && failures[t].empty()) failures[t] = same.message();
        }
    });
  // All threads must be joined before failures is read, and a thread object destroyed while still
  // joinable would terminate the process.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ("", failures[t]) << "thread " << t;
}

// Runs the same bitwise comparison on the portable passes, which a machine with a vector unit
// might otherwise not exercise. Random inputs go up to 2^17 values; the special inputs run at 2^14
// with s = 1 only.
TEST(Fourier, PortablePassesEqualTheTranscription) {
  for (int bits = 0; bits <= 17; bits++) {
    const unsigned long n = 1ul << bits;
    for (int s : {1, -1})
      ASSERT_TRUE(sameBitsAsTranscription(four1Portable, randomFloats(2 * n, 7 + bits), s));
  }
  for (const SpecialInput& input : kSpecialInputs)
    EXPECT_TRUE(sameBitsAsTranscription(four1Portable, input.make(1ul << 14), 1)) << input.name;
}

TEST(Fourier, RealftMatchesDirectDft) {
  for (unsigned long n = 2; n <= 1024; n *= 2) {
    const std::vector<float> x = randomFloats(n, 31 + n);
    // Each real value becomes a complex one with imaginary part 0, so the general direct DFT can
    // serve as the reference.
    std::vector<Complex> xc(x.begin(), x.end());
    const std::vector<Complex> want = directDft(xc, 1);
    std::vector<float> data(n + 1);
    std::copy(x.begin(), x.end(), data.begin() + 1);
    realft(data.data(), n, 1);
    ASSERT_NEAR(data[1], want[0].real(), tolerance(n)) << "n=" << n;
    // X[0] and X[n/2] of real input are both real, so they share the first pair. For n = 8,
    // data[2] holds X[4] and data[3..8] hold X[1] to X[3]; for n = 2 the loop below has nothing
    // left to check. The remaining outputs are conjugates of these.
    ASSERT_NEAR(data[2], want[n / 2].real(), tolerance(n)) << "n=" << n;
    for (unsigned long k = 1; k < n / 2; k++) {
      ASSERT_NEAR(data[2 * k + 1], want[k].real(), tolerance(n)) << "n=" << n << " k=" << k;
      ASSERT_NEAR(data[2 * k + 2], want[k].imag(), tolerance(n)) << "n=" << n << " k=" << k;
    }
  }
}

TEST(Fourier, FournMatchesDirectDft) {
  // Row-major complex arrays; the multi-dimensional DFT is a 1-D DFT along each axis in turn.
  const std::vector<std::vector<unsigned long>> shapes = {{16}, {4, 8}, {2, 4, 8}, {1, 8, 1}};
  for (const auto& shape : shapes) {
    size_t total = 1;
    for (unsigned long d : shape) total *= d;
    for (int s : {1, -1}) {
      std::vector<Complex> want = randomComplex(total, 41 + total + shape.size());
      // Has to be copied out here, because want begins as the input and is then overwritten axis
      // by axis until it holds the expected result.
      std::vector<float> data = interleaved(want);
      // After the division in the loop, inner is the distance between neighbours along the current
      // axis. For shape 2 x 4 x 8 it goes 32, 8, 1. On the middle axis, outer = 1, j = 2, in = 3
      // address element (1 * 4 + 2) * 8 + 3 = 51.
      size_t inner = total;
      for (size_t axis = 0; axis < shape.size(); axis++) {
        const size_t n = shape[axis];
        inner /= n;
        for (size_t outer = 0; outer < total / (n * inner); outer++)
          for (size_t in = 0; in < inner; in++) {
            std::vector<Complex> line(n);
            for (size_t j = 0; j < n; j++) line[j] = want[(outer * n + j) * inner + in];
            line = directDft(line, s);
            for (size_t j = 0; j < n; j++) want[(outer * n + j) * inner + in] = line[j];
          }
      }
      // The leading 0 fills the unused element of the 1-based dimension list; the shape itself
      // starts at dims[1].
      std::vector<unsigned long> dims(1, 0);
      dims.insert(dims.end(), shape.begin(), shape.end());
      fourn(data.data(), dims.data(), static_cast<int>(shape.size()), s);
      for (size_t k = 0; k < total; k++) {
        ASSERT_NEAR(data[2 * k + 1], want[k].real(), tolerance(total)) << "k=" << k;
        ASSERT_NEAR(data[2 * k + 2], want[k].imag(), tolerance(total)) << "k=" << k;
      }
    }
  }
}

// Compared within the tolerance and not bit for bit, as the two routines may round differently.
// Element 0 is left out because it is not part of the data.
TEST(Fourier, FournInOneDimensionAgreesWithFour1) {
  std::vector<float> a = randomFloats(2 * 128 + 1, 7);
  std::vector<float> b = a;
  unsigned long dims[2] = {0, 128};
  fourn(a.data(), dims, 1, 1);
  four1(b.data(), 128, 1);
  for (size_t i = 1; i < a.size(); i++) ASSERT_NEAR(a[i], b[i], tolerance(128)) << i;
}

namespace {

// A real N1 x N2 x N3 tensor of random values with its Nyquist plane.
struct RealVolume {
  // Kept for the destructor, which must pass the free functions the same bounds that were used to
  // allocate.
  unsigned long n1, n2, n3;
  float*** data;
  // One row per first index and 2 * n2 columns, a real and an imaginary float for each second
  // index.
  float** nyquist;
  RealVolume(unsigned long a, unsigned long b, unsigned long c, unsigned seed)
      : n1(a), n2(b), n3(c), data(f3tensor(1, a, 1, b, 1, c)), nyquist(matrix(1, a, 1, 2 * b)) {
    const std::vector<float> v = randomFloats(a * b * c, seed);
    // Writes the whole tensor through its first element, which relies on f3tensor laying out all
    // values in one contiguous block with the last index running fastest.
    std::copy(v.begin(), v.end(), &data[1][1][1]);
    for (unsigned long i = 1; i <= a; i++)
      for (unsigned long j = 1; j <= 2 * b; j++) nyquist[i][j] = 0.0f;
  }
  // The object owns both arrays; a copy would hold the same pointers and free them twice, so it is
  // used in place.
  ~RealVolume() {
    free_f3tensor(data, 1, n1, 1, n2, 1, n3);
    free_matrix(nyquist, 1, n1, 1, 2 * n2);
  }
};

}  // namespace

TEST(Fourier, Rlft3MatchesDirectDft) {
  const unsigned long shapes[][3] = {{1, 1, 2}, {1, 1, 16}, {2, 4, 2}, {4, 8, 16}, {8, 2, 4}};
  for (const auto& shape : shapes) {
    const unsigned long n1 = shape[0], n2 = shape[1], n3 = shape[2];
    RealVolume v(n1, n2, n3, 53 + n1 * n2 * n3);
    // Takes the input before rlft3 overwrites the tensor in place; the direct sum below reads only
    // this copy.
    std::vector<Complex> x(&v.data[1][1][1], &v.data[1][1][1] + n1 * n2 * n3);
    const double tol = tolerance(n1 * n2 * n3);
    rlft3(v.data, v.nyquist, n1, n2, n3, 1);
    for (unsigned long f1 = 0; f1 < n1; f1++)
      for (unsigned long f2 = 0; f2 < n2; f2++)
        for (unsigned long f3 = 0; f3 <= n3 / 2; f3++) {
          Complex want = 0.0;
          for (unsigned long a = 0; a < n1; a++)
            for (unsigned long b = 0; b < n2; b++)
              for (unsigned long c = 0; c < n3; c++) {
                // The phase is counted in whole turns, each index product reduced by an integer
                // modulo first, so the three fractions add up to less than 3 and the angle stays
                // small.
                const double turn = static_cast<double>((a * f1) % n1) / n1 +
                                    static_cast<double>((b * f2) % n2) / n2 +
                                    static_cast<double>((c * f3) % n3) / n3;
                want += x[(a * n2 + b) * n3 + c] * std::polar(1.0, 2.0 * M_PI * turn);
              }
          // A row of n3 floats has room for the n3/2 frequencies from 0 to n3/2 - 1; the one at
          // n3/2 lives in the separate plane. With n3 = 4, data holds f3 = 0 and 1 in columns 1 to
          // 4, and f3 = 2 comes from nyquist. Higher frequencies follow by conjugate symmetry.
          const bool edge = f3 == n3 / 2;
          const float re =
              edge ? v.nyquist[f1 + 1][2 * f2 + 1] : v.data[f1 + 1][f2 + 1][2 * f3 + 1];
          const float im =
              edge ? v.nyquist[f1 + 1][2 * f2 + 2] : v.data[f1 + 1][f2 + 1][2 * f3 + 2];
          ASSERT_NEAR(re, want.real(), tol)
              << n1 << "x" << n2 << "x" << n3 << " at " << f1 << "," << f2 << "," << f3;
          ASSERT_NEAR(im, want.imag(), tol)
              << n1 << "x" << n2 << "x" << n3 << " at " << f1 << "," << f2 << "," << f3;
        }
  }
}

// No routine normalises, so a round trip multiplies the input: by N for four1, by n/2 for realft,
// by the product of the dimensions for fourn and by half that product for rlft3. Callers have to
// divide by it. The tolerance grows by the length too, because the second pass enlarges the error
// of the first.
TEST(Fourier, InverseAfterForwardScalesByTheStatedFactor) {
  {
    const unsigned long n = 512;
    std::vector<float> x = randomFloats(2 * n + 1, 61);
    std::vector<float> data = x;
    four1(data.data(), n, 1);
    four1(data.data(), n, -1);
    for (size_t i = 1; i < data.size(); i++) ASSERT_NEAR(data[i], n * x[i], n * tolerance(n)) << i;
  }
  {
    const unsigned long n = 512;
    std::vector<float> x = randomFloats(n + 1, 62);
    std::vector<float> data = x;
    realft(data.data(), n, 1);
    realft(data.data(), n, -1);
    for (size_t i = 1; i < data.size(); i++)
      ASSERT_NEAR(data[i], n / 2 * x[i], n * tolerance(n)) << i;
  }
  {
    unsigned long dims[4] = {0, 4, 2, 16};
    const unsigned long total = 4 * 2 * 16;
    std::vector<float> x = randomFloats(2 * total + 1, 63);
    std::vector<float> data = x;
    fourn(data.data(), dims, 3, 1);
    fourn(data.data(), dims, 3, -1);
    for (size_t i = 1; i < data.size(); i++)
      ASSERT_NEAR(data[i], total * x[i], total * tolerance(total)) << i;
  }
  {
    RealVolume v(4, 8, 16, 64);
    const unsigned long total = 4 * 8 * 16;
    std::vector<float> x(&v.data[1][1][1], &v.data[1][1][1] + total);
    rlft3(v.data, v.nyquist, 4, 8, 16, 1);
    // The inverse needs the nyquist plane that the forward call filled as well as the tensor, so
    // both are passed on untouched.
    rlft3(v.data, v.nyquist, 4, 8, 16, -1);
    for (unsigned long i = 0; i < total; i++)
      ASSERT_NEAR((&v.data[1][1][1])[i], total / 2 * x[i], total * tolerance(total)) << i;
  }
}

TEST(FourierDeathTest, Rlft3EndsTheProcessSilentlyOnRowsApart) {
  // A 2 x 2 x 2 tensor whose second row lies 32 floats after the first. Its blocks are held in
  // static vectors, whose start addresses a leak checker in the exiting child can see (the
  // offset handles point before their blocks), so nothing is added to the silence tested.
  static std::vector<float> block(64, 1.0f), nyquistBlock(8, 0.0f);
  static std::vector<float*> columns(4), nyquistRows(2);
  static std::vector<float**> rows(2);
  // Each pointer is one below its row so that index 1 reaches the first float. The rows start at
  // floats 0, 2, 32 and 34; in a contiguous tensor the third would start at 4.
  columns = {block.data() - 1, block.data() + 1, block.data() + 31, block.data() + 33};
  rows = {columns.data() - 1, columns.data() + 1};
  nyquistRows = {nyquistBlock.data() - 1, nyquistBlock.data() + 3};
  // The statement runs in a child process, which must exit with code 1 and write nothing to
  // standard error.
  EXPECT_EXIT(rlft3(rows.data() - 1, nyquistRows.data() - 1, 2, 2, 2, 1),
              ::testing::ExitedWithCode(1), "^$");
}

TEST(FourierDeathTest, LengthsThatAreNotPowersOfTwoAreRefused) {
  std::vector<float> data(2 * 16 + 1, 1.0f);
  const char* four1Message = "four1: length is not a power of 2";
  for (unsigned long n : {0ul, 3ul, 6ul, 12ul})
    EXPECT_EXIT(four1(data.data(), n, 1), ::testing::ExitedWithCode(1), four1Message) << n;
  // The length 1 is refused here although it is a power of two; the accepted lengths for realft
  // start at 2.
  for (unsigned long n : {0ul, 1ul, 6ul, 10ul})
    EXPECT_EXIT(realft(data.data(), n, 1), ::testing::ExitedWithCode(1),
                "realft: length is not a power of 2")
        << n;
  // The bad value sits in the second dimension, so checking only the first would not be enough;
  // the next case puts a zero in the first.
  unsigned long dims[3] = {0, 4, 3};
  EXPECT_EXIT(fourn(data.data(), dims, 2, 1), ::testing::ExitedWithCode(1),
              "fourn: a dimension is not a power of 2");
  unsigned long zero[3] = {0, 0, 4};
  EXPECT_EXIT(fourn(data.data(), zero, 2, 1), ::testing::ExitedWithCode(1),
              "fourn: a dimension is not a power of 2");

  RealVolume v(2, 2, 4, 65);
  // Puts an unacceptable value in each of the three positions in turn. A last length of 1 is
  // refused too, while the first two lengths may be 1, as the shape 1 x 1 x 2 above shows.
  const unsigned long bad[][3] = {{2, 2, 1}, {3, 2, 4}, {2, 0, 4}, {2, 2, 6}};
  for (const auto& b : bad)
    EXPECT_EXIT(rlft3(v.data, v.nyquist, b[0], b[1], b[2], 1), ::testing::ExitedWithCode(1),
                "rlft3: a length is not a power of 2")
        << b[0] << "x" << b[1] << "x" << b[2];
}

TEST(Fourier, AcceptedLengthsLeaveNothingOutsideTheArrayTouched) {
  // Guard elements around the transformed range must keep their values.
  const float guard = 12345.0f;
  // Holds 19 floats: 1 to 16 are transformed, 0, 17 and 18 are guards. All three calls cover
  // exactly those 16 floats: 8 complex values, 16 real ones, and 2 x 4 complex ones. Each works on
  // the output of the one before, as only the guards are checked.
  std::vector<float> data(2 * 8 + 3, guard);
  for (int i = 1; i <= 16; i++) data[i] = static_cast<float>(i);
  four1(data.data(), 8, 1);
  realft(data.data(), 16, -1);
  unsigned long dims[3] = {0, 2, 4};
  fourn(data.data(), dims, 2, 1);
  EXPECT_EQ(data[0], guard);
  EXPECT_EQ(data[17], guard);
  EXPECT_EQ(data[18], guard);
}

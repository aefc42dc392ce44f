// four1 from 2^10 to 2^20 complex values against its plain transcription (the oracle of the
// tests) and against FFTW's single-precision in-place transform planned with FFTW_MEASURE.
// FFTW is linked into this program only, for the comparison; the plug-in never uses it.
//
// Every timed call transforms a fresh copy of the same random input (the copy is not timed):
// repeated forward transforms would grow the values by about sqrt(N) each time until they
// overflow, and arithmetic on infinities is no fair measure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "fourier_oracle.h"
#include "fuzzy_clustering/fourier.h"

#ifdef MZ_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

// data[1..2N]: N complex values with parts uniform in [-1, 1); data[0] is unused.
std::vector<float> randomInput(unsigned long n, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> data(2 * n + 1, 0.0f);
  for (unsigned long i = 1; i <= 2 * n; i++) data[i] = uniform(engine);
  return data;
}

std::string caseName(int bits) { return "four1 N=2^" + std::to_string(bits); }

typedef float Lanes __attribute__((vector_size(32)));

// Reads and rewrites data[1..2N], eight values at a time.
MZ_BENCH_WIDE_CLONES void rewriteAll(float* data, unsigned long n, float bias) {
  const Lanes add = {bias, bias, bias, bias, bias, bias, bias, bias};
  unsigned long i = 1;
  for (; i + 7 <= 2 * n; i += 8) {
    Lanes x;
    std::memcpy(&x, data + i, sizeof x);
    x += add;
    std::memcpy(data + i, &x, sizeof x);
  }
  for (; i <= 2 * n; i++) data[i] += bias;
}

// The passes four1's fixed order makes over data[1..2N], as bare memory traffic: the
// bit-reversal permutation, its pairs found as four1 finds them, and one pass per doubling of
// the butterfly span that reads and rewrites every value.
void streamingPasses(std::vector<float>& data, unsigned long n, float bias) {
  const unsigned long nn = 2 * n;
  for (unsigned long i = 1, j = 1; i < nn; i += 2) {
    if (j > i) {
      std::swap(data[j], data[i]);
      std::swap(data[j + 1], data[i + 1]);
    }
    unsigned long m = n;
    while (m >= 2 && j > m) {
      j -= m;
      m >>= 1;
    }
    j += m;
  }
  for (unsigned long span = 2; span <= nn; span <<= 1) rewriteAll(data.data(), n, bias);
}

// Median seconds of run() over fresh copies, for about `budget` seconds (at least 5 calls).
template <class Setup, class Run>
double medianFresh(double budget, Setup&& setup, Run&& run) {
  std::vector<double> times;
  double spent = 0;
  while (times.size() < 5 || (spent < budget && times.size() < 2000)) {
    setup();
    times.push_back(bench::bestOf(1, run));
    spent += times.back();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// One size in this process, for bench/run_all: prints "SAMPLE four1 s", and with FFTW
// "SAMPLE fftw_in s", "SAMPLE fftw_out s" (plans made with FFTW_MEASURE, before the timing),
// and "SAMPLE floor s"; each the median of repeated calls on fresh copies.
int once(int bits) {
  const unsigned long n = 1ul << bits;
  const double budget = 0.3;
  const std::vector<float> input = randomInput(n, 1000 + bits);
  std::vector<float> work(input.size());
  auto fresh = [&] { std::memcpy(work.data(), input.data(), input.size() * sizeof(float)); };
  std::printf("SAMPLE\tfour1\t%.9g\n",
              medianFresh(budget, fresh, [&] { four1(work.data(), n, 1); }));
  std::printf("SAMPLE\tfloor\t%.9g\n", medianFresh(budget, fresh, [&] {
                streamingPasses(work, n, bits % 2 ? 1.0f : 0.5f);
              }));
#ifdef MZ_HAVE_FFTW
  fftwf_complex* in = fftwf_alloc_complex(n);
  fftwf_complex* out = fftwf_alloc_complex(n);
  const int size = static_cast<int>(n);
  fftwf_plan inPlace = fftwf_plan_dft_1d(size, in, in, FFTW_BACKWARD, FFTW_MEASURE);
  fftwf_plan outOfPlace = fftwf_plan_dft_1d(size, in, out, FFTW_BACKWARD, FFTW_MEASURE);
  auto freshIn = [&] { std::memcpy(in, input.data() + 1, 2 * n * sizeof(float)); };
  std::printf("SAMPLE\tfftw_in\t%.9g\n",
              medianFresh(budget, freshIn, [&] { fftwf_execute(inPlace); }));
  std::printf("SAMPLE\tfftw_out\t%.9g\n",
              medianFresh(budget, freshIn, [&] { fftwf_execute(outOfPlace); }));
  fftwf_destroy_plan(inPlace);
  fftwf_destroy_plan(outOfPlace);
  fftwf_free(in);
  fftwf_free(out);
#endif
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--once") return once(std::atoi(argv[2]));
  const double budget = 0.5;
  for (int bits = 10; bits <= 20; bits++) {
    const unsigned long n = 1ul << bits;
    const std::vector<float> input = randomInput(n, 1000 + bits);
    std::vector<float> work(input.size());
    auto fresh = [&] { std::memcpy(work.data(), input.data(), input.size() * sizeof(float)); };

    const double ours = bench::timeFresh(budget, fresh, [&] { four1(work.data(), n, 1); });
    const std::vector<float> oursResult = work;
    const double plain = bench::timeFresh(budget, fresh, [&] { four1Oracle(work.data(), n, 1); });
    const bool same = std::memcmp(work.data(), oursResult.data(), work.size() * sizeof(float)) == 0;
    bench::printRow(
        caseName(bits), ours, "plain transcription", plain,
        same ? "same bits as the transcription" : "RESULTS DIFFER from the transcription");

#ifdef MZ_HAVE_FFTW
    // FFTW_BACKWARD has the positive exponent, the transform four1 computes with s = +1; the
    // interleaved layout of data[1..2N] is FFTW's complex array.
    fftwf_complex* buffer = fftwf_alloc_complex(n);
    fftwf_plan plan =
        fftwf_plan_dft_1d(static_cast<int>(n), buffer, buffer, FFTW_BACKWARD, FFTW_MEASURE);
    auto freshFftw = [&] { std::memcpy(buffer, input.data() + 1, 2 * n * sizeof(float)); };
    const double fftw = bench::timeFresh(budget, freshFftw, [&] { fftwf_execute(plan); });
    // Both must compute the same transform, to float rounding.
    const float* theirs = reinterpret_cast<const float*>(buffer);
    double largest = 0, worst = 0;
    for (unsigned long i = 0; i < 2 * n; i++) {
      largest = std::max(largest, std::fabs(static_cast<double>(theirs[i])));
      worst = std::max(worst, std::fabs(static_cast<double>(theirs[i]) - oursResult[i + 1]));
    }
    std::string note =
        worst <= 1e-4 * largest ? "same transform to float rounding" : "TRANSFORMS DIFFER";
    if (bits == 20)
      note += fftw / ours >= 0.5 ? "; goal within 2x of FFTW: met"
                                 : "; goal within 2x of FFTW: NOT met";
    bench::printRow(caseName(bits), ours, "FFTW 3 float in place, FFTW_MEASURE", fftw, note);
    fftwf_destroy_plan(plan);
    fftwf_free(buffer);
#else
    bench::printRow(caseName(bits), ours, "FFTW 3 float in place, FFTW_MEASURE", -1,
                    "FFTW not installed (libfftw3-dev)");
#endif
  }
  return 0;
}

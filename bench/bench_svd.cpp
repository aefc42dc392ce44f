// svdcmp on V x L matrices, the shape the PCA decomposes (used voxels by features), for L = 11,
// 50 and 200 and V up to 200,000, against
// - the plain transcription kept with the tests as oracle (whose results must be the same
//   bits), measured where it finishes in reasonable time and extrapolated linearly in V above;
// - LAPACK's sgesvd from OpenBLAS on one thread, computing the same outputs: U thin and V. It
//   works on column-major arrays, so its time includes turning the row-major input around and
//   U back (V^T in column-major order is V in row-major order, nothing to do there);
// - for L = 200, the streaming floor: the passes over the matrix that the fixed order of the
//   sums requires, timed as plain memory traffic without the arithmetic, on one core and on
//   the threads svdcmp gets, each pass split across them by rows.
// LAPACK is linked into this program only, for the comparison; the plug-in never uses it.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/svd.h"
#include "svd_oracle.h"

#ifdef MZ_HAVE_LAPACK
extern "C" void sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a,
                        const int* lda, float* s, float* u, const int* ldu, float* vt,
                        const int* ldvt, float* work, const int* lwork, int* info,
                        std::size_t jobuLength, std::size_t jobvtLength);
// OpenBLAS's own control of its threads, when the library is OpenBLAS.
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));
extern "C" void sgesdd_(const char* jobz, const int* m, const int* n, float* a, const int* lda,
                        float* s, float* u, const int* ldu, float* vt, const int* ldvt, float* work,
                        const int* lwork, int* iwork, int* info, std::size_t jobzLength);
#endif

namespace {

// The arrays of one decomposition, offset-indexed from 1 like the session's.
struct Problem {
  int m, n;
  float** a;
  float* w;
  float** v;
  Problem(int rows, int cols) : m(rows), n(cols) {
    a = matrix(1, m, 1, n);
    w = vector(1, n);
    v = matrix(1, n, 1, n);
  }
  ~Problem() {
    free_matrix(v, 1, n, 1, n);
    free_vector(w, 1, n);
    free_matrix(a, 1, m, 1, n);
  }
  Problem(const Problem&) = delete;
  Problem& operator=(const Problem&) = delete;
  float* data() const { return &a[1][1]; }
  std::size_t size() const { return static_cast<std::size_t>(m) * n; }
};

// Entries in [-0.5, 0.5) from a 64-bit linear congruential generator, row by row.
void fillRandom(const Problem& p, std::uint64_t seed) {
  float* x = p.data();
  for (std::size_t k = 0; k < p.size(); k++) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    x[k] = static_cast<float>(static_cast<double>(seed >> 40) / 16777216.0 - 0.5);
  }
}

std::string withThousands(long value) {
  std::string digits = std::to_string(value), out;
  for (std::size_t k = 0; k < digits.size(); k++) {
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

std::string caseName(int m, int n) {
  return "svdcmp " + withThousands(m) + " x " + std::to_string(n);
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

bool sameBits(const Problem& x, const Problem& y) {
  return std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0 &&
         std::memcmp(x.w + 1, y.w + 1, x.n * sizeof(float)) == 0 &&
         std::memcmp(&x.v[1][1], &y.v[1][1], static_cast<std::size_t>(x.n) * x.n * sizeof(float)) ==
             0;
}

// ---- The streaming floor ------------------------------------------------------------------------

typedef float Lanes __attribute__((vector_size(32)));

// Reads columns lo..n of rows k0..m, as a column step's sums must.
MZ_BENCH_WIDE_CLONES float readRows(float** a, int k0, int m, int lo, int n) {
  Lanes s0 = {}, s1 = {};
  float tail = 0;
  for (int k = k0; k <= m; k++) {
    const float* row = a[k];
    int j = lo;
    for (; j + 15 <= n; j += 16) {
      Lanes x, y;
      std::memcpy(&x, row + j, sizeof x);
      std::memcpy(&y, row + j + 8, sizeof y);
      s0 += x;
      s1 += y;
    }
    for (; j <= n; j++) tail += row[j];
  }
  const Lanes s = s0 + s1;
  return s[0] + s[7] + tail;
}

// Reads and writes back columns lo..n of rows k0..m, as an update must.
MZ_BENCH_WIDE_CLONES void rewriteRows(float** a, int k0, int m, int lo, int n, float bias) {
  for (int k = k0; k <= m; k++) {
    float* row = a[k];
    int j = lo;
    for (; j + 7 <= n; j += 8) {
      Lanes x;
      std::memcpy(&x, row + j, sizeof x);
      x += bias;
      std::memcpy(row + j, &x, sizeof x);
    }
    for (; j <= n; j++) row[j] += bias;
  }
}

// The passes svdcmp makes over the matrix, without their arithmetic: for every column of the
// reduction one pass that reads the trailing rows (the column step's sums) and one that
// rewrites them (the column and row steps' updates), for every column of the left-hand
// accumulation one pass that rewrites them. With `threads` above 1 each thread of a team of
// that many takes its own fixed block of rows in every pass, as svdcmp's threads do, so that a
// block stays in its core's cache from pass to pass; the traffic is split without the waits
// that the passes' fixed order imposes on the arithmetic: a floor of memory traffic alone.
double streamingFloor(const Problem& p, float bias, int threads = 1) {
  Problem scratch(p.m, p.n);
  std::memcpy(scratch.data(), p.data(), p.size() * sizeof(float));
  const int m = p.m, n = p.n;
  std::vector<float> sinks(static_cast<std::size_t>(std::max(threads, 1)) * 16, 0.0f);
#ifdef MZ_BENCH_HAVE_THREADS
  WorkerTeam team(std::max(threads, 1));
  const int parts = team.size();
  // fn(part, k0, k1) on each thread for the rows lo..m of its own block of rows 1..m.
  auto split = [&](int lo, auto&& fn) {
    team.runOnEach([&](int part) {
      const int k0 = std::max(lo, 1 + static_cast<int>(static_cast<long>(m) * part / parts));
      const int k1 = static_cast<int>(static_cast<long>(m) * (part + 1) / parts);
      if (k1 >= k0) fn(part, k0, k1);
    });
  };
#else
  const int parts = 1;
  auto split = [&](int lo, auto&& fn) { fn(0, lo, m); };
#endif
  (void)parts;
  const double seconds = bench::bestOf(1, [&] {
    for (int i = 1; i <= n; i++) {
      split(i, [&](int part, int k0, int k1) {
        sinks[part * 16] += readRows(scratch.a, k0, k1, i + 1, n);
      });
      split(i + 1, [&](int, int k0, int k1) { rewriteRows(scratch.a, k0, k1, i, n, bias); });
    }
    for (int i = std::min(m, n); i >= 1; i--)
      split(i, [&](int, int k0, int k1) { rewriteRows(scratch.a, k0, k1, i, n, bias); });
  });
  bench::keep(sinks);
  return seconds;
}

// ---- LAPACK
// ---------------------------------------------------------------------------------------

#ifdef MZ_HAVE_LAPACK
// sgesvd on a column-major copy of p's matrix: U (m x n) and V^T (n x n), the singular values
// in descending order. Workspace is sized once, outside the timing.
class Lapack {
 public:
  explicit Lapack(const Problem& p)
      : m_(p.m),
        n_(p.n),
        a_(p.size()),
        u_(p.size()),
        vt_(static_cast<std::size_t>(p.n) * p.n),
        s_(p.n) {
    float size = 0;
    int query = -1, info = 0;
    sgesvd_("S", "A", &m_, &n_, a_.data(), &m_, s_.data(), u_.data(), &m_, vt_.data(), &n_, &size,
            &query, &info, 1, 1);
    lwork_ = static_cast<int>(size) + 1;
    work_.resize(lwork_);
  }
  // Turns the row-major matrix of `from` around, decomposes it and turns U back into to.a.
  int run(const Problem& from, const Problem& to) {
    const std::size_t m = m_, n = n_;
    const float* in = from.data();
    for (std::size_t i = 0; i < m; i++)
      for (std::size_t j = 0; j < n; j++) a_[j * m + i] = in[i * n + j];
    int info = 0;
    sgesvd_("S", "A", &m_, &n_, a_.data(), &m_, s_.data(), u_.data(), &m_, vt_.data(), &n_,
            work_.data(), &lwork_, &info, 1, 1);
    float* out = to.data();
    for (std::size_t i = 0; i < m; i++)
      for (std::size_t j = 0; j < n; j++) out[i * n + j] = u_[j * m + i];
    return info;
  }
  const std::vector<float>& singularValues() const { return s_; }

 private:
  int m_, n_, lwork_ = 0;
  std::vector<float> a_, u_, vt_, s_, work_;
};

// The file name of the library that provides sgesvd, without its folder.
std::string lapackLibrary() {
  Dl_info where;
  if (!dladdr(reinterpret_cast<void*>(&sgesvd_), &where) || !where.dli_fname)
    return "an unknown library";
  const std::string path = where.dli_fname;
  return path.substr(path.find_last_of('/') + 1);
}
#endif

struct Case {
  int m, n;
  bool plainMeasured;  // else extrapolated linearly in V from the last measured size of this n
};

}  // namespace

// One decomposition of an m x n matrix in this fresh process, for bench/run_all, which starts
// the program once per sample: ROUTINE is svdcmp (our row-major matrix), sgesvd or sgesdd
// (LAPACK on the column-major matrix, U thin and V^T, timed alone: a LAPACK user holds the
// matrix in its order), floor (the streaming floor on one core) or floor-all (the streaming
// floor on the threads svdcmp would get). LAPACK's threads come from OPENBLAS_NUM_THREADS,
// ours from --threads. Prints "SAMPLE seconds".
int once(const std::string& routine, int m, int n) {
  Problem input(m, n), work(m, n);
  fillRandom(input, 7919u * m + n);
  std::memcpy(work.data(), input.data(), input.size() * sizeof(float));
  double seconds = -1;
  if (routine == "svdcmp") {
    seconds = bench::bestOf(1, [&] { svdcmp(work.a, m, n, work.w, work.v); });
  } else if (routine == "floor") {
    seconds = streamingFloor(input, static_cast<float>(n % 2));
  } else if (routine == "floor-all") {
#ifdef MZ_BENCH_HAVE_THREADS
    seconds = streamingFloor(input, static_cast<float>(n % 2), threadCount());
#else
    seconds = streamingFloor(input, static_cast<float>(n % 2));
#endif
#ifdef MZ_HAVE_LAPACK
  } else if (routine == "sgesvd" || routine == "sgesdd") {
    std::vector<float> a(input.size()), u(input.size()), vt(static_cast<std::size_t>(n) * n), s(n);
    for (std::size_t i = 0; i < static_cast<std::size_t>(m); i++)
      for (std::size_t j = 0; j < static_cast<std::size_t>(n); j++)
        a[j * m + i] = input.data()[i * n + j];
    std::vector<int> iwork(8 * static_cast<std::size_t>(n));
    float size = 0;
    int query = -1, info = 0;
    const bool divide = routine == "sgesdd";
    auto call = [&](float* workspace, int* length) {
      if (divide)
        sgesdd_("S", &m, &n, a.data(), &m, s.data(), u.data(), &m, vt.data(), &n, workspace, length,
                iwork.data(), &info, 1);
      else
        sgesvd_("S", "A", &m, &n, a.data(), &m, s.data(), u.data(), &m, vt.data(), &n, workspace,
                length, &info, 1, 1);
    };
    call(&size, &query);
    int lwork = static_cast<int>(size) + 1;
    std::vector<float> workspace(static_cast<std::size_t>(lwork));
    seconds = bench::bestOf(1, [&] { call(workspace.data(), &lwork); });
    if (info != 0) std::fprintf(stderr, "%s: info %d\n", routine.c_str(), info);
#endif
  }
  if (seconds < 0) return 2;
  std::printf("SAMPLE\t%.9f\n", seconds);
  return 0;
}

namespace {

// The 50,000 x 200 case's times, which the goals and the closing note speak of.
struct Goal {
  double ours = 0, lapack = 0, floor = 0, floorAll = 0;
  int threads = 1;  // of floorAll
};

// The last measured run of the plain transcription, from which larger V of the same width
// are extrapolated.
struct PlainBase {
  double perRow = 0;  // seconds per row
  int rows = 0;
};

bool isGoalCase(const Case& c) { return c.m == 50000 && c.n == 200; }

// The row against the plain transcription: measured once where the case says so (the same
// bits as ours?), extrapolated linearly in V from `base` otherwise.
void plainRow(const Case& c, const Problem& input, const Problem& ours, double oursSeconds,
              bool oursConverged, PlainBase& base) {
  double plainSeconds;
  std::string plainNote;
  if (c.plainMeasured) {
    Problem plain(c.m, c.n);
    std::memcpy(plain.data(), input.data(), input.size() * sizeof(float));
    plainSeconds = bench::bestOf(1, [&] { svdcmpOracle(plain.a, c.m, c.n, plain.w, plain.v); });
    plainNote = sameBits(ours, plain) ? "measured once; same bits as ours"
                                      : "measured once; RESULTS DIFFER from ours";
    base.perRow = plainSeconds / c.m;
    base.rows = c.m;
  } else {
    plainSeconds = base.perRow * c.m;
    plainNote = "extrapolated linearly in V from " + withThousands(base.rows) + " x " +
                std::to_string(c.n) + " (an underestimate)";
  }
  if (!oursConverged) plainNote += "; NO CONVERGENCE";
  if (isGoalCase(c))
    plainNote += plainSeconds / oursSeconds >= 5 ? "; goal at least 5x faster: met"
                                                 : "; goal at least 5x faster: NOT met";
  bench::printRow(caseName(c.m, c.n), oursSeconds, "plain transcription", plainSeconds, plainNote);
}

// The row against LAPACK's sgesvd, with its singular values checked against ours; records
// the goal case's time in `goal`.
void lapackRow(const Case& c, double budget, const Problem& input, const Problem& ours,
               double oursSeconds, Goal& goal) {
#ifdef MZ_HAVE_LAPACK
  Problem theirs(c.m, c.n);
  Lapack lapack(theirs);
  int info = 0;
  const double lapackSeconds = bench::timeFresh(
      budget, [] {}, [&] { info = lapack.run(input, theirs); }, true);
  if (isGoalCase(c)) goal.lapack = lapackSeconds;
  // The same singular values, to float rounding of the largest.
  std::vector<float> w(ours.w + 1, ours.w + 1 + c.n);
  std::sort(w.rbegin(), w.rend());
  const std::vector<float>& s = lapack.singularValues();
  double worst = 0;
  for (int k = 0; k < c.n; k++) worst = std::max(worst, std::fabs(double(w[k]) - s[k]));
  std::string note = info != 0              ? "sgesvd info " + std::to_string(info)
                     : worst <= 1e-4 * s[0] ? "same singular values to float rounding"
                                            : "SINGULAR VALUES DIFFER";
  note += "; time includes turning the matrix to column-major and U back";
  if (isGoalCase(c))
    note += lapackSeconds / oursSeconds >= 0.5 ? "; goal within 2x of sgesvd: met"
                                               : "; goal within 2x of sgesvd: NOT met";
  bench::printRow(caseName(c.m, c.n), oursSeconds, "LAPACK sgesvd, OpenBLAS, 1 thread",
                  lapackSeconds, note);
#else
  (void)budget, (void)input, (void)ours, (void)goal;
  bench::printRow(caseName(c.m, c.n), oursSeconds, "LAPACK sgesvd, OpenBLAS, 1 thread", -1,
                  "LAPACK not found (libopenblas-dev)");
#endif
}

// For L = 200 from V = 50,000 on, the row against the streaming floor; records the goal
// case's times in `goal`.
void floorRow(const Case& c, const Problem& input, double oursSeconds, Goal& goal) {
  if (c.n != 200 || c.m < 50000) return;
  const double floorSeconds = streamingFloor(input, static_cast<float>(c.n % 2));
  bench::printRow(caseName(c.m, c.n), oursSeconds, "streaming floor of the exact order",
                  floorSeconds, "the same passes over the matrix as bare memory traffic, 1 core");
#ifdef MZ_BENCH_HAVE_THREADS
  const int threads = threadCount();
  double floorAllSeconds = 0;
  if (threads > 1) {
    floorAllSeconds = streamingFloor(input, static_cast<float>(c.n % 2), threads);
    bench::printRow(caseName(c.m, c.n), oursSeconds, "streaming floor of the exact order",
                    floorAllSeconds,
                    "the same passes, each of " + std::to_string(threads) +
                        " threads on its own block of rows");
  }
#else
  const int threads = 1;
  const double floorAllSeconds = 0;
#endif
  if (c.m == 50000) {
    goal.ours = oursSeconds;
    goal.floor = floorSeconds;
    goal.floorAll = floorAllSeconds;
    goal.threads = threads;
  }
}

// The paragraphs below the table: which LAPACK was measured, and why the goal against it is
// out of reach when it is.
void closingNotes(const Goal& goal) {
#ifdef MZ_HAVE_LAPACK
  bench::printNote("svdcmp: LAPACK sgesvd from " + lapackLibrary() +
                   ", with OPENBLAS_NUM_THREADS=1; jobu = S, jobvt = A on the column-major copy.");
#endif
  if (goal.ours > 0 && goal.lapack > 0 && goal.ours > 2 * goal.lapack)
    bench::printNote(
        "svdcmp 50,000 x 200: within 2x of sgesvd is out of reach of an exact transcription "
        "here. Its rounding fixes the order of every sum: a Householder column step needs the "
        "sums over all rows before it can update any row, and the next step needs all rows "
        "updated, so each column costs a pass that reads the trailing rows and one that "
        "rewrites them, and each column of the left-hand accumulation another that rewrites "
        "them, where sgesvd blocks its Householder steps (a different rounding) and streams the "
        "matrix a few times. These passes alone, as bare memory traffic on one core, take " +
        fixed(goal.floor, 2) + " s, " + fixed(goal.floor / goal.lapack, 1) + " times sgesvd's " +
        fixed(goal.lapack, 2) + " s; svdcmp takes " + fixed(goal.ours / goal.floor, 2) +
        " times that floor." +
        (goal.floorAll > 0
             ? " Split across " + std::to_string(goal.threads) +
                   " threads the same traffic takes " + fixed(goal.floorAll, 2) + " s."
             : std::string()));
}

}  // namespace

int main(int argc, char** argv) {
  bench::takeThreadsOption(argc, argv);
  if (argc == 5 && std::string(argv[1]) == "--once")
    return once(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
#ifdef MZ_HAVE_LAPACK
  if (openblas_set_num_threads) openblas_set_num_threads(1);
#endif
  // The plain transcription walks down columns of a row-major matrix; its time per row grows
  // once the matrix leaves the cache, so a linear extrapolation from a smaller V underestimates
  // it. 20,000 x 200 is measured as the base for the larger L = 200 cases.
  const Case cases[] = {
      {5000, 11, true},    {50000, 11, true},    {200000, 11, true}, {5000, 50, true},
      {50000, 50, true},   {200000, 50, false},  {5000, 200, true},  {20000, 200, true},
      {50000, 200, false}, {200000, 200, false},
  };
  const double budget = 2.0;
  Goal goal;
  PlainBase plainBase;
  for (const Case& c : cases) {
    Problem input(c.m, c.n), ours(c.m, c.n);
    fillRandom(input, 7919u * c.m + c.n);
    auto fresh = [&] { std::memcpy(ours.data(), input.data(), input.size() * sizeof(float)); };
    const double oursSeconds = bench::timeFresh(
        budget, fresh, [&] { svdcmp(ours.a, c.m, c.n, ours.w, ours.v); }, true);
    const bool oursConverged = !NoConvergenceInSVD;
    plainRow(c, input, ours, oursSeconds, oursConverged, plainBase);
    lapackRow(c, budget, input, ours, oursSeconds, goal);
    floorRow(c, input, oursSeconds, goal);
  }
  closingNotes(goal);
  return 0;
}

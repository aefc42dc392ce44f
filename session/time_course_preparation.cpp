// Time-course preparation: z-normalisation of whole time courses, or event-related averaging
// around the onsets of one protocol condition followed by z-normalisation of the average.
#include "time_course_preparation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host_calls.h"
#include "session_state.h"
#include "thread_pool.h"
#include "voxel_selection.h"

namespace {

// Series whose normalisations are made together.
constexpr int kSeriesTogether = 4;

// For each of `count` (at most kSeriesTogether) series values[b][1..n]: out[b][1..n] =
// (values[t] - mean) / sd, or values[t] - mean where the series is constant, with the mean and
// variance as the classic library's avevar makes them (single precision, the sums in time
// order, the sum of squares corrected by the sum of the deviations). finite[b] is false when
// the result is not a finite description of the series: its mean or variance is not finite (a
// sample too large for a float's square, say) or an output is not finite. The series' sums
// advance side by side, each in its own order, so their additions' latency is paid once.
void zNormaliseTogether(const float* const* values, int count, int n, float* const* out,
                        unsigned char* finite) {
  const unsigned long N = static_cast<unsigned long>(n);
  const float* v[kSeriesTogether];
  float mean[kSeriesTogether], variance[kSeriesTogether], deviations[kSeriesTogether];
  for (int b = 0; b < kSeriesTogether; b++) {
    v[b] = values[b < count ? b : 0];  // a short batch repeats its first series
    mean[b] = variance[b] = deviations[b] = 0.0f;
  }
  for (unsigned long t = 1; t <= N; t++)
#pragma GCC unroll 4
    for (int b = 0; b < kSeriesTogether; b++) mean[b] += v[b][t];
  for (int b = 0; b < kSeriesTogether; b++) mean[b] /= static_cast<float>(N);
  for (unsigned long t = 1; t <= N; t++)
#pragma GCC unroll 4
    for (int b = 0; b < kSeriesTogether; b++) {
      const float d = v[b][t] - mean[b];
      deviations[b] += d;
      variance[b] += d * d;
    }
  for (int b = 0; b < count; b++) {
    // For n = 1 the divisor is 0 and the variance not a number, as avevar gives it.
    variance[b] = (variance[b] - deviations[b] * deviations[b] / static_cast<float>(N)) /
                  static_cast<float>(N - 1);
    const float sd = std::sqrt(variance[b]);
    bool ok = std::isfinite(mean[b]) && std::isfinite(variance[b]);
    for (int t = 1; t <= n; t++) {
      out[b][t] = sd != 0.0f ? (v[b][t] - mean[b]) / sd : v[b][t] - mean[b];
      ok = ok && std::isfinite(out[b][t]);
    }
    finite[b] = ok;
  }
}

// One series: out[1..n] from values[1..n] as zNormaliseTogether makes them.
bool zNormalise(const float* values, int n, float* out) {
  unsigned char finite = 0;
  zNormaliseTogether(&values, 1, n, &out, &finite);
  return finite != 0;
}

// Leaves out the rows whose preparation was not finite (finite[r] == 0, r = 1..V): they leave
// the time-course matrix and the used voxels, so that the other voxels are clustered as if
// these had never been used. Counted in the state.
void setAsideNonFiniteRows(SessionState& s, const unsigned char* finite) {
  int kept = 0;
  for (int r = 1; r <= s.V; r++) kept += finite[r] != 0;
  if (kept == s.V) return;
  s.setAsideVoxels = s.V - kept;
  releaseUsedVoxels(s, finite);
  if (kept > 0) {
    FloatMatrix rows(1, kept, 1, s.L);
    int n = 0;
    for (int r = 1; r <= s.V; r++) {
      if (!finite[r]) continue;
      ++n;
      for (int u = 1; u <= s.L; u++) rows[n][u] = s.timeCourses[r][u];
    }
    s.timeCourses = std::move(rows);
  } else {
    s.timeCourses.reset();
  }
  s.V = kept;
}

// True when some voxel is left to cluster; otherwise the session ends with a log line.
bool anyVoxelLeft(const SessionState& s) {
  if (s.V > 0) return true;
  stopBusyCursor();
  logLine("// Plugin>  No used voxel has a finite time course!");
  return false;
}

// fn(first, last) for ranges of voxels 1..V that cover them all, across a team sized for
// `workPerVoxel` operations a voxel. Each voxel's work is done by one thread, so its result
// does not depend on the thread count.
template <class F>
void forVoxelRanges(int V, double workPerVoxel, F&& fn) {
  forRanges(V, static_cast<double>(V) * workPerVoxel, [&](long first, long last) {
    fn(static_cast<int>(first) + 1, static_cast<int>(last));
  });
}

// The time courses are normalised in place: the raw matrix, renumbered from 1, becomes the
// time-course matrix, and each row is copied out before its normalised values are written over
// it. So the run never holds two V x T matrices here.
bool normaliseWholeTimeCourses(SessionState& s) {
  showBusyCursor();
  s.rawTimeCourses.renumber(1, 1);
  s.timeCourses = std::move(s.rawTimeCourses);
  ByteVector finite(1, s.V);
  forVoxelRanges(s.V, 6.0 * s.T, [&](int first, int last) {
    const std::size_t row = static_cast<std::size_t>(s.T) + 1;
    std::vector<float> copies(kSeriesTogether * row);
    const float* values[kSeriesTogether];
    float* out[kSeriesTogether];
    for (int r = first; r <= last; r += kSeriesTogether) {
      const int count = std::min(kSeriesTogether, last - r + 1);
      for (int b = 0; b < count; b++) {
        float* copy = copies.data() + b * row;
        std::copy(s.timeCourses[r + b] + 1, s.timeCourses[r + b] + 1 + s.T, copy + 1);
        values[b] = copy;
        out[b] = s.timeCourses[r + b];
      }
      zNormaliseTogether(values, count, s.T, out, &finite[r]);
    }
  });
  s.L = s.T;
  setAsideNonFiniteRows(s, finite.get());
  return anyVoxelLeft(s);
}

// The condition menu: "1: name<br>2: name<br>...\n". Built to whatever length the names
// need, since the host takes the prompt as a plain string.
std::string conditionMenu(int conditions, unsigned char* conditionRecord) {
  std::string menu;
  for (int c = 0; c < conditions; c++) {
    hostfn::mzGetProtocolCondition(c, conditionRecord);
    const char* name = reinterpret_cast<const char*>(conditionRecord + condition_record::Name);
    menu += std::to_string(c + 1) + ": ";
    menu.append(name, strnlen(name, condition_record::NameSize));
    menu += "<br>";
  }
  menu += "\n";
  return menu;
}

// The protocol dialog, the protocol attached to the VTC, and the chosen condition's record.
// False when the session ends here.
bool chooseCondition(SessionState& s, unsigned char* conditionRecord) {
  char path[1024] = {};  // larger than any file dialog writes
  if (!hostfn::mzGetOpenFileName("Provide a protocol file (in volume resolution):", "",
                                 "Protocol Files (*.prt)", path))
    return false;
  path[sizeof path - 1] = '\0';
  const std::size_t length = std::strlen(path);
  if (length >= vtc_header::ProtocolFileSize) {
    logLine("// Plugin>  Protocol file name too long!");
    return false;
  }
  std::memcpy(s.vtcHeader + vtc_header::ProtocolFile, path, length + 1);
  hostfn::mzSetVTCParametersOfCurrentVMR(s.vtcHeader);

  unsigned char protocolRecord[protocol_record::kSize] = {};
  hostfn::mzGetProtocol(protocolRecord);
  const int conditions = record::getInt32(protocolRecord, protocol_record::NrOfConditions);
  if (conditions < 1) {
    logLine("// Plugin>  Protocol has no conditions!");
    return false;
  }
  const std::string menu = conditionMenu(conditions, conditionRecord);
  const int choice = askInteger(menu.c_str(), 2, 1, conditions);
  showBusyCursor();
  hostfn::mzGetProtocolCondition(choice - 1, conditionRecord);
  return true;
}

// usable[k] = 1 for a trial whose window lies within volumes 1..T, 0 for one discarded. The
// first and the last trial are tested against the two ends with their own log lines; a trial
// in between is tested too, so that no window ever reads outside the time course.
void markUsableTrials(const int* starts, int n, int pre, int post, int T, IntVector& usable) {
  usable.allocate(0, n - 1);
  int first = 0, last = n - 1;
  if (static_cast<long>(starts[0]) - pre < 1) {
    logLine("//Plugin: discarding first trial (pre too long)");
    first = 1;
  }
  if (static_cast<long>(starts[n - 1]) + post > T) {
    logLine("//Plugin: discarding last trial (post too long)");
    last = n - 2;
  }
  for (int k = 0; k < n; k++) usable[k] = k >= first && k <= last;
  for (int k = first; k <= last; k++) {
    const bool inside =
        static_cast<long>(starts[k]) - pre >= 1 && static_cast<long>(starts[k]) + post <= T;
    if (inside) continue;
    usable[k] = 0;
    logFormatted("//Plugin: discarding trial %i (window outside the time course)", k + 1);
  }
}

bool averageAroundOnsets(SessionState& s) {
  const int pre =
      askInteger("Select time to start average in TRs to onset of condition (pre)", 2, 1, 10);
  const int post =
      askInteger("Select time to stop average in TRs from onset of condition (post)", 8, 1, 20);
  const int L = pre + post + 1;

  showBusyCursor();
  s.timeCourses.allocate(1, s.V, 1, L);
  FloatMatrix epochSums(0, s.V - 1, 1, L);
  stopBusyCursor();

  unsigned char conditionRecord[condition_record::kSize] = {};
  if (!chooseCondition(s, conditionRecord)) return false;

  const int n = record::getInt32(conditionRecord, condition_record::NrOfIntervals);
  const int* starts =
      record::getPointer<const int>(conditionRecord, condition_record::IntervalStarts);
  IntVector usable;
  if (!starts || n < 1) {
    stopBusyCursor();
    return false;
  }
  markUsableTrials(starts, n, pre, post, s.T, usable);
  int N = 0;
  for (int k = 0; k < n; k++) N += usable[k];
  if (N <= 0) {
    stopBusyCursor();
    return false;
  }

  for (int r = 0; r < s.V; r++)
    for (int u = 1; u <= L; u++) epochSums[r][u] = 0.0f;

  // Voxel by voxel, each one's sums taking the trials in protocol order; then its average
  // z-normalised.
  ByteVector finite(1, s.V);
  forVoxelRanges(s.V, 8.0 * L * (N + 1), [&](int first, int last) {
    std::vector<float> mean(static_cast<std::size_t>(L) + 1);
    for (int r = first; r <= last; r++) {
      const float* row = s.rawTimeCourses[r - 1];  // volume m is row[m - 1]
      float* sums = epochSums[r - 1];
      for (int k = 0; k < n; k++) {
        if (!usable[k]) continue;
        const int onset = starts[k];
        const int a = onset - pre;  // first volume of the window, counted from 1
        double baselineSum = 0.0;
        for (int m = a; m <= onset; m++) baselineSum += row[m - 1];
        const double b = baselineSum / (pre + 1);
        for (int m = a; m <= onset + post; m++) {
          const int u = m - a + 1;
          if (b != 0.0)
            sums[u] += static_cast<float>((row[m - 1] - b) / b);
          else
            sums[u] += row[m - 1];
        }
      }
      for (int u = 1; u <= L; u++) mean[u] = sums[u] / static_cast<float>(N);
      finite[r] = zNormalise(mean.data(), L, s.timeCourses[r]);
    }
  });
  epochSums.reset();
  s.rawTimeCourses.reset();
  s.L = L;
  setAsideNonFiniteRows(s, finite.get());
  return anyVoxelLeft(s);
}

}  // namespace

bool prepareTimeCourses(SessionState& s) {
  stopBusyCursor();
  if (!askYesNo("Perform Event-related Averaging of time series?"))
    return normaliseWholeTimeCourses(s);
  return averageAroundOnsets(s);
}

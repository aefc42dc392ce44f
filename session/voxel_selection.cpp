// Voxel selection: two walks over the voxel grid, one to decide which voxels are used and one
// to copy their time courses and coordinates. The host's sample array is read in place; both
// walks are split across threads by voxels, so the result does not depend on their number.
#include "voxel_selection.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "fuzzy_clustering/voxel_table.h"
#include "host_calls.h"
#include "session_state.h"
#include "thread_pool.h"

namespace {

// The VTC samples as the host holds them: floats, or 16-bit integers read as floats.
struct Samples {
  const float* floats = nullptr;
  const short* integers = nullptr;
  long T = 0;

  bool present() const { return floats || integers; }
  float at(long g, long t) const {
    const long index = g * T + t;
    return floats ? floats[index] : static_cast<float>(integers[index]);
  }
};

// One extent of the grid, (end - start) / resolution truncated toward zero; 0 when the
// resolution gives no grid or the extent does not fit an int.
int gridExtent(int start, int end, int resolution) {
  if (resolution <= 0) return 0;
  const long long extent = (static_cast<long long>(end) - start) / resolution;
  return extent > INT_MAX ? 0 : static_cast<int>(extent);
}

void keepGrid(SessionState& s) {
  const unsigned char* h = s.vtcHeader;
  const std::size_t fields[7] = {vtc_header::XStart,    vtc_header::XEnd,   vtc_header::YStart,
                                 vtc_header::YEnd,      vtc_header::ZStart, vtc_header::ZEnd,
                                 vtc_header::Resolution};
  for (int f = 0; f < 7; f++) s.boundingBox[f] = record::getInt32(h, fields[f]);
  const int resolution = s.boundingBox[6];
  s.nx = gridExtent(s.boundingBox[0], s.boundingBox[1], resolution);
  s.ny = gridExtent(s.boundingBox[2], s.boundingBox[3], resolution);
  s.nz = gridExtent(s.boundingBox[4], s.boundingBox[5], resolution);
  long count = 0;
  if (s.nx > 0 && s.ny > 0 && s.nz > 0 &&
      __builtin_mul_overflow(static_cast<long>(s.nx) * s.ny, static_cast<long>(s.nz), &count))
    count = 0;
  s.gridVoxels = count;
}

// Yes to the mask question, then the mask dialog; false when that dialog is cancelled.
bool chooseMask(SessionState& s) {
  s.maskInUse = false;
  s.mask = nullptr;
  if (!askYesNo("Perform Clustering on masked data?")) return true;
  char maskPath[kHostPathBufferSize] = {};
  if (!hostfn::mzGetOpenFileName("Mask file", "mask.msk", "MSK files (*.MSK)", maskPath))
    return false;
  maskPath[sizeof maskPath - 1] = '\0';
  if (hostfn::mzLoadMaskToCurrentVMR(maskPath)) {
    s.mask = hostfn::mzGetMaskOfCurrentVMR();
    s.maskInUse = s.mask != nullptr;
  }
  return true;
}

bool isTaken(const SessionState& s, long g) {
  return s.maskInUse ? s.mask[g] != 0 : s.usedVoxelFlags[g] > 0;
}

// Voxels whose means are made together.
constexpr int kMeanVoxels = 8;

// The means of `count` (at most kMeanVoxels) voxels' samples, as the classic library's avevar
// makes its mean: the samples added in time order in single precision from 0, then divided by
// T. The voxels' sums advance side by side, each still in time order, so the additions' latency
// is paid once for all of them; avevar's variance, which the walk does not need, is left out.
template <class Sample>
void meansOf(const Sample* samples, long T, const long* grid, int count, float* means) {
  const Sample* rows[kMeanVoxels];
  float sums[kMeanVoxels];
  for (int b = 0; b < kMeanVoxels; b++) {
    rows[b] = samples + grid[b < count ? b : 0] * T;  // a short batch repeats its first voxel
    sums[b] = 0.0f;
  }
  for (long t = 0; t < T; t++)
#pragma GCC unroll 8
    for (int b = 0; b < kMeanVoxels; b++) sums[b] += static_cast<float>(rows[b][t]);
  for (int b = 0; b < count; b++) means[b] = sums[b] / static_cast<float>(T);
}

// First walk: decides the used voxels (those whose mean is not 0; a NaN mean counts as used),
// marks them in the mask or the flags, returns V. Each voxel's mean comes from its own samples
// alone, so the walk is split across threads by ranges of voxels.
int markUsedVoxels(SessionState& s, const Samples& samples) {
  if (s.gridVoxels == 0) return 0;
  // Marks a batch of voxels by their means; returns how many are used.
  const auto markBatch = [&](const long* grid, int count) {
    float means[kMeanVoxels];
    if (samples.floats)
      meansOf(samples.floats, samples.T, grid, count, means);
    else
      meansOf(samples.integers, samples.T, grid, count, means);
    int used = 0;
    for (int b = 0; b < count; b++) {
      const bool isUsed = !(means[b] == 0.0f);
      if (isUsed) used++;
      if (s.maskInUse) {
        if (!isUsed) s.mask[grid[b]] = 0;
      } else {
        s.usedVoxelFlags[grid[b]] = isUsed ? 1 : 0;
      }
    }
    return used;
  };
  std::atomic<int> used{0};
  forRanges(s.gridVoxels, 3.0 * samples.T * s.gridVoxels, [&](long first, long last) {
    long grid[kMeanVoxels];
    int count = 0, marked = 0;
    for (long g = first; g < last; g++) {  // grid order: x fastest, then y, then z
      if (s.maskInUse && s.mask[g] == 0) continue;
      grid[count++] = g;
      if (count == kMeanVoxels) {
        marked += markBatch(grid, count);
        count = 0;
      }
    }
    if (count > 0) marked += markBatch(grid, count);
    used += marked;
  });
  return used.load();
}

// Writes the voxel table file from `table` (V + 1 rows). Lines are flushed one by one, which
// costs a system call each: the file is written on a thread of its own while the later stages
// run, unless the session is held to one thread.
void writeVoxelTableFile(SessionState& s, int** table) {
  std::vector<char> fileName(s.voxelTablePath.begin(), s.voxelTablePath.end());
  fileName.push_back('\0');
  const int rows = s.V + 1;
  if (threadCount() <= 1 || !s.voxelTableWriter.start([name = fileName, table, rows]() mutable {
        WriteVoxMatrix2File(name.data(), table, rows, 3);
      }))
    WriteVoxMatrix2File(fileName.data(), table, rows, 3);
}

// Asks for the whole pages of 2 MiB within a large array that is about to be written for the
// first time, where the system offers them: one fault then maps 512 small pages' worth, which
// the first writes of the copy below otherwise pay for one by one. Nothing is read or changed.
void adviseLargePages(void* start, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLargePage = std::uintptr_t{1} << 21;
  const std::uintptr_t first =
      (reinterpret_cast<std::uintptr_t>(start) + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(kLargePage - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

// Second walk: time courses into the raw matrix, coordinates into the voxel table, then the
// voxel table file. The rows are copied across threads, each row by one thread.
void copyUsedVoxels(SessionState& s, const Samples& samples) {
  s.rawTimeCourses.allocate(0, s.V - 1, 0, s.T - 1);
  adviseLargePages(s.rawTimeCourses[0], static_cast<std::size_t>(s.V) * s.T * sizeof(float));
  s.voxelTable.allocate(1, s.V + 1, 1, 3);
  IntMatrix& voxelTable = s.voxelTable;
  voxelTable[1][1] = s.V;
  voxelTable[1][2] = voxelTable[1][3] = 0;  // not used
  std::vector<long> gridIndex(static_cast<std::size_t>(s.V));
  int j = 0;
  long g = 0;
  for (int z = 0; z < s.nz; z++)
    for (int y = 0; y < s.ny; y++)
      for (int x = 0; x < s.nx; x++, g++) {
        if (!isTaken(s, g)) continue;
        gridIndex[j] = g;
        voxelTable[j + 2][1] = x + 1;
        voxelTable[j + 2][2] = y + 1;
        voxelTable[j + 2][3] = z + 1;
        j++;
      }
  writeVoxelTableFile(s, voxelTable.get());
  forRanges(s.V, static_cast<double>(samples.T) * s.V, [&](long first, long last) {
    for (long r = first; r < last; r++) {
      float* row = s.rawTimeCourses[r];
      const long source = gridIndex[r];
      for (long t = 0; t < samples.T; t++) row[t] = samples.at(source, t);
    }
  });
}

}  // namespace

bool selectVoxels(SessionState& s) {
  int dimX = 0, dimY = 0, dimZ = 0;
  if (!hostfn::mzGetCurrentVMR(&dimX, &dimY, &dimZ)) {
    logLine("// Plugin>  Could not get VMR!");
    return false;
  }
  if (!hostfn::mzGetOpenFileName("VTC file to split:", "example.vtc", "VTC files (*.VTC)",
                                 s.vtcFileName))
    return false;
  s.vtcFileName[sizeof s.vtcFileName - 1] = '\0';
  hostfn::mzLinkVTCToCurrentVMR(s.vtcFileName, 1);
  hostfn::mzGetHeaderOfVTCOfCurrentVMR(s.vtcHeader);
  if (record::getInt32(s.vtcHeader, vtc_header::Status) == -1) {
    logLine("// Plugin>  Could not get VTC!");
    return false;
  }
  Samples samples;
  samples.T = record::getInt32(s.vtcHeader, vtc_header::NrOfVolumes);
  if (record::getInt32(s.vtcHeader, vtc_header::DataType) == vtc_header::kFloatData)
    samples.floats = hostfn::mzGetVTCFloatDataOfCurrentVMR();
  else
    samples.integers = hostfn::mzGetVTCIntDataOfCurrentVMR();
  // A VTC without volumes or without a sample array has no time course to cluster.
  if (samples.T < 1 || !samples.present()) {
    logLine("// Plugin>  Could not get VTC!");
    return false;
  }
  s.T = static_cast<int>(samples.T);

  showBusyCursor();
  if (!chooseMask(s)) {
    stopBusyCursor();
    return false;
  }

  keepGrid(s);
  if (!s.maskInUse && s.gridVoxels > 0) s.usedVoxelFlags.allocate(0, s.gridVoxels - 1);
  s.V = markUsedVoxels(s, samples);
  logFormatted("// Plugin>  Number of used VTC voxels: %i", s.V);
  if (s.V == 0) {
    stopBusyCursor();
    return false;
  }
  copyUsedVoxels(s, samples);
  return true;
}

void releaseUsedVoxels(SessionState& s, const unsigned char* keep) {
  int r = 0;
  for (long g = 0; g < s.gridVoxels && r < s.V; g++) {
    if (!isTaken(s, g)) continue;
    if (keep[++r]) continue;
    if (s.maskInUse)
      s.mask[g] = 0;
    else
      s.usedVoxelFlags[g] = 0;
  }
}

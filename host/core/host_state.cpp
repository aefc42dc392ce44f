#include "host_state.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "print.h"

namespace mzhost {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a block takes the ordinary heap: huge pages would only round it up.
constexpr std::size_t kLargeBlock = 4 * kHugePage;
}  // namespace

void* allocateSampleBlock(std::size_t bytes) {
  void* block = nullptr;
  if (bytes >= kLargeBlock && bytes <= static_cast<std::size_t>(-1) - kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    block = std::aligned_alloc(kHugePage, rounded);
    // Only advice: where the kernel has no huge page to give, the block has small ones. The
    // last partial huge page keeps small pages, so that no byte past the samples is resident.
    if (block) ::madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  } else {
    block = std::malloc(bytes == 0 ? 1 : bytes);
  }
  if (!block) throw std::bad_alloc();
  return block;
}

void releaseSampleBlock(void* block) noexcept { std::free(block); }

long long VoxelGrid::voxelCount() const {
  if (nx <= 0 || ny <= 0 || nz <= 0) return 0;
  return static_cast<long long>(nx) * ny * nz;
}

VoxelGrid gridOfBoundingBox(int xStart, int xEnd, int yStart, int yEnd, int zStart, int zEnd,
                            int resolution) {
  VoxelGrid g;
  if (resolution <= 0) return g;
  // 64-bit differences: extents near the int32 limits must not overflow.
  g.nx = static_cast<int>((static_cast<long long>(xEnd) - xStart) / resolution);
  g.ny = static_cast<int>((static_cast<long long>(yEnd) - yStart) / resolution);
  g.nz = static_cast<int>((static_cast<long long>(zEnd) - zStart) / resolution);
  return g;
}

VoxelGrid gridOfVtcHeader(const unsigned char* header) {
  using namespace vtc_header;
  return gridOfBoundingBox(record::getInt32(header, XStart), record::getInt32(header, XEnd),
                           record::getInt32(header, YStart), record::getInt32(header, YEnd),
                           record::getInt32(header, ZStart), record::getInt32(header, ZEnd),
                           record::getInt32(header, Resolution));
}

VtcHeader makeVtcHeader(const VtcHeaderFields& f) {
  using namespace vtc_header;
  VtcHeader h{};
  unsigned char* r = h.data();
  record::setInt32(r, Status, 0);
  record::setInt32(r, NrOfVolumes, f.nrOfVolumes);
  record::setInt32(r, XStart, f.xStart);
  record::setInt32(r, XEnd, f.xEnd);
  record::setInt32(r, YStart, f.yStart);
  record::setInt32(r, YEnd, f.yEnd);
  record::setInt32(r, ZStart, f.zStart);
  record::setInt32(r, ZEnd, f.zEnd);
  record::setInt32(r, Resolution, f.resolution);
  record::setInt32(r, DataType, f.dataType);
  std::snprintf(reinterpret_cast<char*>(r + ProtocolFile), ProtocolFileSize, "%s",
                f.protocolFile.c_str());
  return h;
}

HostState::HostState()
    : messageSink([](const std::string& text) { print::note(text); }),
      warningSink([](const std::string& text) { print::warning(text); }) {}

HostState& hostState() {
  static HostState state;
  return state;
}

void resetHostState() { hostState() = HostState(); }

void hostWarning(const std::string& text) {
  HostState& s = hostState();
  s.warnings.push_back(text);
  if (s.warningSink) s.warningSink(text);
}

}  // namespace mzhost

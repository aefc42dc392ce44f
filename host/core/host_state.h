// The documents and the session record of the stand-in host, over which its host functions
// (frame/host_api.h, defined extern "C" in host_functions.cpp) work.
//
// There is one host state per process, hostState(); resetHostState() returns it to a fresh
// host: version 2.1.0, a current VMR, nothing linked or loaded, no maps, no answers, no hooks,
// nothing recorded. Files are never read by the host functions themselves: the program that
// plays host sets loader hooks (NIfTI readers in mzhost, in-memory documents in tests). A hook
// fills its out-document and returns true, or returns false with a one-line reason; the host
// then warns (warningSink) and the host function reports failure.
//
// Pointers handed to the plug-in (samples, mask, interval starts, map buffers) point into these
// documents and stay valid until the document is replaced or removed: a new link replaces the
// VTC, a new protocol the protocol, mzDeleteNRVMPsOfCurrentVMR and mzCreateNRVMPsForCurrentVMR
// the maps.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialog_policy.h"
#include "host_records.h"
#include "trace.h"

namespace mzhost {

struct HostVersion {
  int major = 2, minor = 1, patch = 0;
};

struct VmrDocument {
  int dimX = 256, dimY = 256, dimZ = 256;  // what mzGetCurrentVMR reports
  std::string path;
};

// Voxel grid of a bounding box: (end - start) / resolution on each axis, truncated toward zero
// as the plug-in computes it; all 0 when the resolution is 0 or less. voxelCount() treats a
// negative dimension as 0.
struct VoxelGrid {
  int nx = 0, ny = 0, nz = 0;
  long long voxelCount() const;
  bool operator==(const VoxelGrid& o) const { return nx == o.nx && ny == o.ny && nz == o.nz; }
};
VoxelGrid gridOfBoundingBox(int xStart, int xEnd, int yStart, int yEnd, int zStart, int zEnd,
                            int resolution);
// The grid of a VTC header record.
VoxelGrid gridOfVtcHeader(const unsigned char* header);

using VtcHeader = std::array<unsigned char, vtc_header::kSize>;

// The named fields of a VTC header; makeVtcHeader sets them (Status 0) and zeroes the rest.
// A protocol file name longer than 260 characters is cut.
struct VtcHeaderFields {
  int nrOfVolumes = 0;
  int xStart = 0, xEnd = 0, yStart = 0, yEnd = 0, zStart = 0, zEnd = 0;
  int resolution = 1;
  int dataType = vtc_header::kFloatData;
  std::string protocolFile;
};
VtcHeader makeVtcHeader(const VtcHeaderFields& fields);

// Allocator of a run's sample arrays, which hold up to gigabytes: an element is left
// uninitialised until it is written (whoever fills a run writes every sample), and a large block
// asks the kernel for transparent huge pages, so that the first writes into a run cost a few
// dozen page faults rather than one per 4 KiB page.
void* allocateSampleBlock(std::size_t bytes);
void releaseSampleBlock(void* block) noexcept;

template <class T>
struct SampleAllocator {
  using value_type = T;
  SampleAllocator() = default;
  template <class U>
  SampleAllocator(const SampleAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocateSampleBlock(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { releaseSampleBlock(p); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const SampleAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const SampleAllocator<U>&) const noexcept {
    return false;
  }
};

template <class T>
using SampleVector = std::vector<T, SampleAllocator<T>>;

// A volume time course. Samples are voxel-major, sample t of grid voxel g at g * T + t, in
// floatSamples when the header's DataType is 2 and in intSamples otherwise; the host refuses a
// document with fewer samples than grid voxels times T.
struct VtcDocument {
  VtcHeader header{};
  SampleVector<float> floatSamples;
  SampleVector<short> intSamples;
  std::any origin;           // what the loader keeps with it (the image's space, for writing maps)
  std::string path;          // set by the host: the path it was linked from
  VoxelGrid grid;            // set by the host from the header when linked
  VtcHeader linkedHeader{};  // set by the host: the header as loaded, before any change
};

// A mask: one byte per grid voxel of the linked VTC, non-zero inside. A grid other than
// all-zero must equal the VTC's grid; the byte count must equal its voxel count.
struct MaskDocument {
  VoxelGrid grid;
  std::vector<unsigned char> bytes;
  std::any origin;
  std::string path;  // set by the host
};

struct ProtocolCondition {
  std::string name;                          // cut to 255 characters in a condition record
  std::vector<std::int32_t> intervalStarts;  // start volumes, from 1
};
struct ProtocolDocument {
  std::vector<ProtocolCondition> conditions;
  std::any origin;
  std::string path;  // set by the host
};

// One NR-VMP. The name buffer, the voxel array and the time-course buffer are what the map
// record's pointers designate.
struct NrVmp {
  std::array<char, map_record::kNameBufferSize> name{};
  std::int32_t type = 0;
  std::vector<float> voxels;      // one per grid voxel of the maps' bounding box
  std::vector<float> timeCourse;  // timePointsPerMap floats, or empty: the record holds null
};

// The NR-VMPs of the current VMR and the fields of their maps record.
struct NrVmpSet {
  bool present = false;  // created and not deleted since
  int timePointsPerMap = 0;
  int flag = 0;
  std::array<std::int32_t, 7> boundingBox{};  // XStart, XEnd, YStart, YEnd, ZStart, ZEnd, Res.
  VoxelGrid grid;
  std::array<float, 4> displayRange{};
  std::array<char, maps_record::kVTCFileNameBufferSize> vtcFileName{};
  std::array<char, maps_record::kProtocolNameBufferSize> protocolName{};
  std::vector<NrVmp> maps;
};

struct HostState;

using VtcLoader =
    std::function<bool(const std::string& path, VtcDocument& vtc, std::string& reason)>;
using MaskLoader =
    std::function<bool(const std::string& path, MaskDocument& mask, std::string& reason)>;
using ProtocolLoader =
    std::function<bool(const std::string& path, ProtocolDocument& protocol, std::string& reason)>;
using MapsSaver =
    std::function<bool(const std::string& path, const HostState& state, std::string& reason)>;
using TextSink = std::function<void(const std::string& text)>;

struct HostState {
  HostState();  // a fresh host, with the default sinks

  HostVersion version;  // reported by mzGetVersionOfHalcyraMZ
  std::optional<VmrDocument> vmr = VmrDocument{};
  std::optional<VtcDocument> vtc;
  std::optional<MaskDocument> mask;
  std::optional<ProtocolDocument> protocol;
  // The 0-based condition whose trials the plug-in last fetched (none: it fetched none), so
  // that a run that stops after it can be told apart from a cancelled one.
  std::optional<int> conditionFetched;
  NrVmpSet maps;
  // Whether created maps get a time-course buffer (the record's pointer is null otherwise).
  bool mapTimeCourses = true;

  // Hooks. Without a loader, linking, loading or attaching fails with a warning. Without a
  // saver, saving records the path and succeeds without writing anything.
  VtcLoader loadVtc;
  MaskLoader loadMask;
  ProtocolLoader loadProtocol;
  MapsSaver saveMaps;
  // Whether linking the path of the run linked now once more keeps that run as it is, instead
  // of loading it again (null: it is always loaded again). The sessions of a sweep link the
  // same unchanged run; the plug-in only reads its samples.
  std::function<bool(const std::string& path)> relinkKeepsVtc;

  DialogPolicy dialogs;
  Trace trace;

  // Everything the plug-in and the host said, in order. The sinks are given each text as
  // well: log lines (null by default; mzhost prints them on standard output), message boxes
  // (standard error by default), host warnings (print::warning by default).
  std::vector<std::string> logLines;
  std::vector<std::string> messages;
  std::vector<std::string> warnings;
  TextSink logSink;
  TextSink messageSink;
  TextSink warningSink;
  // When set, a failed save is an error of the program that plays host: its line goes here
  // (recorded in `warnings` all the same) instead of to the warning sink.
  TextSink saveErrorSink;
  // Told of each busy-cursor call: true when it is shown, false when it stops (null: nobody).
  std::function<void(bool shown)> busySink;

  bool logTabShown = false;
  bool busyCursorShown = false;
  std::vector<std::string> savedMapPaths;  // every path the maps were saved to
};

HostState& hostState();
void resetHostState();

// Records a warning and gives it to the warning sink.
void hostWarning(const std::string& text);

}  // namespace mzhost

// Fuzzes the host's NIfTI loading path: the bytes as a run and as a mask, through the same
// readers mzhost uses. A gzip stream is named .nii.gz, anything else .nii. A run that is read
// must hold exactly grid voxels x volumes samples of one type, every float sample finite; a mask
// one byte per voxel. An uncompressed file that is read as a run or a mask must declare its
// data at a whole offset at or past the end of its header, and a run's first float sample that
// was not set aside must be the value stored at that offset.
#include <nifti2_io.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input_file.h"
#include "host_records.h"
#include "nifti_io.h"

namespace {

// The grid a header declares, as a bare space (no transform) for the mask reader. The
// library may complain here about a damaged header; that is no finding, so it goes unheard.
mzhost::ImageSpace declaredSpace(const std::string& path) {
  mzhost::ImageSpace space;
  int version = 0;
  void* header = nullptr;
  {
    fuzzing::SilenceCheck unheard(false);
    header = nifti_read_header(path.c_str(), &version, 0);
  }
  if (header == nullptr) return space;
  auto clamp = [](std::int64_t v) {
    return static_cast<int>(v < 0 ? 0 : (v > INT_MAX ? INT_MAX : v));
  };
  if (version == 1) {
    nifti_1_header* h = static_cast<nifti_1_header*>(header);
    if (h->sizeof_hdr != 348) nifti_swap_as_nifti1(h);
    space.nx = clamp(h->dim[1]);
    space.ny = clamp(h->dim[2]);
    space.nz = clamp(h->dim[3]);
  } else if (version == 2) {
    nifti_2_header* h = static_cast<nifti_2_header*>(header);
    if (h->sizeof_hdr != 540) nifti_swap_as_nifti2(h);
    space.nx = clamp(h->dim[1]);
    space.ny = clamp(h->dim[2]);
    space.nz = clamp(h->dim[3]);
  }
  std::free(header);
  return space;
}

// The header fields the offset rule is about, read straight from the bytes of an uncompressed
// single file; `known` is false for anything else (compressed, too short, a pair's header).
struct DeclaredData {
  bool known = false;
  bool big = false;
  double offset = 0, headerEnd = 0;
  int datatype = 0;
  double slope = 0;
};

template <class T>
T fieldAt(const std::uint8_t* data, std::size_t at, bool big) {
  std::uint8_t bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = data[at + (big ? sizeof(T) - 1 - i : i)];
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

DeclaredData declaredData(const std::uint8_t* data, std::size_t size, bool gzip) {
  DeclaredData d;
  if (gzip || size < 348) return d;
  const std::int32_t little = fieldAt<std::int32_t>(data, 0, false);
  const std::int32_t big = fieldAt<std::int32_t>(data, 0, true);
  if ((little == 348 || big == 348) && std::memcmp(data + 344, "n+1", 4) == 0) {
    d.big = little != 348;
    d.offset = fieldAt<float>(data, 108, d.big);
    d.headerEnd = 352;
    d.datatype = fieldAt<std::int16_t>(data, 70, d.big);
    d.slope = fieldAt<float>(data, 112, d.big);
    d.known = true;
  } else if ((little == 540 || big == 540) && size >= 540 && std::memcmp(data + 4, "n+2", 4) == 0) {
    d.big = little != 540;
    d.offset = static_cast<double>(fieldAt<std::int64_t>(data, 168, d.big));
    d.headerEnd = 544;
    d.datatype = fieldAt<std::int16_t>(data, 12, d.big);
    d.slope = fieldAt<double>(data, 176, d.big);
    d.known = true;
  }
  return d;
}

// A file that was read declared its data where it can be.
void checkOffset(const DeclaredData& d) {
  if (!d.known) return;
  if (!std::isfinite(d.offset) || d.offset != std::floor(d.offset) || d.offset < d.headerEnd)
    std::abort();
}

// The first sample of an unscaled float32 run is the float at the data offset (unless its voxel
// was set aside as 0).
void checkFirstSample(const DeclaredData& d, const std::uint8_t* data, std::size_t size,
                      const mzhost::VtcDocument& vtc) {
  if (!d.known || d.datatype != 16 || (std::isfinite(d.slope) && d.slope != 0) ||
      vtc.floatSamples.empty() || vtc.floatSamples[0] == 0)
    return;
  const std::size_t at = static_cast<std::size_t>(d.offset);
  if (at + 4 > size) std::abort();
  const float stored = fieldAt<float>(data, at, d.big);
  if (std::memcmp(&stored, &vtc.floatSamples[0], 4) != 0) std::abort();
}

void checkRun(const mzhost::VtcDocument& vtc) {
  const unsigned char* h = vtc.header.data();
  const long long voxels = static_cast<long long>(record::getInt32(h, vtc_header::XEnd)) *
                           record::getInt32(h, vtc_header::YEnd) *
                           record::getInt32(h, vtc_header::ZEnd);
  const long long samples = voxels * record::getInt32(h, vtc_header::NrOfVolumes);
  const bool floats = record::getInt32(h, vtc_header::DataType) == vtc_header::kFloatData;
  const std::size_t held = floats ? vtc.floatSamples.size() : vtc.intSamples.size();
  const std::size_t other = floats ? vtc.intSamples.size() : vtc.floatSamples.size();
  if (samples < 1 || held != static_cast<std::size_t>(samples) || other != 0) std::abort();
  for (float v : vtc.floatSamples)
    if (!std::isfinite(v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nifti_set_debug_level(0);
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string path =
      fuzzing::InputFolder::get().write(gzip ? "run.nii.gz" : "run.nii", data, size);
  const DeclaredData declared = declaredData(data, size, gzip);

  {
    fuzzing::SilenceCheck silence;
    mzhost::VtcDocument vtc;
    std::string reason;
    if (mzhost::readRunNifti(path, vtc, reason)) {
      checkRun(vtc);
      checkOffset(declared);
      checkFirstSample(declared, data, size, vtc);
      const mzhost::ImageSpace* run = mzhost::imageSpaceOf(vtc.origin);
      if (run == nullptr) std::abort();
      mzhost::MaskDocument mask;
      mzhost::readMaskNifti(path, *run, mask, reason);  // a 4-D run is no mask unless T is 1
    } else if (reason.empty() || reason.find('\n') != std::string::npos) {
      std::abort();
    }
  }

  // The mask reader on the grid the header itself declares, so that it gets past the check
  // against the run's grid.
  const mzhost::ImageSpace space = declaredSpace(path);
  fuzzing::SilenceCheck silence;
  mzhost::MaskDocument mask;
  std::string reason;
  if (mzhost::readMaskNifti(path, space, mask, reason)) {
    const std::size_t voxels = static_cast<std::size_t>(space.nx) * space.ny * space.nz;
    if (mask.bytes.size() != voxels) std::abort();
    checkOffset(declared);
  }
  return 0;
}

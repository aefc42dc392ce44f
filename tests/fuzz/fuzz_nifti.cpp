// Fuzzes the host's NIfTI loading path: the bytes as a run and as a mask, through the same
// readers mzhost uses. A gzip stream is named .nii.gz, anything else .nii. A run that is read
// must hold exactly grid voxels x volumes samples of one type; a mask one byte per voxel.
#include <nifti2_io.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nifti_set_debug_level(0);
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string path =
      fuzzing::InputFolder::get().write(gzip ? "run.nii.gz" : "run.nii", data, size);

  {
    fuzzing::SilenceCheck silence;
    mzhost::VtcDocument vtc;
    std::string reason;
    if (mzhost::readRunNifti(path, vtc, reason)) {
      checkRun(vtc);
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
  }
  return 0;
}

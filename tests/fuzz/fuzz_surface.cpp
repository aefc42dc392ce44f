// Fuzzes the host's surface readers: the bytes as a CIFTI-2 run (.dtseries.nii) or, when they
// start like XML, a GIFTI run (.func.gii), through the same readers mzhost uses. A run that is
// read must hold exactly points x volumes finite float samples, at least two volumes, on a grid
// of its points; the file is then read as a mask of that run, and a map of the run's first
// volume is written in the run's format and read back as the same values.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "host_records.h"
#include "surface_io.h"

namespace {

void checkRun(const mzhost::VtcDocument& vtc, const mzhost::ImageSpace& space) {
  const mzhost::SurfaceSpace* surface = mzhost::surfaceOf(space);
  if (surface == nullptr || space.nx != surface->points || space.ny != 1 || space.nz != 1 ||
      space.nt < 2)
    std::abort();
  const std::size_t samples = static_cast<std::size_t>(space.nx) * space.nt;
  if (vtc.floatSamples.size() != samples || !vtc.intSamples.empty()) std::abort();
  for (float v : vtc.floatSamples)
    if (!std::isfinite(v)) std::abort();
  const int volumes = record::getInt32(vtc.header.data(), vtc_header::NrOfVolumes);
  if (volumes != space.nt) std::abort();
}

// The first volume as a map, written in the run's format and read back.
void checkRoundTrip(const mzhost::VtcDocument& vtc, const mzhost::ImageSpace& space) {
  const std::size_t points = static_cast<std::size_t>(space.nx);
  const std::size_t volumes = static_cast<std::size_t>(space.nt);
  std::vector<float> map(points);
  for (std::size_t g = 0; g < points; ++g) map[g] = vtc.floatSamples[g * volumes];
  std::string bytes, reason;
  if (!mzhost::surfaceScalarsFile(space, {map.data()}, {"first volume"}, bytes, reason))
    std::abort();
  const bool cifti = mzhost::surfaceOf(space)->format == mzhost::SurfaceFormat::Cifti;
  const std::string written = fuzzing::InputFolder::get().write(
      cifti ? "map.dscalar.nii" : "map.func.gii",
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  mzhost::VtcDocument back;
  if (!mzhost::readMapsSurface(written, back, reason)) {
    std::fprintf(stderr, "a written map does not read back: %s\n", reason.c_str());
    std::abort();
  }
  const mzhost::ImageSpace* read = mzhost::imageSpaceOf(back.origin);
  if (read == nullptr || read->nt != 1 || !mzhost::sameSurface(*read, space) ||
      std::memcmp(back.floatSamples.data(), map.data(), points * sizeof(float)) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool xml = size >= 1 && data[0] == '<';
  const std::string path =
      fuzzing::InputFolder::get().write(xml ? "run.func.gii" : "run.dtseries.nii", data, size);
  fuzzing::SilenceCheck silence;
  mzhost::VtcDocument vtc;
  std::string reason;
  if (!mzhost::readRunSurface(path, vtc, reason)) {
    if (reason.empty() || reason.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const mzhost::ImageSpace* space = mzhost::imageSpaceOf(vtc.origin);
  if (space == nullptr) std::abort();
  checkRun(vtc, *space);
  mzhost::MaskDocument mask;
  if (mzhost::readMaskSurface(path, *space, mask, reason) &&
      mask.bytes.size() != static_cast<std::size_t>(space->nx))
    std::abort();
  checkRoundTrip(vtc, *space);
  return 0;
}

// NIfTI images for tests, written and read with the NIfTI library: the runs and masks the
// tests give mzhost, and the maps it saves.
//
// writeImage writes a NIfTI-1 image (compressed for a name ending in .gz) of nx * ny * nz
// voxels and `volumes` volumes (a 3-D image when 1) of `datatype`. `data` holds the samples in
// NIfTI order, x fastest and time slowest, or is null for samples of 0. The voxel sizes are in
// millimetres and the TR, as pixdim[4], in seconds; `adjust`, when given, sets any further
// field (samples included) before the image is written. Throws std::runtime_error when the
// library cannot make the image.
//
// readImage gives the image at `path` with its samples (or only its header), null when the
// library cannot read it; valueAt reads sample i of a float32, int16 or uint8 image and marks
// the test failed for any other type.
#pragma once

#include <nifti2_io.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace nifti_fixtures {

void writeImage(const std::string& path, int nx, int ny, int nz, int volumes, int datatype,
                const void* data, const double voxelMillimetres[3], double trSeconds,
                const std::function<void(nifti_image&)>& adjust = nullptr);

struct ImageDeleter {
  void operator()(nifti_image* im) const { nifti_image_free(im); }
};
using Image = std::unique_ptr<nifti_image, ImageDeleter>;

Image readImage(const std::string& path, bool withSamples = true);
double valueAt(const nifti_image* im, std::size_t i);

}  // namespace nifti_fixtures

/*
 * Makes NIfTI images with the NIfTI library and writes them to disk for the tests, and reads
 * images back into an owning pointer whose samples can be taken as doubles.
 */
#include "support/nifti_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace nifti_fixtures {

void writeImage(const std::string& path, int nx, int ny, int nz, int volumes, int datatype,
                const void* data, const double voxelMillimetres[3], double trSeconds,
                const std::function<void(nifti_image&)>& adjust) {
  const std::int64_t dims[8] = {volumes > 1 ? 4 : 3, nx, ny, nz, volumes, 1, 1, 1};
  nifti_image* im = nifti_make_new_nim(dims, datatype, 1);
  if (im == nullptr) throw std::runtime_error("cannot make a NIfTI image for " + path);
  // The copy takes nvox * nbyper bytes from the caller, so 4 x 4 x 4 int16 voxels in 10 volumes
  // need 640 * 2 = 1280 bytes behind `data`.
  if (data != nullptr) std::memcpy(im->data, data, static_cast<std::size_t>(im->nvox) * im->nbyper);
  im->pixdim[1] = im->dx = voxelMillimetres[0];
  im->pixdim[2] = im->dy = voxelMillimetres[1];
  im->pixdim[3] = im->dz = voxelMillimetres[2];
  im->pixdim[4] = im->dt = trSeconds;
  im->xyz_units = NIFTI_UNITS_MM;
  im->time_units = NIFTI_UNITS_SEC;
  // Runs after the fields above so that it can override them, and before the file names are set.
  if (adjust) adjust(*im);
  nifti_set_filenames(im, path.c_str(), 0, 1);
  nifti_image_write(im);
  nifti_image_free(im);
}

Image readImage(const std::string& path, bool withSamples) {
  return Image(nifti_image_read(path.c_str(), withSamples ? 1 : 0));
}

double valueAt(const nifti_image* im, std::size_t i) {
  switch (im->datatype) {
    case NIFTI_TYPE_FLOAT32:
      return static_cast<const float*>(im->data)[i];
    case NIFTI_TYPE_INT16:
      return static_cast<const short*>(im->data)[i];
    case NIFTI_TYPE_UINT8:
      return static_cast<const unsigned char*>(im->data)[i];
    default:
      // ADD_FAILURE does not stop the test, so a value must still be returned; NAN compares
      // unequal to any number.
      ADD_FAILURE() << "unexpected NIfTI datatype " << im->datatype;
      return NAN;
  }
}

}  // namespace nifti_fixtures

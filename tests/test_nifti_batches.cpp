// The host's run reader takes the samples a batch of volumes at a time and transposes each
// batch as it comes. Runs of more volumes than one batch holds, with a last batch that is only
// partly filled, must read exactly as the voxel-major layout says: sample t of voxel g at
// g * T + t, for every stored type, scaled or not, compressed or not.
#include <gtest/gtest.h>
#include <nifti2_io.h>

#include <cstdint>
#include <limits>
#include <string>

#include "host_state.h"
#include "nifti_io.h"
#include "support/test_files.h"

namespace {

constexpr int kNx = 5, kNy = 3, kNz = 2;
constexpr int kVoxels = kNx * kNy * kNz;

// An integer sample that every stored type holds exactly, different for every (g, t).
int sampleAt(int g, int t) { return (t * 37 + g * 11) % 1500 - 700; }

// Writes a run of `volumes` volumes of `datatype`, sample (g, t) = sampleAt(g, t), with the
// given scaling (slope 0: none).
void writeRun(const std::string& path, int datatype, int volumes, float slope, float inter) {
  const int64_t dims[8] = {4, kNx, kNy, kNz, volumes, 1, 1, 1};
  nifti_image* image = nifti_make_new_nim(dims, datatype, 1);
  image->pixdim[4] = image->dt = 2;
  image->time_units = NIFTI_UNITS_SEC;
  image->xyz_units = NIFTI_UNITS_MM;
  image->scl_slope = slope;
  image->scl_inter = inter;
  for (int t = 0; t < volumes; ++t)
    for (int g = 0; g < kVoxels; ++g) {
      const std::size_t at = static_cast<std::size_t>(t) * kVoxels + g;
      const int v = sampleAt(g, t);
      switch (datatype) {
        case NIFTI_TYPE_INT16:
          static_cast<std::int16_t*>(image->data)[at] = static_cast<std::int16_t>(v);
          break;
        case NIFTI_TYPE_FLOAT32:
          static_cast<float*>(image->data)[at] = static_cast<float>(v);
          break;
        case NIFTI_TYPE_FLOAT64:
          static_cast<double*>(image->data)[at] = v;
          break;
        case NIFTI_TYPE_UINT8:
          static_cast<std::uint8_t*>(image->data)[at] = static_cast<std::uint8_t>(v & 0xff);
          break;
      }
    }
  nifti_set_filenames(image, path.c_str(), 0, 1);
  nifti_image_write(image);
  nifti_image_free(image);
}

}  // namespace

TEST(NiftiRunBatches, RunsLongerThanOneBatchReadInVoxelMajorOrder) {
  nifti_set_debug_level(0);
  struct Case {
    const char* name;
    int datatype;
    int volumes;
    float slope, inter;
  };
  // One batch is 32 int16, 16 float32, 8 float64 or 64 uint8 volumes; the counts leave a
  // partial last batch, and one run is shorter than a batch.
  const Case cases[] = {
      {"int16.nii", NIFTI_TYPE_INT16, 70, 0, 0},
      {"int16.nii.gz", NIFTI_TYPE_INT16, 33, 0, 0},
      {"scaled_int16.nii.gz", NIFTI_TYPE_INT16, 41, 0.5f, 2.0f},
      {"float32.nii", NIFTI_TYPE_FLOAT32, 37, 0, 0},
      {"float32.nii.gz", NIFTI_TYPE_FLOAT32, 16, 0, 0},
      {"scaled_float32.nii", NIFTI_TYPE_FLOAT32, 23, 0.25f, -1.0f},
      {"float64.nii.gz", NIFTI_TYPE_FLOAT64, 19, 0, 0},
      {"uint8.nii", NIFTI_TYPE_UINT8, 130, 0, 0},
      {"short_int16.nii", NIFTI_TYPE_INT16, 5, 0, 0},
  };
  test_files::TempDir dir{"mz_nifti_batches_"};
  for (const Case& c : cases) {
    writeRun(dir.file(c.name), c.datatype, c.volumes, c.slope, c.inter);
    mzhost::VtcDocument vtc;
    std::string reason;
    ASSERT_TRUE(mzhost::readRunNifti(dir.file(c.name), vtc, reason)) << c.name << ": " << reason;
    const bool keptAsInt16 = c.datatype == NIFTI_TYPE_INT16 && c.slope == 0;
    const std::size_t count = static_cast<std::size_t>(kVoxels) * c.volumes;
    ASSERT_EQ(keptAsInt16 ? vtc.intSamples.size() : vtc.floatSamples.size(), count) << c.name;
    for (int g = 0; g < kVoxels; ++g)
      for (int t = 0; t < c.volumes; ++t) {
        const std::size_t at = static_cast<std::size_t>(g) * c.volumes + t;
        double want = sampleAt(g, t);
        if (c.datatype == NIFTI_TYPE_UINT8) want = sampleAt(g, t) & 0xff;
        if (c.slope != 0) want = want * c.slope + c.inter;  // exact: small integers, binary slopes
        if (keptAsInt16)
          ASSERT_EQ(vtc.intSamples[at], want) << c.name << " voxel " << g << " volume " << t;
        else
          ASSERT_EQ(vtc.floatSamples[at], static_cast<float>(want))
              << c.name << " voxel " << g << " volume " << t;
      }
  }
}

// A run large enough that the transposition is split across threads: the samples are the same
// at 1, 2, 3 and 8 threads, for the three ways of keeping them (16-bit, float as stored,
// converted), stored plain or compressed, and each is where the voxel-major layout puts it.
// In the float runs a few voxels hold one sample that is not a finite number: those voxels
// come out all 0, and the others untouched.
// The voxels of the float runs below that hold a sample that is not a finite number.
static bool setAside(int g) { return g % 97 == 5; }

TEST(NiftiRunBatches, TheSamplesAreTheSameAtEveryThreadCount) {
  nifti_set_debug_level(0);
  test_files::TempDir dir{"mz_nifti_threads_"};
  const int nx = 64, ny = 32, nz = 16, volumes = 40, voxels = nx * ny * nz;
  for (int datatype : {NIFTI_TYPE_INT16, NIFTI_TYPE_FLOAT32, NIFTI_TYPE_FLOAT64}) {
    const int64_t dims[8] = {4, nx, ny, nz, volumes, 1, 1, 1};
    nifti_image* image = nifti_make_new_nim(dims, datatype, 1);
    image->pixdim[4] = image->dt = 2;
    image->time_units = NIFTI_UNITS_SEC;
    image->xyz_units = NIFTI_UNITS_MM;
    for (int t = 0; t < volumes; ++t)
      for (int g = 0; g < voxels; ++g) {
        const std::size_t at = static_cast<std::size_t>(t) * voxels + g;
        const int v = sampleAt(g, t);
        if (datatype == NIFTI_TYPE_INT16)
          static_cast<std::int16_t*>(image->data)[at] = static_cast<std::int16_t>(v);
        else if (datatype == NIFTI_TYPE_FLOAT32)
          static_cast<float*>(image->data)[at] = setAside(g) && t == g % volumes
                                                     ? std::numeric_limits<float>::quiet_NaN()
                                                     : static_cast<float>(v);
        else
          static_cast<double*>(image->data)[at] =
              setAside(g) && t == g % volumes ? std::numeric_limits<double>::infinity() : v;
      }
    // Compressed too: then the next batch is inflated on its own thread while one is placed.
    const std::string plain = dir.file("run" + std::to_string(datatype) + ".nii");
    const std::string compressed = plain + ".gz";
    for (const std::string& name : {plain, compressed}) {
      nifti_set_filenames(image, name.c_str(), 0, 1);
      nifti_image_write(image);
    }
    nifti_image_free(image);

    for (int threads : {1, 2, 3, 8})
      for (const std::string& path : {plain, compressed}) {
        mzhost::setReadingThreads(threads);
        mzhost::VtcDocument vtc;
        std::string reason;
        ASSERT_TRUE(mzhost::readRunNifti(path, vtc, reason)) << reason;
        for (int g = 0; g < voxels; ++g)
          for (int t = 0; t < volumes; ++t) {
            const std::size_t at = static_cast<std::size_t>(g) * volumes + t;
            const float got =
                datatype == NIFTI_TYPE_INT16 ? vtc.intSamples.at(at) : vtc.floatSamples.at(at);
            const bool zero = datatype != NIFTI_TYPE_INT16 && setAside(g);
            ASSERT_EQ(got, zero ? 0.0f : static_cast<float>(sampleAt(g, t)))
                << path << ", " << threads << " threads, voxel " << g;
          }
      }
  }
  mzhost::setReadingThreads(0);
}

// Inputs that the fuzz targets (tests/fuzz) found to crash a reader, to make it allocate what
// a small file only claims, or to make the NIfTI library talk on standard error, and the
// neighbours of each that the fault showed to be wrong. Each input is kept as a file under
// tests/fuzz/regressions/ or built here byte by byte; each must now be refused with one line,
// quietly, or read correctly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/nifti_bytes.h"
#include "host_records.h"
#include "nifti_io.h"
#include "support/test_files.h"

namespace {

const std::string kRegressions = std::string(MZ_TEST_SOURCE_DIR) + "/tests/fuzz/regressions/";

using nifti_bytes::Nifti1;

// Reads `path` as a run, or as a mask on `grid` when one is given, and returns the reason;
// "" when it was read. Standard error must stay empty either way.
std::string refusal(const std::string& path, const std::vector<int>& grid = {}) {
  testing::internal::CaptureStderr();
  std::string reason;
  bool read;
  if (grid.empty()) {
    mzhost::VtcDocument vtc;
    read = mzhost::readRunNifti(path, vtc, reason);
  } else {
    mzhost::ImageSpace space;
    space.nx = grid[0];
    space.ny = grid[1];
    space.nz = grid[2];
    mzhost::MaskDocument mask;
    read = mzhost::readMaskNifti(path, space, mask, reason);
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "") << path;
  EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  return read ? "" : reason;
}

}  // namespace

// Inputs the NIfTI fuzz target turned up, each with the part of its one-line reason that
// names the problem.
TEST(FuzzRegressions, NiftiInputsAreRefusedWithOneQuietLine) {
  struct Case {
    const char* file;
    std::vector<int> maskGrid;  // empty: read as a run
    const char* reason;
    const char* found;
  };
  const Case cases[] = {
      {"swapped_nifti2_absurd_dimensions.nii",
       {},
       "dim[0] is 288230376151711744, at most 7 is allowed",
       "a NIfTI-2 header in the other byte order was checked unswapped; the library then "
       "overran its stack converting the swapped dimensions"},
      {"short_nifti2_header.nii",
       {},
       "the header is truncated (400 of 540 bytes)",
       "the library printed its own error line beside the host's"},
      {"tiny_file_declaring_gigabytes.nii",
       {2, 28418, 14869},
       "the data is truncated: the header declares 3380377936 bytes of data from byte 352, the "
       "file has 505 bytes",
       "the library allocated 3.4 GB for a file of 505 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.found);
    const std::string reason = refusal(kRegressions + c.file, c.maskGrid);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.rfind("cannot read '" + kRegressions + c.file + "': ", 0), 0u) << reason;
  }
}

// The byte-order fault also refused every sound big-endian file: its dimensions were taken
// unswapped (dim[0] 4 reads as 1024). Written in either order, a run reads the same.
TEST(FuzzRegressions, ARunInEitherByteOrderReadsTheSame) {
  test_files::TempDir dir{"mz_regressions_"};
  const float values[6] = {1.5f, -2.0f, 3.25f, 100.0f, 0.0f, 7.0f};  // 3 voxels x 2 volumes
  std::vector<float> seen[2];
  for (int big = 0; big < 2; ++big) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Nifti1 image(big != 0);
    image.dims({3, 1, 1, 2});
    image.datatype(nifti_bytes::kFloat32, 32);
    image.pixdim(4, 1500.0f);
    image.units(nifti_bytes::kMillimetres | nifti_bytes::kMilliseconds);
    for (float v : values) image.appendFloat(v);
    const std::string path = dir.file(big ? "big.nii" : "little.nii");
    image.write(path);

    mzhost::VtcDocument vtc;
    std::string reason;
    ASSERT_TRUE(mzhost::readRunNifti(path, vtc, reason)) << reason;
    EXPECT_EQ(record::getInt32(vtc.header.data(), vtc_header::NrOfVolumes), 2);
    EXPECT_EQ(record::getInt32(vtc.header.data(), vtc_header::XEnd), 3);
    const mzhost::ImageSpace* space = mzhost::imageSpaceOf(vtc.origin);
    ASSERT_NE(space, nullptr);
    EXPECT_DOUBLE_EQ(space->trSeconds, 1.5);
    seen[big].assign(vtc.floatSamples.begin(), vtc.floatSamples.end());
  }
  // Voxel-major: voxel g's two volumes are NIfTI values g and g + 3.
  const std::vector<float> voxelMajor = {1.5f, 100.0f, -2.0f, 0.0f, 3.25f, 7.0f};
  EXPECT_EQ(seen[0], voxelMajor);
  EXPECT_EQ(seen[1], voxelMajor);
}

// What the oversized claims showed about the data check: a file is refused for the data it
// lacks before anything is allocated for it, compressed or not, while a file that holds its
// data in full is read.
TEST(FuzzRegressions, DataTheFileCannotHoldIsRefusedBeforeItIsRead) {
  test_files::TempDir dir{"mz_regressions_"};
  Nifti1 claim(false);
  claim.dims({64, 64, 32, 100});  // 13107200 float32 samples: 52428800 bytes
  claim.datatype(nifti_bytes::kFloat32, 32);
  claim.pixdim(4, 2.0f);
  for (int i = 0; i < 16; ++i) claim.appendFloat(1.0f);
  claim.write(dir.file("claim.nii"));
  EXPECT_NE(refusal(dir.file("claim.nii"))
                .find("the data is truncated: the header declares 52428800 bytes of data from "
                      "byte 352, the file has 416 bytes"),
            std::string::npos);

  // The same bytes gzip-compressed: 50 MB cannot come out of a file of a few hundred bytes.
  const std::string gz = dir.file("claim.nii.gz");
  ASSERT_EQ(std::system(("gzip -c '" + dir.file("claim.nii") + "' > '" + gz + "'").c_str()), 0);
  EXPECT_NE(refusal(gz).find("the data is truncated: the header declares 50.0 MB, more than a "
                             "compressed file of"),
            std::string::npos);

  Nifti1 whole(false);
  whole.dims({2, 2, 1, 4});
  whole.datatype(nifti_bytes::kFloat32, 32);
  for (int i = 0; i < 16; ++i) whole.appendFloat(1.0f + i);
  whole.write(dir.file("whole.nii"));
  EXPECT_EQ(refusal(dir.file("whole.nii")), "");
}

// The host's NIfTI reader and map writer, on files the tests write with the NIfTI library:
// sample layout and type, scaling, NIfTI-1 and NIfTI-2, compression, the TR and its unit, the
// mask check, the maps' space, and a clear reason for every file that cannot serve.
#include <gtest/gtest.h>
#include <nifti2_io.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nifti_io.h"
#include "support/test_files.h"

namespace {

using mzhost::ImageSpace;
using mzhost::MaskDocument;
using mzhost::NrVmpSet;
using mzhost::VtcDocument;

// What a fixture file holds. The affine is written as sform and, rotated about z by 180
// degrees, as qform, so that both can be checked apart.
struct Fixture {
  // The value 2 selects the NIfTI-2 header in writeFixture; any other value gives NIfTI-1.
  int version = 1;
  int datatype = NIFTI_TYPE_FLOAT32;
  // The number of entries becomes dim[0], so leaving out nt makes a 3-D file. An entry of 0 or
  // above 1000 is allowed and reaches the header unchanged.
  std::vector<std::int64_t> dims;  // nx, ny, nz[, nt, ...]
  // Raw sample bytes in the host's byte order, x fastest. Their length is not checked against dims
  // and datatype, which lets a test write a file that holds too little data or none.
  std::vector<unsigned char> data;
  // A slope of 0 means no scaling, and the intercept then has no effect either.
  double slope = 0, inter = 0;
  double pixdim4 = 2;
  int timeUnits = NIFTI_UNITS_SEC;
  double sform[3][4] = {{0, -2.5, 0, 10}, {3, 0, 0, -20}, {0, 0, 2, 5}};
  // Changes the header field alone. Because 0 stands for the usual start, an offset of 0 in a
  // single file cannot be written through this struct.
  double voxOffset = 0;  // 0: where the data follows the header (352 or 544)
};

template <class T>
std::vector<unsigned char> bytesOf(const std::vector<T>& values) {
  // Copies the object representation of the values, so T has to be a plain number type, and the
  // result is in the byte order of the machine that runs the test.
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Writes a single-file NIfTI through the library's header conversion; gzip for a .gz name.
void writeFixture(const std::string& path, const Fixture& f) {
  // The library refuses to make an image with a zero or huge dimension; such headers get their
  // dimensions after the conversion.
  std::int64_t dims[8] = {static_cast<std::int64_t>(f.dims.size()), 1, 1, 1, 1, 1, 1, 1};
  // A zero dimension becomes 1 here just to get an image made; the real value goes into the header
  // after the conversion.
  for (std::size_t i = 0; i < f.dims.size(); ++i) dims[i + 1] = f.dims[i] == 0 ? 1 : f.dims[i];
  // One dimension of 0 or above 1000 sets all seven sizes to 1. For 30000 x 30000 x 30000 x 10 the
  // library sees 1 x 1 x 1 x 1, while dims[0] stays 4 and so survives into the header.
  bool odd = false;
  for (std::int64_t d : f.dims) odd = odd || d == 0 || d > 1000;
  if (odd)
    for (int i = 1; i < 8; ++i) dims[i] = 1;
  // The last argument 0 asks for no data buffer: the image serves to build a header, and the
  // samples come from f.data.
  nifti_image* im = nifti_make_new_nim(dims, f.datatype, 0);
  // A failed ASSERT returns from this function alone, which is why it has to return void. The
  // calling test goes on and then fails on the file that was not fully written.
  ASSERT_NE(im, nullptr);
  im->pixdim[1] = im->dx = 2.5;
  im->pixdim[2] = im->dy = 3;
  im->pixdim[3] = im->dz = 2;
  im->pixdim[4] = im->dt = f.pixdim4;
  im->xyz_units = NIFTI_UNITS_MM;
  im->time_units = f.timeUnits;
  im->scl_slope = f.slope;
  im->scl_inter = f.inter;
  im->sform_code = NIFTI_XFORM_SCANNER_ANAT;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) im->sto_xyz.m[r][c] = f.sform[r][c];
  im->qform_code = NIFTI_XFORM_ALIGNED_ANAT;
  // With b = c = 0 and d = 1 the quaternion's first component is 0, a half turn about z: x and y
  // change sign and z stays. The offsets 7, -8, 9 also differ from the sform's 10, -20, 5, so
  // taking one transform for the other shows.
  im->quatern_b = 0;
  im->quatern_c = 0;
  im->quatern_d = 1;
  im->qoffset_x = 7;
  im->qoffset_y = -8;
  im->qoffset_z = 9;
  im->qfac = 1;

  nifti_1_header h1;
  nifti_2_header h2;
  // Points to h1 or h2, both of which live until the function returns, so the write below is the
  // same for the two versions.
  const void* header;
  std::size_t size;
  if (f.version == 2) {
    ASSERT_EQ(nifti_convert_nim2n2hdr(im, &h2), 0);
    // Puts the real sizes back after the conversion saw the harmless ones. dim[0] is left alone,
    // as dims[0] already held the right count.
    for (std::size_t i = 0; i < f.dims.size(); ++i) h2.dim[i + 1] = f.dims[i];
    // Set by hand so that the header says the data is in the same file, whatever the conversion
    // put there.
    std::memcpy(h2.magic, "n+2\0\r\n\032\n", 8);
    // The default is 540 header bytes plus the 4 extension bytes, 544. The field is a 64-bit
    // integer, so a fraction in voxOffset would be lost here.
    h2.vox_offset = f.voxOffset != 0 ? static_cast<std::int64_t>(f.voxOffset) : sizeof h2 + 4;
    header = &h2;
    size = sizeof h2;
  } else {
    ASSERT_EQ(nifti_convert_nim2n1hdr(im, &h1), 0);
    // NIfTI-1 keeps its sizes as 16-bit integers, so a fixture for this version cannot go beyond
    // 32767; the 30000 of the oversized run still fits.
    for (std::size_t i = 0; i < f.dims.size(); ++i) h1.dim[i + 1] = static_cast<short>(f.dims[i]);
    std::memcpy(h1.magic, "n+1\0", 4);
    // The default is 348 + 4 = 352. The field is a float, so fractions, NaN and 1e30 reach the
    // file; NaN passes the test against 0 because it compares unequal to everything.
    h1.vox_offset = f.voxOffset != 0 ? static_cast<float>(f.voxOffset) : sizeof h1 + 4;
    header = &h1;
    size = sizeof h1;
  }
  // The converted headers are copies that do not point into the image, so it can go before they
  // are written.
  nifti_image_free(im);
  const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  znzFile file = znzopen(path.c_str(), "wb", gz ? 1 : 0);
  ASSERT_FALSE(znz_isnull(file));
  // A first byte of 0 says that no header extensions follow, so the data may start right after
  // these four bytes.
  const char extender[4] = {0, 0, 0, 0};
  // With an element size of 1 the return value counts bytes, so a short write is caught here.
  ASSERT_EQ(znzwrite(header, 1, size, file), size);
  ASSERT_EQ(znzwrite(extender, 1, 4, file), 4u);
  // Fixtures with a zero or huge dimension carry no data, and their files end after the extension
  // bytes.
  if (!f.data.empty()) {
    ASSERT_EQ(znzwrite(f.data.data(), 1, f.data.size(), file), f.data.size());
  }
  znzclose(file);
}

// The value of the 3 x 2 x 2 x 4 test run at (x, y, z, t), distinct everywhere.
int sampleAt(int x, int y, int z, int t) { return 100 * t + 30 * z + 10 * y + x + 1; }

// 12 voxels by 4 time points, 48 samples. nx differs from ny, so swapping x and y gives another
// grid with the same number of voxels.
constexpr int kNx = 3, kNy = 2, kNz = 2, kNt = 4;

// The values run from 1 to 343: they fit int16 and uint16, are exact in float, and are never 0, so
// a sample that was zeroed or not filled cannot pass for a real one. They do not fit 8 bits.
template <class T>
std::vector<T> testRun() {
  std::vector<T> v;  // NIfTI order: x fastest, time slowest
  for (int t = 0; t < kNt; ++t)
    for (int z = 0; z < kNz; ++z)
      for (int y = 0; y < kNy; ++y)
        for (int x = 0; x < kNx; ++x) v.push_back(static_cast<T>(sampleAt(x, y, z, t)));
  return v;
}

// Everything not set here keeps the Fixture defaults: NIfTI-1, no scaling, a TR of 2 s. Tests
// change the returned copy before writing it.
Fixture runFixture(int datatype, std::vector<unsigned char> data) {
  Fixture f;
  f.datatype = datatype;
  f.dims = {kNx, kNy, kNz, kNt};
  f.data = std::move(data);
  return f;
}

// Takes a byte offset into the header. No length is passed on, so call it after a read that
// succeeded and filled the header.
std::int32_t headerField(const VtcDocument& vtc, std::size_t offset) {
  return record::getInt32(vtc.header.data(), offset);
}

TEST(NiftiRun, Int16WithoutScalingStaysSixteenBitInVoxelMajorOrder) {
  test_files::TempDir dir{"mz_nifti_io_"};
  const std::string path = dir.file("run.nii");
  // A slope of 1 with no intercept scales nothing either.
  Fixture identity = runFixture(NIFTI_TYPE_INT16, bytesOf(testRun<std::int16_t>()));
  identity.slope = 1;
  writeFixture(dir.file("identity.nii"), identity);
  // The same document takes both reads below. The second must replace the samples of the first,
  // not add to them, or the size check for 48 would fail.
  VtcDocument vtc;
  std::string reason;
  ASSERT_TRUE(mzhost::readRunNifti(dir.file("identity.nii"), vtc, reason)) << reason;
  EXPECT_NE(headerField(vtc, vtc_header::DataType), vtc_header::kFloatData);

  writeFixture(path, runFixture(NIFTI_TYPE_INT16, bytesOf(testRun<std::int16_t>())));
  ASSERT_TRUE(mzhost::readRunNifti(path, vtc, reason)) << reason;

  EXPECT_EQ(headerField(vtc, vtc_header::Status), 0);
  EXPECT_EQ(headerField(vtc, vtc_header::NrOfVolumes), kNt);
  EXPECT_NE(headerField(vtc, vtc_header::DataType), vtc_header::kFloatData);
  const mzhost::VoxelGrid grid = mzhost::gridOfVtcHeader(vtc.header.data());
  EXPECT_EQ(grid.nx, kNx);
  EXPECT_EQ(grid.ny, kNy);
  EXPECT_EQ(grid.nz, kNz);
  ASSERT_EQ(vtc.intSamples.size(), static_cast<std::size_t>(kNx * kNy * kNz * kNt));
  // The samples are kept in one of the two vectors; the other has to stay empty.
  EXPECT_TRUE(vtc.floatSamples.empty());
  for (int z = 0; z < kNz; ++z)
    for (int y = 0; y < kNy; ++y)
      for (int x = 0; x < kNx; ++x)
        for (int t = 0; t < kNt; ++t) {
          // Voxel index with x fastest. For (2, 1, 1) it is (1 * 2 + 1) * 3 + 2 = 11, so its four
          // samples are at 44 to 47, whereas in the file they lie 12 apart, at 11, 23, 35 and 47.
          const int g = (z * kNy + y) * kNx + x;
          ASSERT_EQ(vtc.intSamples[g * kNt + t], sampleAt(x, y, z, t))
              << "x " << x << " y " << y << " z " << z << " t " << t;
        }
}

// Every other type, and int16 with scaling, becomes float with the scaling applied.
TEST(NiftiRun, OtherTypesAndScaledDataBecomeScaledFloat) {
  struct Case {
    const char* name;
    int datatype;
    std::vector<unsigned char> data;
    double slope, inter;
  };
  // Slopes and intercepts are binary fractions, so the results are exact and can be compared with
  // EXPECT_EQ. The first sample of voxel (2, 1, 1) is 43: 43 * 0.5 - 10 = 11.5 in the int16 case
  // and 43 * 2 + 0.25 = 86.25 in the int32 case.
  const Case cases[] = {
      {"float32.nii", NIFTI_TYPE_FLOAT32, bytesOf(testRun<float>()), 0, 0},
      {"float64.nii.gz", NIFTI_TYPE_FLOAT64, bytesOf(testRun<double>()), 0, 0},
      {"uint16.nii", NIFTI_TYPE_UINT16, bytesOf(testRun<std::uint16_t>()), 0, 0},
      {"int16_scaled.nii", NIFTI_TYPE_INT16, bytesOf(testRun<std::int16_t>()), 0.5, -10},
      {"int32_scaled.nii.gz", NIFTI_TYPE_INT32, bytesOf(testRun<std::int32_t>()), 2, 0.25},
  };
  test_files::TempDir dir{"mz_nifti_io_"};
  for (const Case& c : cases) {
    Fixture f = runFixture(c.datatype, c.data);
    f.slope = c.slope;
    f.inter = c.inter;
    writeFixture(dir.file(c.name), f);
    VtcDocument vtc;
    std::string reason;
    ASSERT_TRUE(mzhost::readRunNifti(dir.file(c.name), vtc, reason)) << c.name << ": " << reason;
    EXPECT_EQ(headerField(vtc, vtc_header::DataType), vtc_header::kFloatData) << c.name;
    ASSERT_EQ(vtc.floatSamples.size(), static_cast<std::size_t>(kNx * kNy * kNz * kNt));
    // Mirrors the reader's rule: slope 0 means the stored values count as they are, and the
    // intercept is dropped too.
    const double slope = c.slope == 0 ? 1 : c.slope, inter = c.slope == 0 ? 0 : c.inter;
    // Voxel (2, 1, 1), the last of the grid, at every time point.
    const int g = kNx * kNy * kNz - 1;
    for (int t = 0; t < kNt; ++t)
      EXPECT_EQ(vtc.floatSamples[g * kNt + t],
                static_cast<float>(sampleAt(2, 1, 1, t) * slope + inter))
          << c.name << " t " << t;
  }
}

TEST(NiftiRun, NiftiTwoCompressedIsReadLikeNiftiOne) {
  test_files::TempDir dir{"mz_nifti_io_"};
  Fixture f = runFixture(NIFTI_TYPE_INT16, bytesOf(testRun<std::int16_t>()));
  writeFixture(dir.file("one.nii"), f);
  // The fixture is otherwise unchanged, so a difference between the two documents can come just
  // from the header version or the compression.
  f.version = 2;
  writeFixture(dir.file("two.nii.gz"), f);
  VtcDocument one, two;
  std::string reason;
  ASSERT_TRUE(mzhost::readRunNifti(dir.file("one.nii"), one, reason)) << reason;
  ASSERT_TRUE(mzhost::readRunNifti(dir.file("two.nii.gz"), two, reason)) << reason;
  // Compares the whole header, so nothing in it may depend on the file's name, version or
  // compression. The version is kept in the ImageSpace instead.
  EXPECT_EQ(one.header, two.header);
  EXPECT_EQ(one.intSamples, two.intSamples);
  ASSERT_NE(mzhost::imageSpaceOf(two.origin), nullptr);
  EXPECT_EQ(mzhost::imageSpaceOf(one.origin)->niftiVersion, 1);
  EXPECT_EQ(mzhost::imageSpaceOf(two.origin)->niftiVersion, 2);
}

TEST(NiftiRun, RepetitionTimeFollowsTheTimeUnit) {
  struct Case {
    double pixdim4;
    int unit;
    double seconds;
    bool assumed;
  };
  const Case cases[] = {
      {2, NIFTI_UNITS_SEC, 2, false},
      {1500, NIFTI_UNITS_MSEC, 1.5, false},
      {2500000, NIFTI_UNITS_USEC, 2.5, false},
      {0.75, NIFTI_UNITS_UNKNOWN, 0.75, true},
      {3, NIFTI_UNITS_HZ, 0, false},
      {0, NIFTI_UNITS_SEC, 0, false},
      // A float32 TR is read as the shortest decimal that rounds to it: 0.7 is stored as
      // 0.699999988, 0.123456789 as 0.123456791, whose shortest decimal has 8 digits
      // (Python's repr of numpy.float32 gives the same).
      {0.7, NIFTI_UNITS_SEC, 0.7, false},
      {700, NIFTI_UNITS_MSEC, 0.7, false},
      {1.1, NIFTI_UNITS_UNKNOWN, 1.1, true},
      {0.123456789, NIFTI_UNITS_SEC, 0.12345679, false},
  };
  test_files::TempDir dir{"mz_nifti_io_"};
  for (const Case& c : cases) {
    Fixture f = runFixture(NIFTI_TYPE_FLOAT32, bytesOf(testRun<float>()));
    f.pixdim4 = c.pixdim4;
    f.timeUnits = c.unit;
    writeFixture(dir.file("tr.nii"), f);
    VtcDocument vtc;
    std::string reason;
    ASSERT_TRUE(mzhost::readRunNifti(dir.file("tr.nii"), vtc, reason)) << reason;
    const ImageSpace* space = mzhost::imageSpaceOf(vtc.origin);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(space->trSeconds, c.seconds) << c.pixdim4 << " unit " << c.unit;
    EXPECT_EQ(space->trUnitAssumed, c.assumed) << c.pixdim4 << " unit " << c.unit;
  }
}

// Each file that cannot be a run gives one line with its name and the problem.
TEST(NiftiRun, UnusableFilesAreNamedWithTheirProblem) {
  test_files::TempDir dir{"mz_nifti_io_"};
  // Plain text, shorter than a NIfTI-1 header, under a name that promises an image.
  test_files::writeFile(dir.file("notes.nii"), "these are not the images you are looking for\n");
  Fixture volume = runFixture(NIFTI_TYPE_FLOAT32, bytesOf(std::vector<float>(12, 1.0f)));
  volume.dims = {kNx, kNy, kNz};
  writeFixture(dir.file("volume.nii"), volume);
  // The writer gives the library a size of 1 and then puts the 0 back into the header, so the
  // reader meets a run of no volumes.
  Fixture empty = runFixture(NIFTI_TYPE_FLOAT32, {});
  empty.dims = {kNx, kNy, kNz, 0};
  writeFixture(dir.file("empty.nii"), empty);
  // A COMPLEX64 sample is two floats, so 48 samples take 96. The data is complete and the type is
  // the one thing to refuse.
  Fixture complex = runFixture(NIFTI_TYPE_COMPLEX64, bytesOf(std::vector<float>(96, 1.0f)));
  writeFixture(dir.file("complex.nii"), complex);
  // 2.7e13 voxels per volume and no data at all. The expected message is about the voxel count and
  // not about truncation, so the reader has to refuse on the header, before it looks for samples.
  Fixture huge = runFixture(NIFTI_TYPE_INT16, {});
  huge.dims = {30000, 30000, 30000, 10};
  writeFixture(dir.file("huge.nii"), huge);
  // 20 floats where the header promises 48, so the data ends within the second volume.
  Fixture truncated = runFixture(NIFTI_TYPE_FLOAT32, bytesOf(std::vector<float>(20, 1.0f)));
  writeFixture(dir.file("truncated.nii"), truncated);
  Fixture oneVolume = runFixture(NIFTI_TYPE_FLOAT32, bytesOf(std::vector<float>(12, 1.0f)));
  oneVolume.dims = {kNx, kNy, kNz, 1};
  writeFixture(dir.file("one.nii"), oneVolume);
  Fixture fiveD = runFixture(NIFTI_TYPE_FLOAT32, bytesOf(std::vector<float>(96, 1.0f)));
  fiveD.dims = {kNx, kNy, kNz, 2, 2};
  writeFixture(dir.file("five.nii"), fiveD);

  struct Case {
    const char* name;
    const char* problem;
  };
  // "missing.nii" is never written, and "." leads to the temporary folder itself.
  const Case cases[] = {
      {"missing.nii", "No such file or directory"},
      {"notes.nii", "not a NIfTI-1 or NIfTI-2 file"},
      {"volume.nii", "3-D image, a run needs 4 dimensions"},
      {"empty.nii", "zero time points"},
      {"complex.nii", "COMPLEX64"},
      {"huge.nii", "more voxels than the plug-in counts"},
      {"truncated.nii", "truncated"},
      {"five.nii", "a run needs 4 dimensions"},
      {"one.nii", "one volume, a run needs at least 2 time points"},
      {".", "it is a folder, not a file"},
  };
  for (const Case& c : cases) {
    VtcDocument vtc;
    std::string reason;
    EXPECT_FALSE(mzhost::readRunNifti(dir.file(c.name), vtc, reason)) << c.name;
    // rfind with position 0 can match at the start alone, so this checks that the reason begins
    // with the file's name.
    EXPECT_EQ(reason.rfind("cannot read '" + dir.file(c.name) + "': ", 0), 0u) << reason;
    EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  }
}

// A single file's data starts after the header and its four extension bytes; the fixture
// writes the data there whatever the header says, so a reader that took the offset as given
// would read shifted samples.
TEST(NiftiRun, ADataOffsetInsideTheHeaderIsRefused) {
  struct Case {
    int version;
    double offset;
    const char* problem;
  };
  // 348 and 351 lie on either side of the extension bytes, below the first valid 352. -352 has the
  // right size with the wrong sign. 352 is valid in NIfTI-1 but falls inside the 540-byte NIfTI-2
  // header. 8e18 still fits a signed 64-bit integer, so the cast in writeFixture is defined.
  const Case cases[] = {
      {1, -352, "(vox_offset -352) lies inside the header"},
      {1, 348, "(vox_offset 348) lies inside the header"},
      {1, 351, "(vox_offset 351) lies inside the header"},
      {1, 1e30, "lies past the end of any file"},
      {1, std::nan(""), "(vox_offset nan) is not a whole number of bytes"},
      {1, 352.5, "(vox_offset 352.5) is not a whole number of bytes"},
      // NIfTI-2 stores the offset as a 64-bit integer.
      {2, 352, "(vox_offset 352) lies inside the header, whose data starts at byte 544"},
      {2, -1e18, "(vox_offset -1e+18) lies inside the header"},
      {2, 4e18 * 2, "lies past the end of any file"},
  };
  test_files::TempDir dir{"mz_nifti_io_"};
  for (const Case& c : cases) {
    Fixture f = runFixture(NIFTI_TYPE_FLOAT32, bytesOf(testRun<float>()));
    f.version = c.version;
    f.voxOffset = c.offset;
    const std::string path = dir.file("offset.nii");
    writeFixture(path, f);
    VtcDocument vtc;
    std::string reason;
    EXPECT_FALSE(mzhost::readRunNifti(path, vtc, reason)) << c.offset;
    EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
  }
}

// A .hdr/.img pair keeps its data in a file of its own, from offset 0 or any later byte.
TEST(NiftiRun, APairReadsItsDataFromItsOwnOffset) {
  test_files::TempDir dir{"mz_nifti_io_"};
  // 0 is valid here, though in a single file it would lie inside the header. 16 bytes are four
  // floats, so a reader that ignored the offset would be off by whole samples and get plausible
  // values.
  for (int skip : {0, 16}) {
    nifti_1_header h;
    {
      std::int64_t dims[8] = {4, kNx, kNy, kNz, kNt, 1, 1, 1};
      nifti_image* im = nifti_make_new_nim(dims, NIFTI_TYPE_FLOAT32, 0);
      ASSERT_NE(im, nullptr);
      ASSERT_EQ(nifti_convert_nim2n1hdr(im, &h), 0);
      nifti_image_free(im);
    }
    // This magic says that the data is in a separate .img file. The pair is built here because
    // writeFixture puts header and data into one file.
    std::memcpy(h.magic, "ni1\0", 4);
    h.vox_offset = static_cast<float>(skip);
    test_files::writeFile(dir.file("pair.hdr"),
                          std::string(reinterpret_cast<const char*>(&h), sizeof h));
    const std::vector<unsigned char> data = bytesOf(testRun<float>());
    // The skipped bytes are filled with 'x' rather than 0, so reading them as samples gives values
    // no test run contains.
    test_files::writeFile(dir.file("pair.img"), std::string(static_cast<std::size_t>(skip), 'x') +
                                                    std::string(data.begin(), data.end()));
    VtcDocument vtc;
    std::string reason;
    ASSERT_TRUE(mzhost::readRunNifti(dir.file("pair.hdr"), vtc, reason)) << reason;
    ASSERT_EQ(vtc.floatSamples.size(), static_cast<std::size_t>(kNx * kNy * kNz * kNt));
    // Voxel 0 at volume 1 is sample 12 of the file, value 101. If the 16 bytes were not skipped,
    // sample 8 would land there, with value 33.
    EXPECT_EQ(vtc.floatSamples[1], static_cast<float>(sampleAt(0, 0, 0, 1))) << skip;
    EXPECT_EQ(vtc.floatSamples.back(), static_cast<float>(sampleAt(2, 1, 1, kNt - 1))) << skip;
  }
}

// A voxel with any sample that is not a finite number after scaling is handed over as 0
// throughout, counted, and warned about once; every other voxel keeps its values.
TEST(NiftiRun, VoxelsWithSamplesThatAreNotFiniteAreLeftOut) {
  const double inf = std::numeric_limits<double>::infinity();
  // Index = 12 * volume + voxel, as the file has time slowest.
  std::vector<double> doubles = testRun<double>();
  doubles[1] = std::nan("");    // voxel 1, volume 0
  // Finite as a double, but infinite once stored as float, so the check has to come after the
  // conversion.
  doubles[12 * 2 + 4] = 1e300;  // voxel 4, volume 2: beyond float
  doubles[12 * 3 + 7] = -inf;   // voxel 7, volume 3
  std::vector<float> floats = testRun<float>();
  floats[12 + 5] = std::numeric_limits<float>::infinity();  // voxel 5, volume 1
  std::vector<std::int16_t> shorts = testRun<std::int16_t>();
  // 30000 x 1e35 = 3e39 is above the float limit of about 3.4e38. The largest other sample, 342,
  // gives 3.42e37 and stays finite, so one voxel drops out.
  shorts[12 * 3 + 11] = 30000;  // voxel 11 at 30000 x 1e35 is beyond float

  struct Case {
    const char* name;
    Fixture fixture;
    std::vector<int> leftOut;
  };
  // Not const, because the slope of the third case is set below.
  Case cases[] = {
      {"float64", runFixture(NIFTI_TYPE_FLOAT64, bytesOf(doubles)), {1, 4, 7}},
      {"float32", runFixture(NIFTI_TYPE_FLOAT32, bytesOf(floats)), {5}},
      {"int16 scaled", runFixture(NIFTI_TYPE_INT16, bytesOf(shorts)), {11}},
  };
  cases[2].fixture.slope = 1e35;
  test_files::TempDir dir{"mz_nifti_io_"};
  for (const Case& c : cases) {
    const std::string path = dir.file("run.nii");
    writeFixture(path, c.fixture);
    VtcDocument vtc;
    std::string reason;
    ASSERT_TRUE(mzhost::readRunNifti(path, vtc, reason)) << c.name << ": " << reason;
    const ImageSpace* space = mzhost::imageSpaceOf(vtc.origin);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(space->nonFiniteVoxels, static_cast<long long>(c.leftOut.size())) << c.name;
    // One warning for the file, however many voxels are left out: the float64 case has three and
    // still gives one.
    ASSERT_EQ(space->warnings.size(), 1u) << c.name;
    EXPECT_NE(space->warnings[0].find("'" + path + "': " + std::to_string(c.leftOut.size()) +
                                      (c.leftOut.size() == 1 ? " voxel " : " voxels ")),
              std::string::npos)
        << space->warnings[0];
    // The header holds the slope as float.
    const double slope = c.fixture.slope == 0 ? 1 : static_cast<float>(c.fixture.slope);
    for (int g = 0; g < kNx * kNy * kNz; ++g) {
      const bool out = std::find(c.leftOut.begin(), c.leftOut.end(), g) != c.leftOut.end();
      // Takes the voxel index apart again: 11 gives x = 2, y = 3 % 2 = 1, z = 11 / 6 = 1.
      const int x = g % kNx, y = (g / kNx) % kNy, z = g / (kNx * kNy);
      // A voxel left out must be 0 at all four time points, including the three whose stored
      // samples were good.
      for (int t = 0; t < kNt; ++t)
        ASSERT_EQ(vtc.floatSamples[g * kNt + t],
                  out ? 0.0f : static_cast<float>(sampleAt(x, y, z, t) * slope))
            << c.name << " voxel " << g << " t " << t;
    }
  }
}

// Each test gets a new object with its own folder and run. If an ASSERT in SetUp fails, GoogleTest
// skips the test body, so the tests can use space without checking it.
class NiftiMask : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFixture(dir.file("run.nii"), runFixture(NIFTI_TYPE_FLOAT32, bytesOf(testRun<float>())));
    std::string reason;
    ASSERT_TRUE(mzhost::readRunNifti(dir.file("run.nii"), run, reason)) << reason;
    space = mzhost::imageSpaceOf(run.origin);
    ASSERT_NE(space, nullptr);
  }
  // Expects 12 values, one per voxel, for the default grid. The sform is the Fixture default, the
  // same as the run's, so the mask matches the run unless a test changes it.
  Fixture maskFixture(std::vector<float> values) {
    Fixture f = runFixture(NIFTI_TYPE_FLOAT32, bytesOf(values));
    f.dims = {kNx, kNy, kNz};
    return f;
  }
  test_files::TempDir dir{"mz_nifti_io_"};
  VtcDocument run;
  // Obtained from run.origin and never freed here; run is a member so that it lasts as long as
  // this pointer is used.
  const ImageSpace* space = nullptr;
};

TEST_F(NiftiMask, NonZeroIsInsideAndNotANumberOutside) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  writeFixture(dir.file("mask.nii.gz"),
               maskFixture({0, 1, -2, 0.5f, nan, inf, -inf, 0, 3, nan, 0, 1e-30f}));
  MaskDocument mask;
  std::string reason;
  ASSERT_TRUE(mzhost::readMaskNifti(dir.file("mask.nii.gz"), *space, mask, reason)) << reason;
  // Negative values, both infinities and 1e-30 count as inside, so the rule is "not zero", with no
  // threshold. The two NaN voxels, 4 and 9, are outside although NaN also compares unequal to 0.
  const std::vector<unsigned char> want = {0, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 1};
  EXPECT_EQ(mask.bytes, want);
  const ImageSpace* maskSpace = mzhost::imageSpaceOf(mask.origin);
  ASSERT_NE(maskSpace, nullptr);
  EXPECT_EQ(maskSpace->notANumberVoxels, 2);
  ASSERT_EQ(maskSpace->warnings.size(), 1u);
  EXPECT_NE(maskSpace->warnings[0].find("2 voxels not a number (NaN), taken as outside"),
            std::string::npos)
      << maskSpace->warnings[0];
  EXPECT_EQ(mask.grid.nx, kNx);
  EXPECT_EQ(mask.grid.ny, kNy);
  EXPECT_EQ(mask.grid.nz, kNz);
}

TEST_F(NiftiMask, AnotherGridOrSpaceIsRefused) {
  // 2 x 3 x 2 has the same 12 voxels as the run's 3 x 2 x 2, so comparing the voxel count would
  // not be enough.
  Fixture otherGrid = maskFixture(std::vector<float>(12, 1));
  otherGrid.dims = {kNy, kNx, kNz};
  writeFixture(dir.file("grid.nii"), otherGrid);
  Fixture shifted = maskFixture(std::vector<float>(12, 1));
  shifted.sform[0][3] += 3;  // one voxel over
  writeFixture(dir.file("shifted.nii"), shifted);
  // Off by 1e-2 mm: far beyond the rounding of a transform to float, so another space too;
  // a difference of 1e-5 mm is such rounding and is taken as the same space.
  Fixture nudged = maskFixture(std::vector<float>(12, 1));
  nudged.sform[1][3] += 1e-2;
  writeFixture(dir.file("nudged.nii"), nudged);
  Fixture rounded = maskFixture(std::vector<float>(12, 1));
  // Floats near 20 are about 2e-6 apart, so a shift of 1e-5 survives in the header as a real
  // difference, and this file does exercise the tolerance.
  rounded.sform[1][3] += 1e-5;
  writeFixture(dir.file("rounded.nii"), rounded);
  {
    MaskDocument mask;
    std::string reason;
    EXPECT_TRUE(mzhost::readMaskNifti(dir.file("rounded.nii"), *space, mask, reason)) << reason;
  }
  // Complete data for two volumes on the run's own grid, so the number of volumes is the sole
  // reason to refuse it.
  Fixture twoVolumes = maskFixture(std::vector<float>(24, 1));
  twoVolumes.dims = {kNx, kNy, kNz, 2};
  writeFixture(dir.file("two.nii"), twoVolumes);

  struct Case {
    const char* name;
    const char* problem;
  };
  const Case cases[] = {
      {"grid.nii", "grid 2x3x2 differs from the run's 3x2x2"},
      {"shifted.nii", "voxel-to-world transform differs"},
      {"nudged.nii", "voxel-to-world transform differs"},
      {"two.nii", "a mask holds one volume"},
      {"missing.nii", "No such file"},
  };
  for (const Case& c : cases) {
    MaskDocument mask;
    std::string reason;
    EXPECT_FALSE(mzhost::readMaskNifti(dir.file(c.name), *space, mask, reason)) << c.name;
    EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
    EXPECT_NE(reason.find(dir.file(c.name)), std::string::npos) << reason;
  }
}

// Map 1 rises from 0 to 2.75 and map 2 falls from 10 to 7.25. The values are quarters, exact in
// float, and the maps differ at each voxel, so swapped volumes or a wrong voxel order would show.
NrVmpSet twoMaps() {
  NrVmpSet maps;
  maps.present = true;
  for (int c = 0; c < 2; ++c) {
    mzhost::NrVmp map;
    std::snprintf(map.name.data(), map.name.size(), "Cluster %d", c + 1);
    for (int g = 0; g < kNx * kNy * kNz; ++g)
      map.voxels.push_back(c == 0 ? 0.25f * g : 10 - 0.25f * g);
    maps.maps.push_back(map);
  }
  return maps;
}

// Images returned by the NIfTI library own further allocations, so they have to go back through
// nifti_image_free and not delete. unique_ptr does not call this for a null pointer.
struct ImageDeleter {
  void operator()(nifti_image* im) const { nifti_image_free(im); }
};
using Image = std::unique_ptr<nifti_image, ImageDeleter>;

TEST(NiftiMaps, WrittenInTheRunsSpaceOneVolumePerMap) {
  test_files::TempDir dir{"mz_nifti_io_"};
  for (int version : {1, 2}) {
    for (const char* name : {"maps.nii", "maps.nii.gz"}) {
      // The run is int16, so the float32 type checked below cannot simply have been carried over
      // from it.
      Fixture f = runFixture(NIFTI_TYPE_INT16, bytesOf(testRun<std::int16_t>()));
      f.version = version;
      writeFixture(dir.file("run.nii"), f);
      VtcDocument run;
      std::string reason;
      ASSERT_TRUE(mzhost::readRunNifti(dir.file("run.nii"), run, reason)) << reason;
      const std::string out = dir.file(name);
      const bool gz = std::string(name).find(".gz") != std::string::npos;
      const NrVmpSet maps = twoMaps();
      ASSERT_TRUE(mzhost::writeMapsNifti(out, gz, *mzhost::imageSpaceOf(run.origin), maps, reason))
          << reason;

      // Starts at 0, which matches neither version, and is filled by the library with the version
      // it finds in the file.
      int written = 0;
      void* header = nifti_read_header(out.c_str(), &written, 1);
      std::free(header);
      EXPECT_EQ(written, version) << name;
      // Reads the run's header without its data. Both files go through the same library, so their
      // geometry can be compared exactly, with no allowance for rounding.
      Image in(nifti_image_read(dir.file("run.nii").c_str(), 0));
      Image im(nifti_image_read(out.c_str(), 1));
      ASSERT_TRUE(in && im) << name;
      EXPECT_EQ(im->datatype, NIFTI_TYPE_FLOAT32);
      EXPECT_EQ(im->dim[0], 4);
      EXPECT_EQ(im->nx, kNx);
      EXPECT_EQ(im->ny, kNy);
      EXPECT_EQ(im->nz, kNz);
      EXPECT_EQ(im->nt, 2);
      // The three voxel sizes have to match. The fourth pixdim is left out of the comparison,
      // since the fourth dimension counts maps here and not time points.
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(im->pixdim[i], in->pixdim[i]) << i;
      EXPECT_EQ(im->sform_code, in->sform_code);
      EXPECT_EQ(im->qform_code, in->qform_code);
      // The fixture's sform and qform differ, so writing one transform into both places would fail
      // here.
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          EXPECT_EQ(im->sto_xyz.m[r][c], in->sto_xyz.m[r][c]) << r << c;
          EXPECT_EQ(im->qto_xyz.m[r][c], in->qto_xyz.m[r][c]) << r << c;
        }
      const float* data = static_cast<const float*>(im->data);
      const int voxels = kNx * kNy * kNz;
      for (int c = 0; c < 2; ++c)
        for (int g = 0; g < voxels; ++g)
          ASSERT_EQ(data[c * voxels + g], maps.maps[c].voxels[g]) << name << " map " << c;
    }
  }
}

TEST(NiftiMaps, AFolderThatDoesNotExistIsReported) {
  test_files::TempDir dir{"mz_nifti_io_"};
  // A readable run is needed first, as the writer takes its ImageSpace from it.
  writeFixture(dir.file("run.nii"), runFixture(NIFTI_TYPE_FLOAT32, bytesOf(testRun<float>())));
  VtcDocument run;
  std::string reason;
  ASSERT_TRUE(mzhost::readRunNifti(dir.file("run.nii"), run, reason)) << reason;
  // None of the folders in between exists, and the writer is expected to fail rather than create
  // them.
  const std::string out = dir.file("no/such/folder/maps.nii.gz");
  EXPECT_FALSE(
      mzhost::writeMapsNifti(out, true, *mzhost::imageSpaceOf(run.origin), twoMaps(), reason));
  EXPECT_EQ(reason.rfind("cannot write '" + out + "': ", 0), 0u) << reason;
}

}  // namespace

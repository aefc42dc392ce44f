// The gzip reader of compressed runs: its bytes against what zlib compressed (the independent
// source), members after members, trailing bytes, damage; and runs read through it against
// the same runs read uncompressed through the NIfTI library, sample for sample. The gzip
// writer: what it writes, read back by zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gzip_input.h"
#include "host_state.h"
#include "nifti_io.h"
#include "support/nifti_fixtures.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Data that compresses a little, as scanner samples do: small random numbers.
Bytes sampleBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes data(n);
  for (unsigned char& b : data) b = static_cast<unsigned char>(random() % 23);
  return data;
}

// One gzip member of `data`, made by zlib.
Bytes gzipMember(const Bytes& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes concatenated(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Everything the reader gives for `path`, read in chunks of odd sizes; `failed` tells whether
// it ended with damage.
Bytes readAll(const std::string& path, bool& failed) {
  mzhost::GzipInput input;
  EXPECT_TRUE(input.open(path)) << input.problem();
  Bytes out;
  const std::size_t chunks[] = {1, 7, 4096, 65539, 1 << 20};
  for (int i = 0;; i++) {
    const std::size_t want = chunks[i % 5];
    const std::size_t at = out.size();
    out.resize(at + want);
    const std::size_t got = input.read(out.data() + at, want);
    out.resize(at + got);
    if (got < want) break;
  }
  failed = input.failed();
  return out;
}

// Everything zlib's gzip reader gives for `path`; `ok` false when it reports an error.
Bytes zlibRead(const std::string& path, bool& ok) {
  Bytes out;
  gzFile file = gzopen(path.c_str(), "rb");
  ok = file != nullptr;
  if (!ok) return out;
  unsigned char chunk[65536];
  int got;
  while ((got = gzread(file, chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + got);
  ok = got == 0 && gzclose(file) == Z_OK;
  return out;
}

TEST(GzipOutput, WritesTheBytesZlibReadsBack) {
  test_files::TempDir dir{"mz_gzip_"};
  const Bytes small = sampleBytes(1000, 6), large = sampleBytes(5 << 20, 7);
  const Bytes zeros(3 << 20, 0), empty;
  const std::vector<std::vector<const Bytes*>> cases = {
      {},                               // no piece: a member of nothing
      {&empty},                         // one empty piece
      {&small},                         // less than one output buffer
      {&large},                         // many output buffers
      {&small, &empty, &zeros, &large}  // pieces of every kind in a row, one empty
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::vector<mzhost::ByteRange> pieces;
    Bytes expected;
    for (const Bytes* piece : cases[k]) {
      pieces.push_back({piece->data(), piece->size()});
      expected.insert(expected.end(), piece->begin(), piece->end());
    }
    const std::string path = dir.file("out" + std::to_string(k) + ".gz");
    std::string problem;
    ASSERT_TRUE(mzhost::writeGzipFile(path, pieces, problem)) << problem;
    bool ok = false;
    EXPECT_EQ(zlibRead(path, ok), expected) << "case " << k;
    EXPECT_TRUE(ok) << "case " << k;
    EXPECT_TRUE(mzhost::isGzipFile(path)) << "case " << k;
  }
  // The same bytes give the same file: its header holds no time.
  const std::vector<mzhost::ByteRange> pieces = {{small.data(), small.size()}};
  std::string problem;
  ASSERT_TRUE(mzhost::writeGzipFile(dir.file("again1.gz"), pieces, problem));
  ASSERT_TRUE(mzhost::writeGzipFile(dir.file("again2.gz"), pieces, problem));
  std::ifstream a(dir.file("again1.gz"), std::ios::binary),
      b(dir.file("again2.gz"), std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(a), {}),
            Bytes(std::istreambuf_iterator<char>(b), {}));
}

TEST(GzipOutput, AFileThatCannotBeWrittenIsReported) {
  test_files::TempDir dir{"mz_gzip_"};
  std::string problem;
  EXPECT_FALSE(mzhost::writeGzipFile(dir.file("missing/out.gz"), {}, problem));
  EXPECT_FALSE(problem.empty());
  // A device that takes no byte: the failed write is reported, not a file of nothing.
  const Bytes data = sampleBytes(1 << 20, 8);
  problem.clear();
  EXPECT_FALSE(mzhost::writeGzipFile("/dev/full", {{data.data(), data.size()}}, problem));
  EXPECT_EQ(problem, "writing failed (disk full?)");
}

TEST(GzipInput, GivesTheBytesZlibCompressed) {
  test_files::TempDir dir{"mz_gzip_"};
  const Bytes data = sampleBytes(3 << 20, 1);
  writeBytes(dir.file("one.gz"), gzipMember(data));
  bool failed = true;
  EXPECT_EQ(readAll(dir.file("one.gz"), failed), data);
  EXPECT_FALSE(failed);
}

TEST(GzipInput, ReadsMembersOneAfterAnother) {
  test_files::TempDir dir{"mz_gzip_"};
  const Bytes first = sampleBytes(700000, 2), second = sampleBytes(1 << 20, 3);
  writeBytes(dir.file("two.gz"), concatenated(gzipMember(first), gzipMember(second)));
  bool failed = true;
  EXPECT_EQ(readAll(dir.file("two.gz"), failed), concatenated(first, second));
  EXPECT_FALSE(failed);
}

TEST(GzipInput, BytesAfterTheLastMemberEndTheData) {
  test_files::TempDir dir{"mz_gzip_"};
  const Bytes data = sampleBytes(100000, 4);
  writeBytes(dir.file("tail.gz"), concatenated(gzipMember(data), Bytes(1000, 0)));
  bool failed = true;
  EXPECT_EQ(readAll(dir.file("tail.gz"), failed), data);
  EXPECT_FALSE(failed);
}

TEST(GzipInput, ATruncatedOrDamagedStreamFails) {
  test_files::TempDir dir{"mz_gzip_"};
  const Bytes data = sampleBytes(1 << 20, 5);
  const Bytes member = gzipMember(data);
  writeBytes(dir.file("short.gz"), Bytes(member.begin(), member.end() - 5000));
  bool failed = false;
  EXPECT_LT(readAll(dir.file("short.gz"), failed).size(), data.size());
  EXPECT_TRUE(failed);

  Bytes badChecksum = member;
  badChecksum[badChecksum.size() - 6] ^= 0x40;  // a byte of the trailer's CRC-32
  writeBytes(dir.file("crc.gz"), badChecksum);
  failed = false;
  readAll(dir.file("crc.gz"), failed);
  EXPECT_TRUE(failed);

  mzhost::GzipInput plain;
  writeBytes(dir.file("plain.bin"), data);
  EXPECT_FALSE(plain.open(dir.file("plain.bin")));
  EXPECT_FALSE(plain.open(dir.file("missing.gz")));
}

// A run of several batches of volumes, written compressed and uncompressed; both read alike.
template <class T>
void expectSameRunBothWays(int datatype, const std::vector<T>& samples, double slope) {
  test_files::TempDir dir{"mz_gzip_run_"};
  const int nx = 9, ny = 7, nz = 5, volumes = 70;
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(nx * ny * nz * volumes));
  const double voxel[3] = {2, 2, 2};
  auto scale = [slope](nifti_image& im) {
    im.scl_slope = static_cast<float>(slope);
    im.scl_inter = slope != 0 ? 1.5f : 0.0f;
  };
  for (const char* name : {"run.nii", "run.nii.gz"})
    nifti_fixtures::writeImage(dir.file(name), nx, ny, nz, volumes, datatype, samples.data(), voxel,
                               2.0, scale);
  mzhost::VtcDocument plain, compressed;
  std::string reason;
  ASSERT_TRUE(mzhost::readRunNifti(dir.file("run.nii"), plain, reason)) << reason;
  ASSERT_TRUE(mzhost::readRunNifti(dir.file("run.nii.gz"), compressed, reason)) << reason;
  EXPECT_EQ(plain.header, compressed.header);
  EXPECT_EQ(plain.intSamples, compressed.intSamples);
  ASSERT_EQ(plain.floatSamples.size(), compressed.floatSamples.size());
  // Bit for bit; an integer run has no float samples (and memcmp takes no null pointers).
  if (!plain.floatSamples.empty()) {
    EXPECT_EQ(0, std::memcmp(plain.floatSamples.data(), compressed.floatSamples.data(),
                             plain.floatSamples.size() * sizeof(float)));
  }
}

template <class T>
std::vector<T> runSamples(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<T> out(9 * 7 * 5 * 70);
  for (T& v : out) v = static_cast<T>(static_cast<int>(random() % 2000) - 300);
  return out;
}

TEST(GzipInput, CompressedRunsReadAsTheirUncompressedCopies) {
  expectSameRunBothWays(NIFTI_TYPE_INT16, runSamples<std::int16_t>(6), 0);
  expectSameRunBothWays(NIFTI_TYPE_INT16, runSamples<std::int16_t>(7), 0.25);
  expectSameRunBothWays(NIFTI_TYPE_UINT8, runSamples<std::uint8_t>(8), 0);
  std::vector<float> floats = runSamples<float>(9);
  for (std::size_t i = 0; i < floats.size(); i += 97) floats[i] = 1.0f / 3.0f + i;
  floats[5] = std::numeric_limits<float>::quiet_NaN();
  floats[700] = std::numeric_limits<float>::infinity();
  floats[9000] = -std::numeric_limits<float>::infinity();
  expectSameRunBothWays(NIFTI_TYPE_FLOAT32, floats, 0);
  std::vector<double> doubles = runSamples<double>(10);
  doubles[11] = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < doubles.size(); i += 13) doubles[i] = 1.0 / 7.0 * i;
  expectSameRunBothWays(NIFTI_TYPE_FLOAT64, doubles, 0);
}

}  // namespace

// NIfTI-1 files built byte by byte, for tests that need headers the NIfTI library would refuse
// to write: absurd or overflowing dimensions, zero time points, the other byte order, data cut
// short. Fields sit where the format puts them (sizeof_hdr at 0, dim at 40, datatype and
// bitpix at 70, pixdim at 76, vox_offset at 108, scl_slope and scl_inter at 112, xyzt_units at
// 123, qform_code and sform_code at 252, srow_x/y/z at 280, magic at 344); the four bytes of
// the empty extension flag follow, then the data.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace nifti_bytes {

class Nifti1 {
 public:
  explicit Nifti1(bool bigEndian = false) : big_(bigEndian), bytes_(352, 0) {
    put32(0, 348);
    putFloat(108, 352.0f);
    for (int i = 0; i < 8; ++i) pixdim(i, 1.0f);
    std::memcpy(&bytes_[344], "n+1", 4);
  }
  // nx, ny, nz[, nt, ...]: dim[0] is their count.
  Nifti1& dims(const std::vector<std::int16_t>& d) {
    put16(40, static_cast<std::int16_t>(d.size()));
    for (std::size_t i = 0; i < 7; ++i)
      put16(42 + 2 * i, i < d.size() ? d[i] : static_cast<std::int16_t>(1));
    return *this;
  }
  Nifti1& datatype(std::int16_t type, std::int16_t bitpix) {
    put16(70, type);
    put16(72, bitpix);
    return *this;
  }
  Nifti1& pixdim(int i, float value) {
    putFloat(76 + 4 * static_cast<std::size_t>(i), value);
    return *this;
  }
  Nifti1& units(unsigned char xyzt) {
    bytes_[123] = xyzt;
    return *this;
  }
  // An sform (code 1) with the given rows.
  Nifti1& sform(const float rows[3][4]) {
    put16(254, 1);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) putFloat(280 + 16 * r + 4 * c, rows[r][c]);
    return *this;
  }
  // Where the data starts (352 unless set).
  Nifti1& voxOffset(float value) {
    putFloat(108, value);
    return *this;
  }
  Nifti1& appendFloat(float value) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 4);
    putFloat(at, value);
    return *this;
  }
  Nifti1& appendBytes(const std::vector<unsigned char>& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  const std::vector<unsigned char>& bytes() const { return bytes_; }
  void write(const std::string& path) const {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()),
               static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  void put(std::size_t at, const void* value, std::size_t size) {
    const unsigned char* v = static_cast<const unsigned char*>(value);
    for (std::size_t i = 0; i < size; ++i) bytes_[at + i] = v[big_ ? size - 1 - i : i];
  }
  void put16(std::size_t at, std::int16_t v) { put(at, &v, 2); }
  void put32(std::size_t at, std::int32_t v) { put(at, &v, 4); }
  void putFloat(std::size_t at, float v) { put(at, &v, 4); }

  bool big_;
  std::vector<unsigned char> bytes_;
};

// NIfTI codes used by the tests.
constexpr std::int16_t kUint8 = 2, kFloat32 = 16, kComplex64 = 32;
constexpr unsigned char kMillimetres = 2, kSeconds = 8, kMilliseconds = 16, kHertz = 32;

}  // namespace nifti_bytes

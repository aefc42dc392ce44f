// Layouts of the records the plug-in and the host exchange. A record is a byte buffer with
// fields at fixed little-endian offsets; every access goes through memcpy, so buffers need no
// alignment. The plug-in and the stand-in host both use this header and cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace record {

inline std::int32_t getInt32(const unsigned char* r, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, r + offset, sizeof v);
  return v;
}
inline void setInt32(unsigned char* r, std::size_t offset, std::int32_t v) {
  std::memcpy(r + offset, &v, sizeof v);
}
inline float getFloat(const unsigned char* r, std::size_t offset) {
  float v;
  std::memcpy(&v, r + offset, sizeof v);
  return v;
}
inline void setFloat(unsigned char* r, std::size_t offset, float v) {
  std::memcpy(r + offset, &v, sizeof v);
}
template <class T>
T* getPointer(const unsigned char* r, std::size_t offset) {
  T* p;
  std::memcpy(&p, r + offset, sizeof p);
  return p;
}
template <class T>
void setPointer(unsigned char* r, std::size_t offset, T* p) {
  std::memcpy(r + offset, &p, sizeof p);
}

}  // namespace record

// VTC header, filled by mzGetHeaderOfVTCOfCurrentVMR. Bytes not named here belong to the host
// and travel back unchanged through mzSetVTCParametersOfCurrentVMR.
namespace vtc_header {
constexpr std::size_t kSize = 848;
constexpr std::size_t Status = 0;       // int32, -1 when the host has no VTC
constexpr std::size_t NrOfVolumes = 4;  // int32, T
constexpr std::size_t XStart = 20;      // int32, bounding box ...
constexpr std::size_t XEnd = 24;
constexpr std::size_t YStart = 28;
constexpr std::size_t YEnd = 32;
constexpr std::size_t ZStart = 36;
constexpr std::size_t ZEnd = 40;
constexpr std::size_t Resolution = 44;  // int32, edge of one voxel in bounding-box units
constexpr std::size_t DataType = 48;    // int32, 2: float samples, otherwise int16
constexpr std::size_t ProtocolFile = 324;
constexpr std::size_t ProtocolFileSize = 261;  // char[261], NUL-terminated
constexpr std::int32_t kFloatData = 2;
}  // namespace vtc_header

// Protocol record, filled by mzGetProtocol.
namespace protocol_record {
constexpr std::size_t kSize = 608;
constexpr std::size_t NrOfConditions = 0;  // int32
}  // namespace protocol_record

// Condition record, filled by mzGetProtocolCondition.
namespace condition_record {
constexpr std::size_t kSize = 288;
constexpr std::size_t Name = 0;  // char[256], NUL-terminated
constexpr std::size_t NameSize = 256;
constexpr std::size_t NrOfIntervals = 256;   // int32
constexpr std::size_t IntervalStarts = 264;  // int32* owned by the host, start volumes from 1
}  // namespace condition_record

// Maps record: describes the NR-VMPs of the current VMR.
namespace maps_record {
constexpr std::size_t kSize = 388;
constexpr std::size_t DisplayRange1 = 316;  // 32 bits each, set to 0 by the plug-in
constexpr std::size_t DisplayRange2 = 320;
constexpr std::size_t DisplayRange3 = 324;
constexpr std::size_t DisplayRange4 = 328;
constexpr std::size_t VTCFileName = 336;   // char* to a host buffer of at least 256 bytes
constexpr std::size_t ProtocolName = 344;  // char* to a host buffer of at least 261 bytes
constexpr std::size_t XStart = 360;        // int32, bounding box as in the VTC header ...
constexpr std::size_t XEnd = 364;
constexpr std::size_t YStart = 368;
constexpr std::size_t YEnd = 372;
constexpr std::size_t ZStart = 376;
constexpr std::size_t ZEnd = 380;
constexpr std::size_t Resolution = 384;
constexpr std::size_t kVTCFileNameBufferSize = 256;
constexpr std::size_t kProtocolNameBufferSize = 261;
}  // namespace maps_record

// Map record: describes one NR-VMP.
namespace map_record {
constexpr std::size_t kSize = 96;
constexpr std::size_t Name = 0;         // char* to a host buffer of at least kNameBufferSize
constexpr std::size_t Type = 8;         // int32, the plug-in sets 12
constexpr std::size_t TimeCourse = 88;  // float* to a host buffer of L floats, or null
constexpr std::size_t kNameBufferSize = 101;
constexpr std::int32_t kClusterMapType = 12;
}  // namespace map_record

#include "nifti_io.h"

#include <nifti2_io.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "atomic_write.h"
#include "finite_values.h"
#include "gzip_input.h"
#include "input_file.h"
#include "surface_io.h"
#include "text.h"
#include "thread_pool.h"

namespace mzhost {

struct ImageSpaceHeader {
  nifti_image* image = nullptr;  // header fields only: data is never loaded into it
  ~ImageSpaceHeader() {
    if (image != nullptr) nifti_image_free(image);
  }
};

namespace {

using SpacePointer = std::shared_ptr<const ImageSpace>;

// The library reports problems on standard error unless told otherwise; the host has its own
// one-line messages.
void silenceLibrary() { nifti_set_debug_level(0); }

// A library image, freed with the library's own release.
struct ImageOwner {
  nifti_image* image = nullptr;
  ImageOwner() = default;
  explicit ImageOwner(nifti_image* i) : image(i) {}
  ~ImageOwner() {
    if (image != nullptr) nifti_image_free(image);
  }
  ImageOwner(const ImageOwner&) = delete;
  ImageOwner& operator=(const ImageOwner&) = delete;
};

// A file opened through the library's compression layer, closed when it goes.
struct OpenFile {
  znzFile file = nullptr;
  OpenFile() = default;
  ~OpenFile() {
    if (!znz_isnull(file)) znzclose(file);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// The fields of a header the host checks itself, as stored in the file but in this machine's
// byte order, before the library interprets them: the library accepts some headers (a zero
// dimension, say) that the host must refuse with a precise reason.
struct RawHeader {
  int version = 0;
  std::int64_t dim[8] = {};
  int datatype = 0;
  double pixdim4 = 0;  // as stored: the library turns 0 into 1 when it reads the image
  int timeUnits = 0;
  double voxOffset = 0;     // where the data starts in its file
  bool singleFile = false;  // .nii (magic n+1, n+2) rather than a .hdr/.img pair
};

// An image's header, read once from its file: the raw fields, the library's image made from
// the same bytes (header fields, file names, byte order; never data), and the open header
// file, positioned just after the header.
struct ImageHeader {
  RawHeader raw;
  unsigned char stored[540] = {};  // the header's bytes as read
  ImageOwner image;
  OpenFile file;
};

constexpr std::size_t kNifti1HeaderSize = 348, kNifti2HeaderSize = 540;
// A single file's data cannot start before its header and the four bytes after it (the
// extension flags) end.
constexpr double kNifti1DataStart = 352, kNifti2DataStart = 544;
// Offsets from here on lie past the end of any file; refused before they are converted.
constexpr double kLargestOffset = 4611686018427387904.0;  // 2^62

// A NIfTI-1 header keeps its TR as a float32, so 0.7 s is stored as 0.699999988: the value
// is taken as the shortest decimal that rounds to that float (0.7), so that a TR from the
// header is the same double as the same TR from a sidecar or --tr, and so are the onsets and
// the cosine count it decides. A NIfTI-2 header's double is taken as it is.
double storedValue(double value) { return value; }
double storedValue(float value) {
  if (!std::isfinite(value)) return value;
  char text[32];
  for (int digits = 1; digits <= 9; ++digits) {  // 9 significant digits round-trip any float
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  return std::strtod(text, nullptr);
}

template <class Header>
void takeRawFields(const Header& h, RawHeader& raw) {
  for (int i = 0; i < 8; ++i) raw.dim[i] = h.dim[i];
  raw.datatype = h.datatype;
  raw.pixdim4 = storedValue(h.pixdim[4]);
  raw.timeUnits = XYZT_TO_TIME(h.xyzt_units);
  raw.voxOffset = static_cast<double>(h.vox_offset);
  raw.singleFile = h.magic[1] == '+';
}

// The header's size its first four bytes announce, in either byte order; 0 for neither.
std::size_t announcedHeaderSize(const unsigned char* bytes) {
  std::uint32_t size = 0;
  std::memcpy(&size, bytes, 4);
  for (std::uint32_t s : {size, __builtin_bswap32(size)})
    if (s == kNifti1HeaderSize || s == kNifti2HeaderSize) return s;
  return 0;
}

std::string numberText(double value) { return significant(value, 17); }

// Where the data of a header starts must be a whole number of bytes: past the header in a
// single file, anywhere in the data file of a pair.
bool checkDataOffset(const std::string& path, const RawHeader& raw, std::string& reason) {
  const double offset = raw.voxOffset;
  const double start = raw.version == 2 ? kNifti2DataStart : kNifti1DataStart;
  std::string problem;
  if (!std::isfinite(offset) || offset != std::floor(offset))
    problem = "is not a whole number of bytes";
  else if (raw.singleFile && offset < start)
    problem = "lies inside the header, whose data starts at byte " + numberText(start) +
              " at the earliest";
  else if (offset < 0)
    problem = "is negative";
  else if (offset >= kLargestOffset)
    problem = "lies past the end of any file";
  if (problem.empty()) return true;
  reason = cannotRead(path, "its data offset (vox_offset " + numberText(offset) + ") " + problem);
  return false;
}

// Reads the header bytes of an open file: the four that announce the header's size, then the
// rest of a NIfTI-1 or NIfTI-2 header. Returns the version, or 0 with the reason.
int readHeaderBytes(const std::string& path, znzFile file, unsigned char* bytes,
                    std::string& reason) {
  std::size_t count = znzread(bytes, 1, kNifti1HeaderSize, file);
  const std::size_t announced = count >= 4 ? announcedHeaderSize(bytes) : 0;
  if (announced == kNifti2HeaderSize && count == kNifti1HeaderSize)
    count += znzread(bytes + count, 1, kNifti2HeaderSize - kNifti1HeaderSize, file);
  if (announced != 0 && count < announced) {
    reason = cannotRead(path, "the header is truncated (" + std::to_string(count) + " of " +
                                  std::to_string(announced) + " bytes)");
    return 0;
  }
  const int version =
      announced != 0 ? nifti_header_version(reinterpret_cast<const char*>(bytes), announced) : 0;
  if (version != 1 && version != 2) {
    reason = cannotRead(path, "not a NIfTI-1 or NIfTI-2 file");
    return 0;
  }
  return version;
}

// Reads and checks the header of `path`, and makes the library's image from it. False with the
// reason when the file cannot be opened, holds no NIfTI-1 or NIfTI-2 header, or declares its
// data where it cannot be.
bool readImageHeader(const std::string& path, ImageHeader& header, std::string& reason) {
  if (!checkInputFile(path, reason)) return false;
  errno = 0;
  header.file.file = znzopen(path.c_str(), "rb", nifti_is_gzfile(path.c_str()));
  if (znz_isnull(header.file.file)) {
    reason = cannotRead(path, errno != 0 ? std::strerror(errno) : "cannot open the file");
    return false;
  }
  const int version = readHeaderBytes(path, header.file.file, header.stored, reason);
  if (version == 0) return false;
  RawHeader& raw = header.raw;
  raw.version = version;
  // The checks see the fields in this machine's byte order; the library converts the header
  // as stored (makeImage), swapping it itself.
  if (version == 1) {
    nifti_1_header h;
    std::memcpy(&h, header.stored, sizeof h);
    if (h.sizeof_hdr != kNifti1HeaderSize) nifti_swap_as_nifti1(&h);
    takeRawFields(h, raw);
  } else {
    nifti_2_header h;
    std::memcpy(&h, header.stored, sizeof h);
    if (h.sizeof_hdr != kNifti2HeaderSize) nifti_swap_as_nifti2(&h);
    takeRawFields(h, raw);
  }
  return checkDataOffset(path, raw, reason);
}

// The library's image of a header whose dimensions and type passed the host's checks: made
// only then, since the library trusts the dimensions it converts.
bool makeImage(const std::string& path, ImageHeader& header, std::string& reason) {
  if (header.raw.version == 1) {
    nifti_1_header h;
    std::memcpy(&h, header.stored, sizeof h);
    header.image.image = nifti_convert_n1hdr2nim(h, path.c_str());
  } else {
    nifti_2_header h;
    std::memcpy(&h, header.stored, sizeof h);
    header.image.image = nifti_convert_n2hdr2nim(h, path.c_str());
  }
  if (header.image.image == nullptr) {
    reason = cannotRead(path, "not a NIfTI-1 or NIfTI-2 file");
    return false;
  }
  if (header.image.image->iname == nullptr) {  // a pair whose data file is not found
    reason = cannotRead(path, "its data file (.img) is missing");
    return false;
  }
  return true;
}

bool isSupportedRealType(int datatype) {
  switch (datatype) {
    case NIFTI_TYPE_UINT8:
    case NIFTI_TYPE_INT8:
    case NIFTI_TYPE_INT16:
    case NIFTI_TYPE_UINT16:
    case NIFTI_TYPE_INT32:
    case NIFTI_TYPE_UINT32:
    case NIFTI_TYPE_INT64:
    case NIFTI_TYPE_UINT64:
    case NIFTI_TYPE_FLOAT32:
    case NIFTI_TYPE_FLOAT64:
      return true;
    default:
      return false;
  }
}

// Value i of data of the given type as double, before scaling.
double rawValue(int datatype, const void* d, std::size_t i) {
  switch (datatype) {
    case NIFTI_TYPE_UINT8:
      return static_cast<const std::uint8_t*>(d)[i];
    case NIFTI_TYPE_INT8:
      return static_cast<const std::int8_t*>(d)[i];
    case NIFTI_TYPE_INT16:
      return static_cast<const std::int16_t*>(d)[i];
    case NIFTI_TYPE_UINT16:
      return static_cast<const std::uint16_t*>(d)[i];
    case NIFTI_TYPE_INT32:
      return static_cast<const std::int32_t*>(d)[i];
    case NIFTI_TYPE_UINT32:
      return static_cast<const std::uint32_t*>(d)[i];
    case NIFTI_TYPE_INT64:
      return static_cast<double>(static_cast<const std::int64_t*>(d)[i]);
    case NIFTI_TYPE_UINT64:
      return static_cast<double>(static_cast<const std::uint64_t*>(d)[i]);
    case NIFTI_TYPE_FLOAT32:
      return static_cast<const float*>(d)[i];
    case NIFTI_TYPE_FLOAT64:
      return static_cast<const double*>(d)[i];
    default:
      return 0;
  }
}

// Volumes v0 .. v0 + count - 1 of a run, `count` volumes of g values each in `in`, into the
// voxel-major `out` (t values per voxel), for voxels k0 .. k1 - 1. Each voxel's values of the
// batch are one short contiguous run in `out`, written in one go.
template <class T>
void transposeBatch(const T* in, T* out, std::size_t g, std::size_t t, std::size_t v0,
                    std::size_t count, std::size_t k0, std::size_t k1) {
  for (std::size_t k = k0; k < k1; ++k) {
    T* row = out + k * t + v0;
    const T* column = in + k;
    for (std::size_t v = 0; v < count; ++v) row[v] = column[v * g];
  }
}

// A header's scaling applies when its slope is a non-zero number (slope 0 means unscaled).
bool hasScaling(const nifti_image* image) {
  return std::isfinite(image->scl_slope) && image->scl_slope != 0 &&
         !(image->scl_slope == 1 && (image->scl_inter == 0 || !std::isfinite(image->scl_inter)));
}

double scaled(const nifti_image* image, double value) {
  if (!std::isfinite(image->scl_slope) || image->scl_slope == 0) return value;
  const double inter = std::isfinite(image->scl_inter) ? image->scl_inter : 0.0;
  return value * image->scl_slope + inter;
}

std::string dimensionText(const std::int64_t* dim, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) text += "x";
    text += std::to_string(dim[i]);
  }
  return text;
}

// Checks the spatial dimensions of a raw header: each at least 1, and their product within
// what the plug-in counts in 32 bits. Returns the number of grid voxels, or -1 with `problem`.
long long gridVoxels(const RawHeader& raw, std::string& problem) {
  for (int i = 1; i <= 3; ++i) {
    if (raw.dim[i] < 1) {
      problem = "dimension " + std::to_string(i) + " is " + std::to_string(raw.dim[i]) +
                ", every spatial dimension must be at least 1";
      return -1;
    }
  }
  long long count = 1;
  for (int i = 1; i <= 3; ++i) {
    if (raw.dim[i] > INT_MAX || __builtin_mul_overflow(count, raw.dim[i], &count) ||
        count > INT_MAX) {
      problem = "grid " + dimensionText(raw.dim, 3) + " has more voxels than the plug-in counts (" +
                std::to_string(INT_MAX) + ")";
      return -1;
    }
  }
  return count;
}

// Dimension 5 and beyond must be 1 (or unused) for a run or a mask.
bool extraDimensionsUnused(const RawHeader& raw, int from) {
  const std::int64_t ndim = std::min<std::int64_t>(raw.dim[0], 7);
  for (std::int64_t i = from; i <= ndim; ++i)
    if (raw.dim[i] > 1) return false;
  return true;
}

// The TR of a header in seconds, by its time unit.
void takeRepetitionTime(const RawHeader& raw, ImageSpace& space) {
  const double tr = raw.dim[0] >= 4 ? raw.pixdim4 : 0.0;
  if (!std::isfinite(tr) || tr <= 0) return;
  switch (raw.timeUnits) {
    case NIFTI_UNITS_SEC:
      space.trSeconds = tr;
      space.trTooLong = tr > kLongestTrSeconds;
      break;
    case NIFTI_UNITS_MSEC:
      space.trSeconds = tr / 1000.0;
      break;
    case NIFTI_UNITS_USEC:
      space.trSeconds = tr / 1000000.0;
      break;
    case NIFTI_UNITS_UNKNOWN:
      space.trSeconds = tr;
      space.trUnitAssumed = true;
      break;
    default:  // Hz, ppm, rad/s: the fourth axis is not time
      break;
  }
}

// The space of an image: its header fields without the data.
std::shared_ptr<ImageSpace> spaceOf(const nifti_image* image, const RawHeader& raw) {
  auto space = std::make_shared<ImageSpace>();
  space->nx = static_cast<int>(raw.dim[1]);
  space->ny = static_cast<int>(raw.dim[2]);
  space->nz = static_cast<int>(raw.dim[3]);
  space->nt = raw.dim[0] >= 4 ? static_cast<int>(std::min<std::int64_t>(raw.dim[4], INT_MAX)) : 1;
  space->niftiVersion = raw.version;
  takeRepetitionTime(raw, *space);
  auto header = std::make_shared<ImageSpaceHeader>();
  header->image = nifti_copy_nim_info(image);
  if (header->image != nullptr) {
    nifti_free_extensions(header->image);
    space->header = header;
  }
  return space;
}

// Bytes per stored value of a data type; 0 for a type the library does not know.
std::uint64_t bytesPerValue(int datatype) {
  int nbyper = 0, swapsize = 0;
  nifti_datatype_sizes(datatype, &nbyper, &swapsize);
  return nbyper > 0 ? static_cast<std::uint64_t>(nbyper) : 0;
}

// "1.5 GB" and the like, for messages about sizes.
std::string sizeText(long double bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 6) {
    bytes /= 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0Lf %s" : "%.1Lf %s", bytes, units[unit]);
  return text;
}

// The memory this process may use at most: the machine's physical memory, or less when a
// resource limit says so.
std::uint64_t usableMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  std::uint64_t limit = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                        static_cast<std::uint64_t>(pageSize)
                                                  : UINT64_MAX;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit r;
    if (::getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
      limit = std::min<std::uint64_t>(limit, r.rlim_cur);
  }
  return limit;
}

// A file of n bytes compressed with deflate inflates to at most about 1032 n bytes.
constexpr std::uint64_t kLargestInflation = 1032;

// Whether the data that a header declares (`dataBytes` from its data offset) can be in its
// data file: an uncompressed file must hold it, a compressed one must be large enough to
// inflate to it. Checked before anything is allocated for the data, so that a small file with
// absurd dimensions is refused rather than allocated for.
bool dataIsThere(const std::string& path, const ImageHeader& header, std::uint64_t dataBytes,
                 std::string& reason) {
  const std::string dataFile = header.image.image->iname;
  std::string problem;
  if (!header.raw.singleFile && !checkInputFile(dataFile, problem)) {
    reason = cannotRead(path, "its data file " + problem.substr(std::strlen("cannot read ")));
    return false;
  }
  struct stat info;
  if (::stat(dataFile.c_str(), &info) != 0) {
    reason = cannotRead(path, "its data file '" + dataFile + "': " + std::strerror(errno));
    return false;
  }
  const std::uint64_t fileBytes = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  const std::uint64_t offset = static_cast<std::uint64_t>(header.raw.voxOffset);
  if (nifti_is_gzfile(dataFile.c_str())) {
    if ((static_cast<long double>(dataBytes) + offset) / kLargestInflation > fileBytes) {
      reason = cannotRead(path, "the data is truncated: the header declares " +
                                    sizeText(dataBytes) + ", more than a compressed file of " +
                                    sizeText(fileBytes) + " can hold");
      return false;
    }
    return true;
  }
  if (offset > fileBytes || fileBytes - offset < dataBytes) {
    reason =
        cannotRead(path, "the data is truncated: the header declares " + std::to_string(dataBytes) +
                             " bytes of data from byte " + std::to_string(offset) +
                             ", the file has " + std::to_string(fileBytes) + " bytes");
    return false;
  }
  return true;
}

const char* const kDamaged = "the data is truncated, damaged or larger than the memory available";

// Positions `header.file` at the first data byte: in the header's own file for a .nii, in the
// data file of a pair.
bool openData(const std::string& path, ImageHeader& header, std::string& reason) {
  if (!header.raw.singleFile) {
    znzclose(header.file.file);
    const char* dataFile = header.image.image->iname;
    header.file.file = znzopen(dataFile, "rb", nifti_is_gzfile(dataFile));
  }
  if (znz_isnull(header.file.file) ||
      znzseek(header.file.file, static_cast<znz_off_t>(header.raw.voxOffset), SEEK_SET) < 0) {
    reason = cannotRead(path, kDamaged);
    return false;
  }
  return true;
}

// The next `bytes` bytes of data into `out`, in this machine's byte order.
// With `compressed`, the bytes come from that reader instead of the library's.
bool readData(const std::string& path, ImageHeader& header, void* out, std::size_t bytes,
              std::string& reason, GzipInput* compressed = nullptr) {
  const std::size_t got =
      compressed ? compressed->read(out, bytes) : znzread(out, 1, bytes, header.file.file);
  if (got != bytes) {
    reason = cannotRead(path, kDamaged);
    return false;
  }
  const nifti_image* im = header.image.image;
  if (im->swapsize > 1 && im->byteorder != nifti_short_order())
    nifti_swap_Nbytes(static_cast<std::int64_t>(bytes / im->swapsize), im->swapsize, out);
  return true;
}

// The size of a run whose header passed the checks.
struct RunShape {
  std::size_t voxels = 0, volumes = 0, samples = 0;
  std::uint64_t dataBytes = 0;
};

// A run has four dimensions (any further ones 1) and at least two volumes: fuzzy c-means of
// one time point has nothing to compare.
bool checkRunDimensions(const std::string& path, const RawHeader& raw, std::string& reason) {
  std::string problem;
  if (raw.dim[0] < 4)
    problem = std::to_string(std::max<std::int64_t>(raw.dim[0], 0)) +
              "-D image, a run needs 4 dimensions";
  else if (raw.dim[0] > 7)
    problem = "dim[0] is " + std::to_string(raw.dim[0]) + ", at most 7 is allowed";
  else if (!extraDimensionsUnused(raw, 5))
    problem = std::to_string(raw.dim[0]) + "-D image " +
              dimensionText(raw.dim, static_cast<int>(raw.dim[0])) + ", a run needs 4 dimensions";
  else if (raw.dim[4] < 1)
    problem = "zero time points (dimension 4 is " + std::to_string(raw.dim[4]) + ")";
  else if (raw.dim[4] == 1)
    problem = "one volume, a run needs at least 2 time points";
  else if (raw.dim[4] > INT_MAX)
    problem = std::to_string(raw.dim[4]) + " time points, more than " + std::to_string(INT_MAX);
  if (problem.empty()) return true;
  reason = cannotRead(path, problem);
  return false;
}

// The grid, the sample type, and whether the run can be held: the samples must be addressable
// and, with the plug-in's working copies, fit in the memory this process may use.
bool checkRunSize(const std::string& path, const RawHeader& raw, RunShape& shape,
                  std::string& reason) {
  std::string problem;
  const long long voxels = gridVoxels(raw, problem);
  if (voxels < 0) {
    reason = cannotRead(path, problem);
    return false;
  }
  if (!isSupportedRealType(raw.datatype)) {
    reason = cannotRead(path, std::string("data type ") + nifti_datatype_string(raw.datatype) +
                                  ", a run needs real-valued samples");
    return false;
  }
  long long samples = 0;
  if (__builtin_mul_overflow(voxels, static_cast<long long>(raw.dim[4]), &samples) ||
      static_cast<unsigned long long>(samples) > SIZE_MAX / sizeof(float)) {
    reason = cannotRead(path, "dimensions " + dimensionText(raw.dim, 4) +
                                  " hold more samples than can be addressed");
    return false;
  }
  // What a run of these dimensions needs at its peak, when every voxel is used: the host's
  // samples beside the plug-in's raw and prepared time courses, all counted as floats (it is
  // read a batch of volumes at a time, which is less). Refused here, a run too large for the
  // machine never starts.
  const long double count = static_cast<long double>(samples);
  const long double needed = count * 4 + 2 * count * 4;
  const std::uint64_t memory = usableMemory();
  if (needed > static_cast<long double>(memory)) {
    reason =
        cannotRead(path, "dimensions " + dimensionText(raw.dim, 4) + " need " + sizeText(needed) +
                             " of memory to run, this machine has " + sizeText(memory));
    return false;
  }
  shape.voxels = static_cast<std::size_t>(voxels);
  shape.volumes = static_cast<std::size_t>(raw.dim[4]);
  shape.samples = static_cast<std::size_t>(samples);
  shape.dataBytes = static_cast<std::uint64_t>(count * bytesPerValue(raw.datatype));
  return true;
}

// How a run's samples are kept: int16 without scaling stays 16-bit; float32 that scaled()
// leaves as it is (no slope at all) is copied unconverted; everything else is converted.
enum class SampleKeeping { Int16, PlainFloat, Converted };

SampleKeeping sampleKeeping(const nifti_image* im) {
  if (im->datatype == NIFTI_TYPE_INT16 && !hasScaling(im)) return SampleKeeping::Int16;
  if (im->datatype == NIFTI_TYPE_FLOAT32 && (!std::isfinite(im->scl_slope) || im->scl_slope == 0))
    return SampleKeeping::PlainFloat;
  return SampleKeeping::Converted;
}

// Volumes v0 .. v0 + count - 1, as read into `batch`, into the voxel-major samples. Samples kept
// as they are stored go voxel by voxel, each voxel's batch written in one go; converted ones
// walk the grid in blocks so that both the reads and the writes stay within a few cache lines.
// Voxels k0 .. k1 - 1 of the batch: each voxel is one thread's, so the samples are the same
// whichever thread places them.
void placeBatch(const nifti_image* im, SampleKeeping keeping, const unsigned char* batch,
                const RunShape& shape, std::size_t v0, std::size_t count, VtcDocument& vtc,
                std::size_t k0, std::size_t k1) {
  const std::size_t g = shape.voxels, t = shape.volumes;
  if (keeping == SampleKeeping::Int16) {
    transposeBatch(reinterpret_cast<const std::int16_t*>(batch), vtc.intSamples.data(), g, t, v0,
                   count, k0, k1);
    return;
  }
  if (keeping == SampleKeeping::PlainFloat) {
    transposeBatch(reinterpret_cast<const float*>(batch), vtc.floatSamples.data(), g, t, v0, count,
                   k0, k1);
    return;
  }
  constexpr std::size_t kBlock = 64;
  for (std::size_t g0 = k0; g0 < k1; g0 += kBlock) {
    const std::size_t g1 = std::min(k1, g0 + kBlock);
    for (std::size_t v = 0; v < count; ++v)
      for (std::size_t k = g0; k < g1; ++k)
        vtc.floatSamples[k * t + v0 + v] =
            static_cast<float>(scaled(im, rawValue(im->datatype, batch, v * g + k)));
  }
}

// The samples of a run, read a few volumes at a time and transposed as they come, so that the
// run is never held twice: beside the host's samples there are only two batches of volumes.
// NIfTI holds volume after volume; the plug-in reads voxel after voxel. While the team places
// one batch, a reader thread inflates (or reads) the next one into the other buffer, so the
// inflating, which runs on one thread, is mostly hidden behind the placing.
bool readRunSamples(const std::string& path, ImageHeader& header, const RunShape& shape,
                    SampleKeeping keeping, VtcDocument& vtc, std::string& reason) {
  const nifti_image* im = header.image.image;
  const std::size_t valueBytes = static_cast<std::size_t>(bytesPerValue(im->datatype));
  // A batch gives each voxel one cache line of samples (64 bytes) where a volume is small
  // enough; a batch never holds more than 16 MB unless a single volume does.
  const std::size_t volumeBytes = shape.voxels * valueBytes;
  const std::size_t perBatch = std::max<std::size_t>(
      1, std::min({shape.volumes, 64 / valueBytes, (std::size_t{16} << 20) / volumeBytes}));
  const int threads = threadsFor(static_cast<double>(shape.samples));
  // One thread in all: no reader thread, the batches are read and placed in turn.
  const bool overlapping = threads > 1 && perBatch < shape.volumes;
  SampleVector<unsigned char> batches[2];  // left unset: every byte is read into before use
  try {
    vtc.floatSamples.clear();
    vtc.intSamples.clear();
    if (keeping == SampleKeeping::Int16)
      vtc.intSamples.resize(shape.samples);
    else
      vtc.floatSamples.resize(shape.samples);
    batches[0].resize(perBatch * volumeBytes);
    if (overlapping) batches[1].resize(perBatch * volumeBytes);
  } catch (const std::bad_alloc&) {
    reason = cannotRead(
        path, std::to_string(shape.samples) + " samples do not fit in the memory available");
    return false;
  }
  // A compressed run's samples come through the faster inflater (its header through zlib).
  GzipInput compressed;
  const bool inflating = compressed.openAt(header.image.image->iname,
                                           static_cast<std::uint64_t>(header.raw.voxOffset));
  const auto batchVolumes = [&](std::size_t v0) { return std::min(perBatch, shape.volumes - v0); };
  const auto read = [&](std::size_t v0, unsigned char* into, std::string& why) {
    return readData(path, header, into, batchVolumes(v0) * volumeBytes, why,
                    inflating ? &compressed : nullptr);
  };
  // Each batch is placed by a team of threads, split by ranges of whole cache blocks of voxels;
  // the reader thread takes one of the cores.
  WorkerTeam team(overlapping ? threads - 1 : threads);
  const std::size_t blocks = (shape.voxels + 63) / 64;
  const int ranges = static_cast<int>(std::min<std::size_t>(blocks, 4 * team.size()));
  // While the first batch is read, the team touches every page of the samples, which the
  // kernel clears on a first touch: the first placement then finds them ready, instead of
  // clearing them while the second batch is read.
  bool firstRead = true;
  std::thread firstReader;
  if (overlapping) {
    try {
      firstReader = std::thread([&] { firstRead = read(0, batches[0].data(), reason); });
    } catch (const std::system_error&) {
      // No thread to be had: the batch is read after the touching.
    }
    unsigned char* samples = keeping == SampleKeeping::Int16
                                 ? reinterpret_cast<unsigned char*>(vtc.intSamples.data())
                                 : reinterpret_cast<unsigned char*>(vtc.floatSamples.data());
    const std::size_t bytes = shape.samples * (keeping == SampleKeeping::Int16 ? 2 : 4);
    constexpr std::size_t kPage = 4096;
    const std::size_t pages = (bytes + kPage - 1) / kPage;
    team.run(ranges, [&](int r) {
      const std::size_t p1 = pages * (r + 1) / ranges;
      for (std::size_t p = pages * r / ranges; p < p1; ++p) samples[p * kPage] = 0;
    });
  }
  if (firstReader.joinable())
    firstReader.join();
  else
    firstRead = read(0, batches[0].data(), reason);
  if (!firstRead) return false;
  int current = 0;
  for (std::size_t v0 = 0; v0 < shape.volumes; v0 += perBatch) {
    const std::size_t next = v0 + perBatch;
    unsigned char* nextBatch = overlapping ? batches[1 - current].data() : batches[0].data();
    bool nextRead = true;
    std::string nextReason;
    std::thread reader;
    if (overlapping && next < shape.volumes) {
      try {
        reader = std::thread([&] { nextRead = read(next, nextBatch, nextReason); });
      } catch (const std::system_error&) {
        // No thread to be had: this batch is read after the current one is placed.
      }
    }
    const unsigned char* batch = batches[current].data();
    team.run(ranges, [&](int r) {
      const std::size_t k0 = std::min(shape.voxels, blocks * r / ranges * 64);
      const std::size_t k1 = std::min(shape.voxels, blocks * (r + 1) / ranges * 64);
      placeBatch(im, keeping, batch, shape, v0, batchVolumes(v0), vtc, k0, k1);
    });
    if (next >= shape.volumes) break;
    if (reader.joinable())
      reader.join();
    else
      nextRead = read(next, nextBatch, nextReason);
    if (!nextRead) {
      reason = nextReason;
      return false;
    }
    if (overlapping) current = 1 - current;
  }
  return true;
}

// Voxels with a sample that is not a finite number (NaN, an infinity, or a value beyond float
// after scaling) get every sample 0: the plug-in leaves a voxel of mean 0 out, so the others
// are clustered as if these were not there. Returns how many voxels.
long long setAsideNonFinite(SampleVector<float>& samples, std::size_t voxels, std::size_t volumes) {
  // Voxel by voxel, each voxel one thread's: ranges of voxels across a team.
  std::atomic<long long> count{0};
  const auto setAside = [&](long first, long last) {
    long long here = 0;
    for (std::size_t g = first; g < static_cast<std::size_t>(last); ++g) {
      float* row = samples.data() + g * volumes;
      if (allFinite(row, volumes)) continue;
      std::fill(row, row + volumes, 0.0f);
      ++here;
    }
    count += here;
  };
  forRanges(static_cast<long>(voxels), static_cast<double>(voxels) * volumes, setAside);
  return count.load();
}

std::string voxelCount(long long n) { return std::to_string(n) + (n == 1 ? " voxel" : " voxels"); }

// A mask is one volume on the run's grid, of real values.
bool checkMaskShape(const std::string& path, const RawHeader& raw, const ImageSpace& run,
                    long long& voxels, std::string& reason) {
  if (raw.dim[0] < 3) {
    reason = cannotRead(path, std::to_string(std::max<std::int64_t>(raw.dim[0], 0)) +
                                  "-D image, a mask needs 3 dimensions");
    return false;
  }
  if (raw.dim[0] > 7 || !extraDimensionsUnused(raw, 4)) {
    reason = cannotRead(
        path, "a mask holds one volume, this image has " +
                  dimensionText(raw.dim, static_cast<int>(std::min<std::int64_t>(raw.dim[0], 7))));
    return false;
  }
  std::string problem;
  voxels = gridVoxels(raw, problem);
  if (voxels < 0) {
    reason = cannotRead(path, problem);
    return false;
  }
  if (raw.dim[1] != run.nx || raw.dim[2] != run.ny || raw.dim[3] != run.nz) {
    reason = cannotRead(path, "grid " + dimensionText(raw.dim, 3) + " differs from the run's " +
                                  std::to_string(run.nx) + "x" + std::to_string(run.ny) + "x" +
                                  std::to_string(run.nz));
    return false;
  }
  if (!isSupportedRealType(raw.datatype)) {
    reason = cannotRead(path, std::string("data type ") + nifti_datatype_string(raw.datatype) +
                                  ", a mask needs real values");
    return false;
  }
  return true;
}

// The voxel-to-world transform the image declares: its sform when set, else its qform when
// set; null when it has neither.
const nifti_dmat44* declaredTransform(const nifti_image* image) {
  if (image->sform_code > 0) return &image->sto_xyz;
  if (image->qform_code > 0) return &image->qto_xyz;
  return nullptr;
}

bool sameTransform(const nifti_dmat44& a, const nifti_dmat44& b) {
  double largest = 1;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      largest = std::max({largest, std::fabs(a.m[r][c]), std::fabs(b.m[r][c])});
  // Masks made by other tools round the transform to float: compare up to that.
  const double tolerance = 1e-4 * largest;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      if (!(std::fabs(a.m[r][c] - b.m[r][c]) <= tolerance)) return false;
  return true;
}

// Whether a mask lies in the run's space: where both images carry an sform (else both a qform,
// else each whichever it declares) the two voxel-to-world transforms agree.
bool sameSpace(const nifti_image* mask, const ImageSpace& run) {
  if (run.header == nullptr || run.header->image == nullptr) return true;
  const nifti_image* theirs = run.header->image;
  const nifti_dmat44* a = nullptr;
  const nifti_dmat44* b = nullptr;
  if (mask->sform_code > 0 && theirs->sform_code > 0) {
    a = &mask->sto_xyz;
    b = &theirs->sto_xyz;
  } else if (mask->qform_code > 0 && theirs->qform_code > 0) {
    a = &mask->qto_xyz;
    b = &theirs->qto_xyz;
  } else {
    a = declaredTransform(mask);
    b = declaredTransform(theirs);
  }
  return a == nullptr || b == nullptr || sameTransform(*a, *b);
}

// One byte per voxel: 1 where the value is not 0, infinities included, 0 where it is 0 or not a
// number. Returns how many values are not a number.
long long maskBytes(const nifti_image* im, const unsigned char* data, std::size_t count,
                    std::vector<unsigned char>& bytes) {
  long long notANumber = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double v = scaled(im, rawValue(im->datatype, data, i));
    if (std::isnan(v)) ++notANumber;
    bytes[i] = (v != 0 && !std::isnan(v)) ? 1 : 0;
  }
  return notANumber;
}

}  // namespace

const ImageSpace* imageSpaceOf(const std::any& origin) {
  const SpacePointer* space = std::any_cast<SpacePointer>(&origin);
  return space != nullptr ? space->get() : nullptr;
}

void setReadingThreads(int threads) { setThreadCount(threads); }

bool readRunNifti(const std::string& path, VtcDocument& vtc, std::string& reason) {
  // A CIFTI-2 or GIFTI run by its name: its grayordinates or vertices as a G x 1 x 1 grid.
  if (surfaceFormatOfName(path) != SurfaceFormat::None) return readRunSurface(path, vtc, reason);
  silenceLibrary();
  ImageHeader header;
  RunShape shape;
  if (!readImageHeader(path, header, reason) || !checkRunDimensions(path, header.raw, reason) ||
      !checkRunSize(path, header.raw, shape, reason) || !makeImage(path, header, reason) ||
      !dataIsThere(path, header, shape.dataBytes, reason) || !openData(path, header, reason))
    return false;
  const nifti_image* im = header.image.image;
  if (static_cast<std::size_t>(im->nvox) != shape.samples) {
    reason = cannotRead(path, "the header's dimensions disagree with its voxel count");
    return false;
  }
  const SampleKeeping keeping = sampleKeeping(im);
  if (!readRunSamples(path, header, shape, keeping, vtc, reason)) return false;

  std::shared_ptr<ImageSpace> space = spaceOf(im, header.raw);
  if (keeping != SampleKeeping::Int16)
    space->nonFiniteVoxels = setAsideNonFinite(vtc.floatSamples, shape.voxels, shape.volumes);
  if (space->nonFiniteVoxels > 0)
    space->warnings.push_back("'" + path + "': " + voxelCount(space->nonFiniteVoxels) +
                              " with a sample that is not a finite number, left out of the run");
  VtcHeaderFields fields;
  fields.nrOfVolumes = static_cast<int>(shape.volumes);
  fields.xEnd = static_cast<int>(header.raw.dim[1]);
  fields.yEnd = static_cast<int>(header.raw.dim[2]);
  fields.zEnd = static_cast<int>(header.raw.dim[3]);
  fields.resolution = 1;
  fields.dataType = keeping == SampleKeeping::Int16 ? 1 : vtc_header::kFloatData;
  vtc.header = makeVtcHeader(fields);
  vtc.origin = SpacePointer(space);
  return true;
}

bool readMaskNifti(const std::string& path, const ImageSpace& run, MaskDocument& mask,
                   std::string& reason) {
  if (run.surface != nullptr || surfaceFormatOfName(path) != SurfaceFormat::None)
    return readMaskSurface(path, run, mask, reason);
  silenceLibrary();
  ImageHeader header;
  long long voxels = 0;
  if (!readImageHeader(path, header, reason) ||
      !checkMaskShape(path, header.raw, run, voxels, reason) || !makeImage(path, header, reason))
    return false;
  const std::size_t count = static_cast<std::size_t>(voxels);
  const std::uint64_t dataBytes = count * bytesPerValue(header.raw.datatype);
  if (!dataIsThere(path, header, dataBytes, reason) || !openData(path, header, reason))
    return false;
  const nifti_image* im = header.image.image;
  if (static_cast<long long>(im->nvox) != voxels) {
    reason = cannotRead(path, "the header's dimensions disagree with its voxel count");
    return false;
  }
  if (!sameSpace(im, run)) {
    reason = cannotRead(path, "its voxel-to-world transform differs from the run's");
    return false;
  }
  std::vector<unsigned char> data;
  try {
    data.resize(static_cast<std::size_t>(dataBytes));
    mask.bytes.assign(count, 0);
  } catch (const std::bad_alloc&) {
    reason = cannotRead(path, "the mask does not fit in the memory available");
    return false;
  }
  if (!readData(path, header, data.data(), data.size(), reason)) return false;
  std::shared_ptr<ImageSpace> space = spaceOf(im, header.raw);
  space->notANumberVoxels = maskBytes(im, data.data(), count, mask.bytes);
  if (space->notANumberVoxels > 0)
    space->warnings.push_back("'" + path + "': " + voxelCount(space->notANumberVoxels) +
                              " not a number (NaN), taken as outside the mask");
  mask.grid = VoxelGrid{run.nx, run.ny, run.nz};
  mask.origin = SpacePointer(space);
  return true;
}

namespace {

// The run's image turned into the image of `volumes`: their volumes of their data type, the
// fourth axis counting them (one volume without that axis is a 3-D image), in the run's space.
void becomeVolumesImage(nifti_image* im, const ImageSpace& run, std::size_t voxels,
                        const ImageVolumes& volumes, std::size_t bytesPerSample) {
  const std::size_t count = volumes.volumes.size();
  nifti_free_extensions(im);
  im->ndim = im->dim[0] = count == 1 && !volumes.volumeAxis ? 3 : 4;
  im->nx = im->dim[1] = run.nx;
  im->ny = im->dim[2] = run.ny;
  im->nz = im->dim[3] = run.nz;
  im->nt = im->dim[4] = static_cast<std::int64_t>(count);
  for (int i = 5; i < 8; ++i) im->dim[i] = 1;
  im->nu = im->nv = im->nw = 1;
  im->nvox = static_cast<std::int64_t>(voxels * count);
  // The fourth axis now counts clusters, not time.
  im->dt = im->pixdim[4] = 1;
  for (int i = 5; i < 8; ++i) im->pixdim[i] = 1;
  im->du = im->dv = im->dw = 1;
  im->time_units = NIFTI_UNITS_UNKNOWN;
  im->toffset = 0;
  im->datatype = volumes.datatype;
  im->nbyper = static_cast<int>(bytesPerSample);
  im->swapsize = static_cast<int>(bytesPerSample);
  im->scl_slope = 1;
  im->scl_inter = 0;
  im->cal_min = volumes.calMin;
  im->cal_max = volumes.calMax;
  im->intent_code = NIFTI_INTENT_NONE;
  im->intent_p1 = im->intent_p2 = im->intent_p3 = 0;
  std::snprintf(im->intent_name, sizeof im->intent_name, "%s", volumes.intentName.c_str());
  std::snprintf(im->descrip, sizeof im->descrip, "%s", volumes.description.c_str());
  im->slice_code = 0;
  im->slice_start = im->slice_end = 0;
  im->slice_duration = 0;
}

// The bytes of a single-file header for `im`, its data right after the extension flags.
struct StoredHeader {
  nifti_1_header one;
  nifti_2_header two;
  const void* bytes = nullptr;
  std::size_t size = 0;
};

bool storeHeader(nifti_image* im, bool nifti2, StoredHeader& stored) {
  if (nifti2) {
    im->nifti_type = NIFTI_FTYPE_NIFTI2_1;
    if (nifti_convert_nim2n2hdr(im, &stored.two) != 0) return false;
    std::memcpy(stored.two.magic, "n+2\0\r\n\032\n", 8);
    stored.two.vox_offset = sizeof stored.two + 4;
    stored.bytes = &stored.two;
    stored.size = sizeof stored.two;
  } else {
    im->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    if (nifti_convert_nim2n1hdr(im, &stored.one) != 0) return false;
    std::memcpy(stored.one.magic, "n+1\0", 4);
    stored.one.vox_offset = sizeof stored.one + 4;
    stored.bytes = &stored.one;
    stored.size = sizeof stored.one;
  }
  return true;
}

}  // namespace

bool writeMapsNifti(const std::string& path, bool compress, const ImageSpace& run,
                    const NrVmpSet& maps, std::string& reason) {
  const std::size_t voxels = static_cast<std::size_t>(run.nx) * run.ny * run.nz;
  if (maps.maps.empty()) {
    reason = cannotWrite(path, "there are no maps");
    return false;
  }
  ImageVolumes volumes;
  volumes.datatype = NIFTI_TYPE_FLOAT32;
  volumes.calMax = 10;
  volumes.intentName = "membership x10";
  volumes.description = "fuzzy cluster memberships times 10";
  for (const NrVmp& map : maps.maps) {
    if (map.voxels.size() != voxels) {
      reason = cannotWrite(path, "a map has " + std::to_string(map.voxels.size()) +
                                     " voxels, the run's grid " + std::to_string(voxels));
      return false;
    }
    volumes.volumes.push_back(map.voxels.data());
  }
  return writeVolumesNifti(path, compress, run, volumes, reason);
}

bool writeVolumesNifti(const std::string& path, bool compress, const ImageSpace& run,
                       const ImageVolumes& volumes, std::string& reason) {
  silenceLibrary();
  if (run.header == nullptr || run.header->image == nullptr) {
    reason = cannotWrite(path, "the run's NIfTI header is not known");
    return false;
  }
  const std::size_t voxels = static_cast<std::size_t>(run.nx) * run.ny * run.nz;
  const std::size_t count = volumes.volumes.size();
  const bool int16 = volumes.datatype == NIFTI_TYPE_INT16;
  if (count == 0 || (!int16 && volumes.datatype != NIFTI_TYPE_FLOAT32)) {
    reason = cannotWrite(path, count == 0 ? "there are no volumes" : "unsupported data type");
    return false;
  }
  const std::size_t bytesPerSample = int16 ? 2 : 4;
  ImageOwner image(nifti_copy_nim_info(run.header->image));
  if (image.image == nullptr) {
    reason = cannotWrite(path, "out of memory");
    return false;
  }
  becomeVolumesImage(image.image, run, voxels, volumes, bytesPerSample);
  const bool fitsNifti1 = run.nx <= SHRT_MAX && run.ny <= SHRT_MAX && run.nz <= SHRT_MAX &&
                          count <= static_cast<std::size_t>(SHRT_MAX);
  StoredHeader header;
  if (!storeHeader(image.image, run.niftiVersion == 2 || !fitsNifti1, header)) {
    reason = cannotWrite(path, "the library refused the header");
    return false;
  }

  const char noExtensions[4] = {0, 0, 0, 0};
  if (compress) {
    std::vector<ByteRange> pieces = {{header.bytes, header.size}, {noExtensions, 4}};
    for (std::size_t c = 0; c < count; ++c)
      pieces.push_back({volumes.volumes[c], bytesPerSample * voxels});
    std::string problem;
    if (writeGzipFile(path, pieces, problem)) return true;
    reason = cannotWrite(path, problem);
    return false;
  }
  errno = 0;
  znzFile file = znzopen(path.c_str(), "wb", 0);
  if (znz_isnull(file)) {
    reason = cannotWrite(path, errno != 0 ? std::strerror(errno) : "cannot create the file");
    return false;
  }
  bool ok = znzwrite(header.bytes, 1, header.size, file) == header.size;
  ok = ok && znzwrite(noExtensions, 1, 4, file) == 4;
  for (std::size_t c = 0; ok && c < count; ++c)
    ok = znzwrite(volumes.volumes[c], bytesPerSample, voxels, file) == voxels;
  const int closed = znzclose(file);
  if (!ok || closed != 0) {
    reason = cannotWrite(path, "writing failed (disk full?)");
    return false;
  }
  return true;
}

}  // namespace mzhost

namespace mzhost {

bool voxelToWorld(const ImageSpace& space, double matrix[12]) {
  if (space.header == nullptr || space.header->image == nullptr) return false;
  const nifti_image* im = space.header->image;
  const nifti_dmat44* m = nullptr;
  if (im->sform_code > 0)
    m = &im->sto_xyz;
  else if (im->qform_code > 0)
    m = &im->qto_xyz;
  if (m == nullptr) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) matrix[r * 4 + c] = m->m[r][c];
  return true;
}

}  // namespace mzhost

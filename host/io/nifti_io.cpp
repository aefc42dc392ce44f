#include "nifti_io.h"

#include <nifti2_io.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "gzip_input.h"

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

std::string cannotRead(const std::string& path, const std::string& problem) {
  return "cannot read '" + path + "': " + problem;
}

std::string cannotWrite(const std::string& path, const std::string& problem) {
  return "cannot write '" + path + "': " + problem;
}

// A loaded image, freed with the library's own release.
struct ImageOwner {
  nifti_image* image = nullptr;
  explicit ImageOwner(nifti_image* i) : image(i) {}
  ~ImageOwner() {
    if (image != nullptr) nifti_image_free(image);
  }
  ImageOwner(const ImageOwner&) = delete;
  ImageOwner& operator=(const ImageOwner&) = delete;
};

// The dimensions and data type of a header, as stored in the file, before the library
// interprets them: the library accepts some headers (a zero dimension, say) that the host must
// refuse with a precise reason.
struct RawHeader {
  int version = 0;
  std::int64_t dim[8] = {};
  int datatype = 0;
  double pixdim4 = 0;  // as stored: the library turns 0 into 1 when it reads the image
  int timeUnits = 0;
};

// Whether a file that announces a NIfTI-1 or NIfTI-2 header (its first four bytes hold the
// header's size, 348 or 540, in either byte order) holds that many bytes. The library would
// say so on standard error itself; the host has its own line for it.
bool headerIsWhole(const std::string& path, std::string& reason) {
  znzFile file = znzopen(path.c_str(), "rb", nifti_is_gzfile(path.c_str()));
  if (znz_isnull(file)) return true;  // the library's own open says what is wrong
  unsigned char bytes[540];
  const std::size_t count = znzread(bytes, 1, sizeof bytes, file);
  znzclose(file);
  if (count < 4) return true;
  std::uint32_t size = 0;
  std::memcpy(&size, bytes, 4);
  const std::uint32_t swapped = __builtin_bswap32(size);
  for (std::uint32_t announced : {size, swapped}) {
    if ((announced == 348 || announced == 540) && count < announced) {
      reason = cannotRead(path, "the header is truncated (" + std::to_string(count) + " of " +
                                    std::to_string(announced) + " bytes)");
      return false;
    }
  }
  return true;
}

// Reads the header of `path`; false with the reason when the file cannot be opened or holds
// no NIfTI-1 or NIfTI-2 header.
bool readRawHeader(const std::string& path, RawHeader& raw, std::string& reason) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    reason = cannotRead(path, "it is a folder, not a file");
    return false;
  }
  std::FILE* probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) {
    reason = cannotRead(path, std::strerror(errno));
    return false;
  }
  std::fclose(probe);
  if (!headerIsWhole(path, reason)) return false;
  int version = 0;
  void* header = nifti_read_header(path.c_str(), &version, 0);
  if (header == nullptr || (version != 1 && version != 2)) {
    std::free(header);
    reason = cannotRead(path, "not a NIfTI-1 or NIfTI-2 file");
    return false;
  }
  raw.version = version;
  // The header comes as stored; a file written in the other byte order is read by the
  // library after swapping, so the checks must see the swapped values too.
  if (version == 1) {
    nifti_1_header* h = static_cast<nifti_1_header*>(header);
    if (h->sizeof_hdr != 348) nifti_swap_as_nifti1(h);
    for (int i = 0; i < 8; ++i) raw.dim[i] = h->dim[i];
    raw.datatype = h->datatype;
    raw.pixdim4 = h->pixdim[4];
    raw.timeUnits = XYZT_TO_TIME(h->xyzt_units);
  } else {
    nifti_2_header* h = static_cast<nifti_2_header*>(header);
    if (h->sizeof_hdr != 540) nifti_swap_as_nifti2(h);
    for (int i = 0; i < 8; ++i) raw.dim[i] = h->dim[i];
    raw.datatype = h->datatype;
    raw.pixdim4 = h->pixdim[4];
    raw.timeUnits = XYZT_TO_TIME(h->xyzt_units);
  }
  std::free(header);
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
// voxel-major `out` (t values per voxel). Each voxel's values of the batch are one short
// contiguous run in `out`, written in one go.
template <class T>
void transposeBatch(const T* in, T* out, std::size_t g, std::size_t t, std::size_t v0,
                    std::size_t count) {
  for (std::size_t k = 0; k < g; ++k) {
    T* row = out + k * t + v0;
    const T* column = in + k;
    for (std::size_t v = 0; v < count; ++v) row[v] = column[v * g];
  }
}

// Value i of a loaded image's data as double, before scaling.
double rawValue(const nifti_image* image, std::size_t i) {
  return rawValue(image->datatype, image->data, i);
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

// The space of a loaded image: its header fields without the data.
SpacePointer spaceOf(const nifti_image* image, const RawHeader& raw) {
  auto space = std::make_shared<ImageSpace>();
  space->nx = static_cast<int>(raw.dim[1]);
  space->ny = static_cast<int>(raw.dim[2]);
  space->nz = static_cast<int>(raw.dim[3]);
  space->nt = raw.dim[0] >= 4 ? static_cast<int>(std::min<std::int64_t>(raw.dim[4], INT_MAX)) : 1;
  space->niftiVersion = raw.version;
  const double tr = raw.dim[0] >= 4 ? raw.pixdim4 : 0.0;
  if (std::isfinite(tr) && tr > 0) {
    switch (raw.timeUnits) {
      case NIFTI_UNITS_SEC:
        space->trSeconds = tr;
        break;
      case NIFTI_UNITS_MSEC:
        space->trSeconds = tr / 1000.0;
        break;
      case NIFTI_UNITS_USEC:
        space->trSeconds = tr / 1000000.0;
        break;
      case NIFTI_UNITS_UNKNOWN:
        space->trSeconds = tr;
        space->trUnitAssumed = true;
        break;
      default:  // Hz, ppm, rad/s: the fourth axis is not time
        break;
    }
  }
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

// Whether the data that the header of `path` declares (`dataBytes`) can be in its data file:
// an uncompressed file must hold it after the data offset, a compressed one must be large
// enough to inflate to it. Checked before the library allocates room for the data, so that
// a small file with absurd dimensions is refused rather than allocated for.
bool dataIsThere(const std::string& path, std::uint64_t dataBytes, std::string& reason) {
  ImageOwner head(nifti_image_read(path.c_str(), 0));
  if (head.image == nullptr || head.image->iname == nullptr) {
    reason = cannotRead(path, "not a NIfTI-1 or NIfTI-2 file");
    return false;
  }
  const std::string dataFile = head.image->iname;
  struct stat info;
  if (::stat(dataFile.c_str(), &info) != 0) {
    reason = cannotRead(path, "its data file '" + dataFile + "': " + std::strerror(errno));
    return false;
  }
  const std::uint64_t fileBytes = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (nifti_is_gzfile(dataFile.c_str())) {
    if (dataBytes / kLargestInflation > fileBytes) {
      reason = cannotRead(path, "the data is truncated: the header declares " +
                                    sizeText(dataBytes) + ", more than a compressed file of " +
                                    sizeText(fileBytes) + " can hold");
      return false;
    }
    return true;
  }
  const std::uint64_t offset =
      head.image->iname_offset > 0 ? static_cast<std::uint64_t>(head.image->iname_offset) : 0;
  if (offset > fileBytes || fileBytes - offset < dataBytes) {
    reason =
        cannotRead(path, "the data is truncated: the header declares " + std::to_string(dataBytes) +
                             " bytes of data from byte " + std::to_string(offset) +
                             ", the file has " + std::to_string(fileBytes) + " bytes");
    return false;
  }
  return true;
}

// Loads the data of `path` after its raw header passed the checks and the data it declares
// (`dataBytes`) was found to be there.
nifti_image* loadImage(const std::string& path, std::uint64_t dataBytes, std::string& reason) {
  if (!dataIsThere(path, dataBytes, reason)) return nullptr;
  nifti_image* image = nifti_image_read(path.c_str(), 1);
  if (image == nullptr || image->data == nullptr) {
    if (image != nullptr) nifti_image_free(image);
    reason = cannotRead(path, "the data is truncated, damaged or larger than the memory available");
    return nullptr;
  }
  return image;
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

}  // namespace

const ImageSpace* imageSpaceOf(const std::any& origin) {
  const SpacePointer* space = std::any_cast<SpacePointer>(&origin);
  return space != nullptr ? space->get() : nullptr;
}

bool readRunNifti(const std::string& path, VtcDocument& vtc, std::string& reason) {
  silenceLibrary();
  RawHeader raw;
  if (!readRawHeader(path, raw, reason)) return false;
  if (raw.dim[0] < 4) {
    reason = cannotRead(path, std::to_string(std::max<std::int64_t>(raw.dim[0], 0)) +
                                  "-D image, a run needs 4 dimensions");
    return false;
  }
  if (raw.dim[0] > 7) {
    reason = cannotRead(path, "dim[0] is " + std::to_string(raw.dim[0]) + ", at most 7 is allowed");
    return false;
  }
  if (!extraDimensionsUnused(raw, 5)) {
    reason = cannotRead(path, std::to_string(raw.dim[0]) + "-D image " +
                                  dimensionText(raw.dim, static_cast<int>(raw.dim[0])) +
                                  ", a run needs 4 dimensions");
    return false;
  }
  if (raw.dim[4] < 1) {
    reason =
        cannotRead(path, "zero time points (dimension 4 is " + std::to_string(raw.dim[4]) + ")");
    return false;
  }
  if (raw.dim[4] > INT_MAX) {
    reason = cannotRead(
        path, std::to_string(raw.dim[4]) + " time points, more than " + std::to_string(INT_MAX));
    return false;
  }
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
  const long long volumes = raw.dim[4];
  long long samples = 0;
  if (__builtin_mul_overflow(voxels, volumes, &samples) ||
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
  const long double hostBytes = count * 4;
  const long double dataBytes = count * bytesPerValue(raw.datatype);
  const long double needed = hostBytes + 2 * count * 4;
  const std::uint64_t memory = usableMemory();
  if (needed > static_cast<long double>(memory)) {
    reason =
        cannotRead(path, "dimensions " + dimensionText(raw.dim, 4) + " need " + sizeText(needed) +
                             " of memory to run, this machine has " + sizeText(memory));
    return false;
  }

  // The samples are read a few volumes at a time and transposed as they come, so that the
  // run is never held twice: beside the host's samples there is only one batch of volumes.
  if (!dataIsThere(path, static_cast<std::uint64_t>(dataBytes), reason)) return false;
  nifti_image* opened = nullptr;
  znzFile file = nifti_image_open(path.c_str(), const_cast<char*>("rb"), &opened);
  ImageOwner image(opened);
  struct CloseFile {
    znzFile& f;
    ~CloseFile() {
      if (!znz_isnull(f)) znzclose(f);
    }
  } closeFile{file};
  const std::string damaged = "the data is truncated, damaged or larger than the memory available";
  if (znz_isnull(file) || image.image == nullptr ||
      znzseek(file, static_cast<znz_off_t>(std::max<std::int64_t>(image.image->iname_offset, 0)),
              SEEK_SET) < 0) {
    reason = cannotRead(path, damaged);
    return false;
  }
  const nifti_image* im = image.image;
  if (static_cast<long long>(im->nvox) != samples) {
    reason = cannotRead(path, "the header's dimensions disagree with its voxel count");
    return false;
  }

  const bool int16Samples = im->datatype == NIFTI_TYPE_INT16 && !hasScaling(im);
  // float32 samples that scaled() leaves as they are (no slope at all) are copied unconverted.
  const bool plainFloats =
      im->datatype == NIFTI_TYPE_FLOAT32 && (!std::isfinite(im->scl_slope) || im->scl_slope == 0);
  const std::size_t n = static_cast<std::size_t>(samples);
  const std::size_t g = static_cast<std::size_t>(voxels);
  const std::size_t t = static_cast<std::size_t>(volumes);
  const std::size_t valueBytes = static_cast<std::size_t>(bytesPerValue(im->datatype));
  // A batch gives each voxel one cache line of samples (64 bytes) where a volume is small
  // enough; a batch never holds more than 16 MB unless a single volume does.
  const std::size_t volumeBytes = g * valueBytes;
  const std::size_t perBatch = std::max<std::size_t>(
      1, std::min({t, 64 / valueBytes, (std::size_t{16} << 20) / volumeBytes}));
  std::vector<unsigned char> batch;
  try {
    vtc.floatSamples.clear();
    vtc.intSamples.clear();
    if (int16Samples)
      vtc.intSamples.resize(n);
    else
      vtc.floatSamples.resize(n);
    batch.resize(perBatch * volumeBytes);
  } catch (const std::bad_alloc&) {
    reason = cannotRead(path, std::to_string(n) + " samples do not fit in the memory available");
    return false;
  }
  // NIfTI holds volume after volume; the plug-in reads voxel after voxel. Samples kept as
  // they are stored go voxel by voxel, each voxel's batch written in one go; converted ones
  // walk the grid in blocks so that both the reads and the writes stay within a few cache
  // lines.
  constexpr std::size_t kBlock = 64;
  // A compressed run's data comes through the faster inflater (the header came through zlib).
  GzipInput compressed;
  const bool inflating = openCompressedData(*image.image, compressed);
  for (std::size_t v0 = 0; v0 < t; v0 += perBatch) {
    const std::size_t inBatch = std::min(perBatch, t - v0);
    const std::int64_t want = static_cast<std::int64_t>(inBatch * volumeBytes);
    if ((inflating ? readNiftiData(compressed, batch.data(), want, *image.image)
                   : nifti_read_buffer(file, batch.data(), want, image.image)) != want) {
      reason = cannotRead(path, damaged);
      return false;
    }
    if (int16Samples) {
      transposeBatch(reinterpret_cast<const std::int16_t*>(batch.data()), vtc.intSamples.data(), g,
                     t, v0, inBatch);
      continue;
    }
    if (plainFloats) {
      transposeBatch(reinterpret_cast<const float*>(batch.data()), vtc.floatSamples.data(), g, t,
                     v0, inBatch);
      continue;
    }
    for (std::size_t g0 = 0; g0 < g; g0 += kBlock) {
      const std::size_t g1 = std::min(g, g0 + kBlock);
      for (std::size_t v = 0; v < inBatch; ++v)
        for (std::size_t k = g0; k < g1; ++k)
          vtc.floatSamples[k * t + v0 + v] =
              static_cast<float>(scaled(im, rawValue(im->datatype, batch.data(), v * g + k)));
    }
  }

  VtcHeaderFields fields;
  fields.nrOfVolumes = static_cast<int>(volumes);
  fields.xEnd = static_cast<int>(raw.dim[1]);
  fields.yEnd = static_cast<int>(raw.dim[2]);
  fields.zEnd = static_cast<int>(raw.dim[3]);
  fields.resolution = 1;
  fields.dataType = int16Samples ? 1 : vtc_header::kFloatData;
  vtc.header = makeVtcHeader(fields);
  vtc.origin = spaceOf(im, raw);
  return true;
}

bool readMaskNifti(const std::string& path, const ImageSpace& run, MaskDocument& mask,
                   std::string& reason) {
  silenceLibrary();
  RawHeader raw;
  if (!readRawHeader(path, raw, reason)) return false;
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
  const long long voxels = gridVoxels(raw, problem);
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
  ImageOwner image(
      loadImage(path, static_cast<std::uint64_t>(voxels) * bytesPerValue(raw.datatype), reason));
  if (image.image == nullptr) return false;
  const nifti_image* im = image.image;
  if (static_cast<long long>(im->nvox) != voxels) {
    reason = cannotRead(path, "the header's dimensions disagree with its voxel count");
    return false;
  }
  if (run.header != nullptr && run.header->image != nullptr) {
    const nifti_dmat44* mine = nullptr;
    const nifti_dmat44* theirs = nullptr;
    if (im->sform_code > 0 && run.header->image->sform_code > 0) {
      mine = &im->sto_xyz;
      theirs = &run.header->image->sto_xyz;
    } else if (im->qform_code > 0 && run.header->image->qform_code > 0) {
      mine = &im->qto_xyz;
      theirs = &run.header->image->qto_xyz;
    } else {
      mine = declaredTransform(im);
      theirs = declaredTransform(run.header->image);
      if (mine == nullptr || theirs == nullptr) mine = theirs = nullptr;
    }
    if (mine != nullptr && !sameTransform(*mine, *theirs)) {
      reason = cannotRead(path, "its voxel-to-world transform differs from the run's");
      return false;
    }
  }
  const std::size_t count = static_cast<std::size_t>(voxels);
  try {
    mask.bytes.assign(count, 0);
  } catch (const std::bad_alloc&) {
    reason = cannotRead(path, "the mask does not fit in the memory available");
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double v = scaled(im, rawValue(im, i));
    mask.bytes[i] = (v != 0 && !std::isnan(v)) ? 1 : 0;
  }
  mask.grid = VoxelGrid{run.nx, run.ny, run.nz};
  auto space = spaceOf(im, raw);
  mask.origin = space;
  return true;
}

bool writeMapsNifti(const std::string& path, bool compress, const ImageSpace& run,
                    const NrVmpSet& maps, std::string& reason) {
  silenceLibrary();
  if (run.header == nullptr || run.header->image == nullptr) {
    reason = cannotWrite(path, "the run's NIfTI header is not known");
    return false;
  }
  const std::size_t voxels = static_cast<std::size_t>(run.nx) * run.ny * run.nz;
  const std::size_t count = maps.maps.size();
  if (count == 0) {
    reason = cannotWrite(path, "there are no maps");
    return false;
  }
  for (const NrVmp& map : maps.maps) {
    if (map.voxels.size() != voxels) {
      reason = cannotWrite(path, "a map has " + std::to_string(map.voxels.size()) +
                                     " voxels, the run's grid " + std::to_string(voxels));
      return false;
    }
  }

  ImageOwner image(nifti_copy_nim_info(run.header->image));
  if (image.image == nullptr) {
    reason = cannotWrite(path, "out of memory");
    return false;
  }
  nifti_image* im = image.image;
  nifti_free_extensions(im);
  im->ndim = im->dim[0] = 4;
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
  im->datatype = NIFTI_TYPE_FLOAT32;
  im->nbyper = 4;
  im->swapsize = 4;
  im->scl_slope = 1;
  im->scl_inter = 0;
  im->cal_min = 0;
  im->cal_max = 10;
  im->intent_code = NIFTI_INTENT_NONE;
  im->intent_p1 = im->intent_p2 = im->intent_p3 = 0;
  std::snprintf(im->intent_name, sizeof im->intent_name, "%s", "membership x10");
  std::snprintf(im->descrip, sizeof im->descrip, "%s", "fuzzy cluster memberships times 10");
  im->slice_code = 0;
  im->slice_start = im->slice_end = 0;
  im->slice_duration = 0;

  const bool fitsNifti1 = run.nx <= SHRT_MAX && run.ny <= SHRT_MAX && run.nz <= SHRT_MAX &&
                          count <= static_cast<std::size_t>(SHRT_MAX);
  const bool nifti2 = run.niftiVersion == 2 || !fitsNifti1;
  nifti_1_header header1;
  nifti_2_header header2;
  const void* header = nullptr;
  std::size_t headerSize = 0;
  if (nifti2) {
    im->nifti_type = NIFTI_FTYPE_NIFTI2_1;
    if (nifti_convert_nim2n2hdr(im, &header2) != 0) {
      reason = cannotWrite(path, "the library refused the header");
      return false;
    }
    std::memcpy(header2.magic, "n+2\0\r\n\032\n", 8);
    header2.vox_offset = sizeof header2 + 4;
    header = &header2;
    headerSize = sizeof header2;
  } else {
    im->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    if (nifti_convert_nim2n1hdr(im, &header1) != 0) {
      reason = cannotWrite(path, "the library refused the header");
      return false;
    }
    std::memcpy(header1.magic, "n+1\0", 4);
    header1.vox_offset = sizeof header1 + 4;
    header = &header1;
    headerSize = sizeof header1;
  }

  errno = 0;
  znzFile file = znzopen(path.c_str(), "wb", compress ? 1 : 0);
  if (znz_isnull(file)) {
    reason = cannotWrite(path, errno != 0 ? std::strerror(errno) : "cannot create the file");
    return false;
  }
  bool ok = znzwrite(header, 1, headerSize, file) == headerSize;
  const char noExtensions[4] = {0, 0, 0, 0};
  ok = ok && znzwrite(noExtensions, 1, 4, file) == 4;
  for (std::size_t c = 0; ok && c < count; ++c) {
    const std::vector<float>& v = maps.maps[c].voxels;
    ok = znzwrite(v.data(), sizeof(float), v.size(), file) == v.size();
  }
  const int closed = znzclose(file);
  if (!ok || closed != 0) {
    reason = cannotWrite(path, "writing failed (disk full?)");
    return false;
  }
  return true;
}

}  // namespace mzhost

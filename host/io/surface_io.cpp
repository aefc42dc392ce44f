#include "surface_io.h"

#include <nifti2_io.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <sstream>

#include "atomic_write.h"
#include "input_file.h"

namespace mzhost {

namespace {

using SpacePointer = std::shared_ptr<const ImageSpace>;

// The NIfTI intent codes of CIFTI-2's dense scalar and label files.
constexpr int kDenseSeriesIntent = 3002, kDenseScalarsIntent = 3006, kDenseLabelsIntent = 3007;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string pointCount(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---- Numbers in XML attributes
// -------------------------------------------------------------------

// A whole number attribute, all of it digits (a sign allowed), within [low, high].
bool wholeNumber(const char* text, long long low, long long high, long long& value) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// Every whitespace-separated whole number of a text, each within [0, high]; false on anything
// else.
bool wholeNumbers(const char* text, long long high, std::vector<long long>& out) {
  out.clear();
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p == '\0') return true;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (errno != 0 || end == p || v < 0 || v > high) return false;
    if (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\n' && *end != '\r') return false;
    out.push_back(v);
    p = end;
  }
}

bool realNumber(const char* text, double& value) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// ---- Samples ------------------------------------------------------------------------------------

// A stored value of a NIfTI data type, as a double; false for a type that holds no real value.
bool storedValue(int datatype, const unsigned char* d, std::size_t i, double& v) {
  switch (datatype) {
    case NIFTI_TYPE_UINT8:
      v = d[i];
      return true;
    case NIFTI_TYPE_INT8:
      v = reinterpret_cast<const std::int8_t*>(d)[i];
      return true;
    case NIFTI_TYPE_INT16: {
      std::int16_t x;
      std::memcpy(&x, d + 2 * i, 2);
      v = x;
      return true;
    }
    case NIFTI_TYPE_UINT16: {
      std::uint16_t x;
      std::memcpy(&x, d + 2 * i, 2);
      v = x;
      return true;
    }
    case NIFTI_TYPE_INT32: {
      std::int32_t x;
      std::memcpy(&x, d + 4 * i, 4);
      v = x;
      return true;
    }
    case NIFTI_TYPE_UINT32: {
      std::uint32_t x;
      std::memcpy(&x, d + 4 * i, 4);
      v = x;
      return true;
    }
    case NIFTI_TYPE_FLOAT32: {
      float x;
      std::memcpy(&x, d + 4 * i, 4);
      v = x;
      return true;
    }
    case NIFTI_TYPE_FLOAT64: {
      double x;
      std::memcpy(&x, d + 8 * i, 8);
      v = x;
      return true;
    }
    default:
      return false;
  }
}

std::size_t valueBytes(int datatype) {
  switch (datatype) {
    case NIFTI_TYPE_UINT8:
    case NIFTI_TYPE_INT8:
      return 1;
    case NIFTI_TYPE_INT16:
    case NIFTI_TYPE_UINT16:
      return 2;
    case NIFTI_TYPE_INT32:
    case NIFTI_TYPE_UINT32:
    case NIFTI_TYPE_FLOAT32:
      return 4;
    case NIFTI_TYPE_FLOAT64:
      return 8;
    default:
      return 0;
  }
}

bool machineIsLittleEndian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// Points with a sample that is not finite get every sample 0, so the plug-in leaves them out.
long long setAsideNonFinite(SampleVector<float>& samples, std::size_t points, std::size_t volumes) {
  long long count = 0;
  for (std::size_t g = 0; g < points; ++g) {
    float* row = samples.data() + g * volumes;
    bool finite = true;
    for (std::size_t t = 0; t < volumes && finite; ++t) finite = std::isfinite(row[t]);
    if (finite) continue;
    std::fill(row, row + volumes, 0.0f);
    ++count;
  }
  return count;
}

void makeRunDocument(SampleVector<float>& samples, std::size_t points, std::size_t volumes,
                     std::shared_ptr<ImageSpace> space, const std::string& path, VtcDocument& vtc) {
  space->nonFiniteVoxels = setAsideNonFinite(samples, points, volumes);
  if (space->nonFiniteVoxels > 0)
    space->warnings.push_back("'" + path +
                              "': " + pointCount(space->nonFiniteVoxels, "point", "points") +
                              " with a sample that is not a finite number, left out of the run");
  vtc.floatSamples = std::move(samples);
  vtc.intSamples.clear();
  VtcHeaderFields fields;
  fields.nrOfVolumes = static_cast<int>(volumes);
  fields.xEnd = static_cast<int>(points);
  fields.yEnd = 1;
  fields.zEnd = 1;
  fields.resolution = 1;
  fields.dataType = vtc_header::kFloatData;
  vtc.header = makeVtcHeader(fields);
  vtc.origin = SpacePointer(space);
}

// ---- CIFTI-2 ------------------------------------------------------------------------------------

// A CIFTI file as read: the NIfTI-2 header's matrix size and data, and the parsed XML.
struct CiftiFile {
  long long rows = 0, columns = 0;
  SampleVector<float> values;  // row r of column c at c * rows + r (rows vary fastest)
  pugi::xml_document xml;
  pugi::xml_node matrix;
};

// The NIfTI-2 header of a CIFTI-2 file, turned into this machine's byte order, with the checks
// that it can hold a CIFTI matrix. Its bytes are read here: the library's header reader speaks
// on standard error.
bool readCiftiHeader(const std::string& path, nifti_2_header& header, std::string& reason) {
  errno = 0;
  znzFile file = znzopen(path.c_str(), "rb", nifti_is_gzfile(path.c_str()));
  if (znz_isnull(file)) {
    reason = cannotRead(path, std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  const std::size_t got = znzread(&header, 1, sizeof header, file);
  znzclose(file);
  if (got != sizeof header) {
    reason = cannotRead(path, "shorter than a NIfTI-2 header");
    return false;
  }
  if (header.sizeof_hdr == 348 || header.sizeof_hdr == 0x5c010000) {
    reason = cannotRead(path, "a NIfTI-1 file; CIFTI-2 is stored as NIfTI-2");
    return false;
  }
  // In the other byte order its fields are turned round first.
  if (header.sizeof_hdr != 540) nifti_swap_as_nifti2(&header);
  if (header.sizeof_hdr != 540 || std::memcmp(header.magic, "n+2", 4) != 0) {
    reason = cannotRead(path,
                        "not a single-file NIfTI-2 image (its header size is not 540 or "
                        "its magic not n+2)");
    return false;
  }
  if (header.vox_offset < 544 || header.vox_offset > 544.0 + kSurfaceXmlLimit) {
    reason = cannotRead(path, "its data offset " + std::to_string(header.vox_offset) +
                                  " leaves no room for a CIFTI extension, or more than " +
                                  std::to_string(kSurfaceXmlLimit >> 20) + " MB of one");
    return false;
  }
  if (header.dim[0] < 6 || header.dim[0] > 7 || header.dim[1] != 1 || header.dim[2] != 1 ||
      header.dim[3] != 1 || header.dim[4] != 1 || (header.dim[0] == 7 && header.dim[7] != 1) ||
      header.dim[5] < 1 || header.dim[6] < 1) {
    reason = cannotRead(path,
                        "its dimensions are not those of a CIFTI-2 matrix (1 x 1 x 1 x 1 "
                        "x rows x columns)");
    return false;
  }
  return true;
}

// The CIFTI XML of the header's extension (code 32), parsed, with its Matrix.
bool parseCiftiExtension(const std::string& path, const nifti_image& image, CiftiFile& cifti,
                         std::string& reason) {
  const char* xmlText = nullptr;
  std::size_t xmlSize = 0;
  for (int e = 0; e < image.num_ext; ++e)
    if (image.ext_list[e].ecode == NIFTI_ECODE_CIFTI && image.ext_list[e].esize > 8) {
      xmlText = image.ext_list[e].edata;
      xmlSize = static_cast<std::size_t>(image.ext_list[e].esize - 8);
      break;
    }
  if (xmlText == nullptr) {
    reason = cannotRead(path, "no CIFTI extension (code 32) in its header");
    return false;
  }
  // The extension is padded with NUL bytes to a multiple of 16.
  while (xmlSize > 0 && xmlText[xmlSize - 1] == '\0') --xmlSize;
  const pugi::xml_parse_result parsed = cifti.xml.load_buffer(xmlText, xmlSize);
  if (!parsed) {
    reason = cannotRead(path, std::string("its CIFTI XML is malformed (") + parsed.description() +
                                  " at byte " + std::to_string(parsed.offset) + ")");
    return false;
  }
  const pugi::xml_node root = cifti.xml.child("CIFTI");
  const std::string versionText = root.attribute("Version").value();
  if (!root || (versionText != "2" && versionText != "2.0")) {
    reason = cannotRead(path, root ? "CIFTI version '" + versionText + "', only 2 is read"
                                   : std::string("its XML has no CIFTI element"));
    return false;
  }
  cifti.matrix = root.child("Matrix");
  if (!cifti.matrix) {
    reason = cannotRead(path, "its CIFTI XML has no Matrix");
    return false;
  }
  return true;
}

// The matrix's `count` values of `bytesPer` bytes each, converted to float with the header's
// scaling.
bool readCiftiValues(const std::string& path, const nifti_image& image, int datatype,
                     long long count, std::size_t bytesPer, CiftiFile& cifti, std::string& reason) {
  const bool compressed = nifti_is_gzfile(path.c_str()) != 0;
  // The data, rows varying fastest, converted to float with the header's scaling. Float32 in
  // this machine's byte order without scaling, the usual case, is read straight into place.
  const bool scaling = std::isfinite(image.scl_slope) && image.scl_slope != 0 &&
                       !(image.scl_slope == 1 && image.scl_inter == 0);
  const bool swapped = image.byteorder != nifti_short_order() && bytesPer > 1;
  const bool direct = datatype == NIFTI_TYPE_FLOAT32 && !scaling && !swapped;
  std::vector<unsigned char> stored;
  try {
    if (!direct) stored.resize(static_cast<std::size_t>(count) * bytesPer);
    cifti.values.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    reason = cannotRead(path, std::to_string(count) + " values do not fit in the memory available");
    return false;
  }
  znzFile file = znzopen(image.iname, "rb", compressed ? 1 : 0);
  if (znz_isnull(file)) {
    reason = cannotRead(path, std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  unsigned char* into =
      direct ? reinterpret_cast<unsigned char*>(cifti.values.data()) : stored.data();
  const std::size_t bytes = static_cast<std::size_t>(count) * bytesPer;
  const bool read = znzseek(file, static_cast<long>(image.iname_offset), SEEK_SET) == 0 &&
                    znzread(into, 1, bytes, file) == bytes;
  znzclose(file);
  if (!read) {
    reason = cannotRead(path, "the file ends before its data does (truncated?)");
    return false;
  }
  if (direct) return true;
  if (swapped)
    nifti_swap_Nbytes(static_cast<std::int64_t>(count), static_cast<int>(bytesPer), stored.data());
  for (std::size_t i = 0; i < cifti.values.size(); ++i) {
    double v = 0;
    storedValue(datatype, stored.data(), i, v);
    if (scaling) v = v * image.scl_slope + image.scl_inter;
    cifti.values[i] = static_cast<float>(v);
  }
  return true;
}

// The NIfTI-2 header, its CIFTI extension and its data, within bounds.
bool readCiftiFile(const std::string& path, CiftiFile& cifti, std::string& reason) {
  nifti_set_debug_level(0);
  if (!checkInputFile(path, reason)) return false;
  nifti_2_header header;
  if (!readCiftiHeader(path, header, reason)) return false;
  const nifti_2_header* h = &header;
  cifti.rows = h->dim[5];
  cifti.columns = h->dim[6];
  const std::size_t bytesPer = valueBytes(h->datatype);
  if (bytesPer == 0) {
    reason = cannotRead(path, std::string("data type ") + nifti_datatype_string(h->datatype) +
                                  ", a CIFTI matrix here needs real values");
    return false;
  }
  long long count = 0;
  if (__builtin_mul_overflow(cifti.rows, cifti.columns, &count) ||
      static_cast<unsigned long long>(count) > SIZE_MAX / 8) {
    reason = cannotRead(path, "its matrix holds more values than can be addressed");
    return false;
  }
  const bool compressed = nifti_is_gzfile(path.c_str()) != 0;
  struct stat st;
  // A compressed file holds at most about 1032 bytes of data per byte.
  const long double room =
      static_cast<long double>(::stat(path.c_str(), &st) == 0 ? st.st_size : 0) *
      (compressed ? 1032 : 1);
  if (room < static_cast<long double>(h->vox_offset) + static_cast<long double>(count) * bytesPer) {
    reason = cannotRead(path, "the file ends before its data does (truncated?)");
    return false;
  }
  std::unique_ptr<nifti_image, void (*)(nifti_image*)> image(nifti_image_read(path.c_str(), 0),
                                                             nifti_image_free);
  if (image == nullptr) {
    reason = cannotRead(path, "the NIfTI library cannot read its header");
    return false;
  }
  return parseCiftiExtension(path, *image, cifti, reason) &&
         readCiftiValues(path, *image, h->datatype, count, bytesPer, cifti, reason);
}

// The map of the matrix that applies to `dimension` (0: rows, 1: columns).
pugi::xml_node indicesMap(const pugi::xml_node& matrix, int dimension) {
  for (pugi::xml_node map : matrix.children("MatrixIndicesMap")) {
    std::stringstream applies(map.attribute("AppliesToMatrixDimension").value());
    std::string item;
    while (std::getline(applies, item, ','))
      if (std::atoi(item.c_str()) == dimension && !item.empty()) return map;
  }
  return pugi::xml_node();
}

// Checks the brain models of a columns map and gives their normal form and summary.
bool readBrainModels(const std::string& path, const pugi::xml_node& map, long long columns,
                     SurfaceSpace& surface, std::string& reason) {
  if (std::string(map.attribute("IndicesMapToDataType").value()) !=
      "CIFTI_INDEX_TYPE_BRAIN_MODELS") {
    reason = cannotRead(
        path, std::string("its columns are ") +
                  (map ? map.attribute("IndicesMapToDataType").value() : "not described") +
                  ", grayordinates need CIFTI_INDEX_TYPE_BRAIN_MODELS");
    return false;
  }
  std::string key;
  std::vector<std::pair<long long, long long>> ranges;
  for (pugi::xml_node model : map.children("BrainModel")) {
    long long offset = 0, count = 0;
    const std::string type = model.attribute("ModelType").value();
    const std::string structure = model.attribute("BrainStructure").value();
    if (!wholeNumber(model.attribute("IndexOffset").value(), 0, columns, offset) ||
        !wholeNumber(model.attribute("IndexCount").value(), 1, columns, count) ||
        offset + count > columns) {
      reason = cannotRead(path, "brain model " + structure + " has an index range outside its " +
                                    std::to_string(columns) + " columns");
      return false;
    }
    std::vector<long long> indices;
    key += type + "|" + structure + "|" + std::to_string(offset) + "|" + std::to_string(count);
    if (type == "CIFTI_MODEL_TYPE_SURFACE") {
      long long vertices = 0;
      if (!wholeNumber(model.attribute("SurfaceNumberOfVertices").value(), 1, LLONG_MAX,
                       vertices) ||
          !wholeNumbers(model.child_value("VertexIndices"), vertices - 1, indices) ||
          static_cast<long long>(indices.size()) != count) {
        reason = cannotRead(
            path, "brain model " + structure + " has vertex indices that do not fit its count");
        return false;
      }
      key += "|" + std::to_string(vertices);
      surface.structures.push_back(structure + ": " + pointCount(count, "vertex", "vertices"));
    } else if (type == "CIFTI_MODEL_TYPE_VOXELS") {
      if (!wholeNumbers(model.child_value("VoxelIndicesIJK"), INT_MAX, indices) ||
          static_cast<long long>(indices.size()) != 3 * count) {
        reason = cannotRead(
            path, "brain model " + structure + " has voxel indices that do not fit its count");
        return false;
      }
      surface.structures.push_back(structure + ": " + pointCount(count, "voxel", "voxels"));
    } else {
      reason = cannotRead(path, "brain model " + structure + " has model type '" + type + "'");
      return false;
    }
    for (long long i : indices) key += " " + std::to_string(i);
    key += "\n";
    ranges.emplace_back(offset, count);
  }
  std::sort(ranges.begin(), ranges.end());
  long long next = 0;
  for (const auto& r : ranges) {
    if (r.first != next) break;
    next += r.second;
  }
  if (ranges.empty() || next != columns) {
    reason = cannotRead(path, "its brain models do not cover its " + std::to_string(columns) +
                                  " columns once each");
    return false;
  }
  // The volume the voxel models lie in, part of what a mask must share.
  const pugi::xml_node volume = map.child("Volume");
  if (volume) {
    key += std::string("volume ") + volume.attribute("VolumeDimensions").value() + " " +
           volume.child_value("TransformationMatrixVoxelIndicesIJKtoXYZ") + "\n";
  }
  surface.brainModelsKey = key;
  std::ostringstream text;
  map.print(text, "", pugi::format_raw);
  surface.brainModelsXml = text.str();
  surface.points = columns;
  return true;
}

// The TR of a series map: its step times ten to its exponent, when its unit is SECOND.
double seriesStepSeconds(const pugi::xml_node& series) {
  if (std::string(series.attribute("SeriesUnit").value()) != "SECOND") return 0;
  double step = 0, exponent = 0;
  if (!realNumber(series.attribute("SeriesStep").value(), step) || step <= 0) return 0;
  if (series.attribute("SeriesExponent") &&
      !realNumber(series.attribute("SeriesExponent").value(), exponent))
    return 0;
  return step * std::pow(10.0, exponent);
}

// A run (rows a series of at least 2 points) or, with `maps`, a file of named maps (rows of
// any kind, at least one).
bool readRunCifti(const std::string& path, bool maps, VtcDocument& vtc, std::string& reason) {
  CiftiFile cifti;
  if (!readCiftiFile(path, cifti, reason)) return false;
  const pugi::xml_node series = indicesMap(cifti.matrix, 0);
  if (maps) {
    // Nothing of the rows is needed: a map per row.
  } else if (std::string(series.attribute("IndicesMapToDataType").value()) !=
             "CIFTI_INDEX_TYPE_SERIES") {
    reason = cannotRead(
        path, std::string("its rows are ") +
                  (series ? series.attribute("IndicesMapToDataType").value() : "not described") +
                  ", a run needs a series (a .dtseries.nii)");
    return false;
  }
  long long points = 0;
  if (!maps &&
      (!wholeNumber(series.attribute("NumberOfSeriesPoints").value(), 1, LLONG_MAX, points) ||
       points != cifti.rows)) {
    reason = cannotRead(path, "its series has " +
                                  std::string(series.attribute("NumberOfSeriesPoints").value()) +
                                  " points, its matrix " + std::to_string(cifti.rows) + " rows");
    return false;
  }
  if ((!maps && cifti.rows < 2) || cifti.rows > INT_MAX || cifti.columns > INT_MAX) {
    reason = cannotRead(path, cifti.rows < 2 ? "one volume, a run needs at least 2 time points"
                                             : "more volumes or grayordinates than can be held");
    return false;
  }
  auto surface = std::make_shared<SurfaceSpace>();
  surface->format = SurfaceFormat::Cifti;
  if (!readBrainModels(path, indicesMap(cifti.matrix, 1), cifti.columns, *surface, reason))
    return false;
  auto space = std::make_shared<ImageSpace>();
  space->nx = static_cast<int>(cifti.columns);
  space->ny = space->nz = 1;
  space->nt = static_cast<int>(cifti.rows);
  space->niftiVersion = 2;
  space->trSeconds = maps ? 0 : seriesStepSeconds(series);
  if (space->trSeconds > kLongestTrSeconds) {
    space->trTooLong = true;
    space->trSeconds = 0;
  }
  std::ostringstream seriesText;
  series.print(seriesText, "", pugi::format_raw);
  surface->seriesXml = seriesText.str();
  space->surface = surface;
  // Rows (volumes) vary fastest: the file's order is already the voxel-major one.
  makeRunDocument(cifti.values, static_cast<std::size_t>(cifti.columns),
                  static_cast<std::size_t>(cifti.rows), space, path, vtc);
  return true;
}

bool readMaskCifti(const std::string& path, const SurfaceSpace& run, MaskDocument& mask,
                   std::string& reason) {
  CiftiFile cifti;
  if (!readCiftiFile(path, cifti, reason)) return false;
  if (cifti.rows != 1) {
    reason = cannotRead(path, "a mask holds one map, this file has " + std::to_string(cifti.rows));
    return false;
  }
  SurfaceSpace theirs;
  if (!readBrainModels(path, indicesMap(cifti.matrix, 1), cifti.columns, theirs, reason))
    return false;
  if (theirs.brainModelsKey != run.brainModelsKey) {
    reason = cannotRead(path, "its brain models differ from the run's (" +
                                  std::to_string(theirs.points) + " grayordinates, the run's " +
                                  std::to_string(run.points) + ")");
    return false;
  }
  auto space = std::make_shared<ImageSpace>();
  mask.bytes.assign(cifti.values.size(), 0);
  for (std::size_t g = 0; g < cifti.values.size(); ++g) {
    const float v = cifti.values[g];
    if (std::isnan(v)) ++space->notANumberVoxels;
    mask.bytes[g] = (v != 0 && !std::isnan(v)) ? 1 : 0;
  }
  space->nx = static_cast<int>(cifti.columns);
  space->ny = space->nz = space->nt = 1;
  if (space->notANumberVoxels > 0)
    space->warnings.push_back(
        "'" + path + "': " + pointCount(space->notANumberVoxels, "grayordinate", "grayordinates") +
        " not a number (NaN), taken as outside the mask");
  mask.grid = VoxelGrid{static_cast<int>(cifti.columns), 1, 1};
  mask.origin = SpacePointer(space);
  return true;
}

// A NIfTI-2 file of rows x columns float32 values (rows fastest) with `xml` as its CIFTI
// extension.
std::string ciftiBytes(int intentCode, const char* intentName, long long rows, long long columns,
                       const std::vector<float>& values, const std::string& xml) {
  nifti_2_header h;
  std::memset(&h, 0, sizeof h);
  h.sizeof_hdr = 540;
  std::memcpy(h.magic, "n+2\0\r\n\032\n", 8);
  h.datatype = NIFTI_TYPE_FLOAT32;
  h.bitpix = 32;
  h.dim[0] = 6;
  for (int i = 1; i <= 4; ++i) h.dim[i] = 1;
  h.dim[5] = rows;
  h.dim[6] = columns;
  h.dim[7] = 1;
  for (int i = 0; i < 8; ++i) h.pixdim[i] = 1;
  h.scl_slope = 1;
  h.intent_code = intentCode;
  std::snprintf(h.intent_name, sizeof h.intent_name, "%s", intentName);
  // The extension: its size and code, then the XML padded with NUL bytes to a multiple of 16.
  const std::size_t extension = (8 + xml.size() + 15) / 16 * 16;
  h.vox_offset = static_cast<std::int64_t>(540 + 4 + extension);
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  const char extender[4] = {1, 0, 0, 0};
  bytes.append(extender, 4);
  const std::int32_t sizeAndCode[2] = {static_cast<std::int32_t>(extension), NIFTI_ECODE_CIFTI};
  bytes.append(reinterpret_cast<const char*>(sizeAndCode), sizeof sizeAndCode);
  bytes += xml;
  bytes.append(extension - 8 - xml.size(), '\0');
  bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  return bytes;
}

// The XML of an output: its rows map (built by `rows`) and the run's brain models.
template <class BuildRows>
bool ciftiXml(const SurfaceSpace& run, BuildRows rows, std::string& xml, std::string& reason) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CIFTI");
  root.append_attribute("Version") = "2";
  pugi::xml_node matrix = root.append_child("Matrix");
  pugi::xml_node map = matrix.append_child("MatrixIndicesMap");
  map.append_attribute("AppliesToMatrixDimension") = "0";
  rows(map);
  pugi::xml_document models;
  if (!models.load_string(run.brainModelsXml.c_str())) {
    reason = "the run's brain models cannot be copied";
    return false;
  }
  pugi::xml_node copied = matrix.append_copy(models.first_child());
  copied.attribute("AppliesToMatrixDimension").set_value("1");
  std::ostringstream text;
  doc.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
  xml = text.str();
  return true;
}

// ---- GIFTI --------------------------------------------------------------------------------------

// The data type of a GIFTI array.
int giftiDataType(const std::string& name) {
  static const std::pair<const char*, int> types[] = {
      {"NIFTI_TYPE_UINT8", NIFTI_TYPE_UINT8},     {"NIFTI_TYPE_INT8", NIFTI_TYPE_INT8},
      {"NIFTI_TYPE_INT16", NIFTI_TYPE_INT16},     {"NIFTI_TYPE_UINT16", NIFTI_TYPE_UINT16},
      {"NIFTI_TYPE_INT32", NIFTI_TYPE_INT32},     {"NIFTI_TYPE_UINT32", NIFTI_TYPE_UINT32},
      {"NIFTI_TYPE_FLOAT32", NIFTI_TYPE_FLOAT32}, {"NIFTI_TYPE_FLOAT64", NIFTI_TYPE_FLOAT64}};
  for (const auto& t : types)
    if (name == t.first) return t.second;
  return 0;
}

// Inflates zlib or gzip data that must give exactly `expected` bytes.
bool inflateExactly(const std::vector<unsigned char>& in, std::size_t expected,
                    std::vector<unsigned char>& out, std::string& problem) {
  out.assign(expected, 0);
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 15 + 32) != Z_OK) {
    problem = "zlib cannot start";
    return false;
  }
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
  std::size_t done = 0;
  int status = Z_OK;
  unsigned char spare;
  while (status == Z_OK) {
    const bool full = done == expected;
    z.next_out = full ? &spare : out.data() + done;
    z.avail_out = full ? 1 : static_cast<uInt>(std::min<std::size_t>(expected - done, UINT_MAX));
    const uInt before = z.avail_out;
    status = inflate(&z, Z_NO_FLUSH);
    if (full && z.avail_out != before) {
      inflateEnd(&z);
      problem = "its compressed data hold more than its dimensions say";
      return false;
    }
    done += before - z.avail_out;
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) {
    problem = "its compressed data are damaged (" + std::string(z.msg ? z.msg : "cut short") + ")";
    return false;
  }
  if (done != expected) {
    problem = "its compressed data hold " + std::to_string(done) + " bytes, its dimensions say " +
              std::to_string(expected);
    return false;
  }
  return true;
}

// One GIFTI data array's values as float, in the file's order of elements (the indexing order
// is the caller's).
struct GiftiArray {
  std::string intent;
  std::vector<long long> dims;
  bool columnMajor = false;
  std::vector<float> values;
  std::string name;  // its meta data's "Name", when given
};

// False, with the one line that names the file, the array (`where`) and the problem.
bool refuseArray(const std::string& path, const std::string& where, const std::string& problem,
                 std::string& reason) {
  reason = cannotRead(path, where + " " + problem);
  return false;
}

// The array's intent, dimensions, data type, indexing order and name; `count` its values.
bool readGiftiAttributes(const std::string& path, const std::string& where,
                         const pugi::xml_node& node, GiftiArray& array, long long& count,
                         int& datatype, std::string& reason) {
  const auto refuse = [&](const std::string& problem) {
    return refuseArray(path, where, problem, reason);
  };
  array.intent = node.attribute("Intent").value();
  long long dimensionality = 0;
  if (!wholeNumber(node.attribute("Dimensionality").value(), 1, 6, dimensionality))
    return refuse("has no Dimensionality from 1 to 6");
  count = 1;
  for (long long d = 0; d < dimensionality; ++d) {
    long long n = 0;
    const std::string attribute = "Dim" + std::to_string(d);
    if (!wholeNumber(node.attribute(attribute.c_str()).value(), 1, INT_MAX, n))
      return refuse("has no positive " + attribute);
    if (__builtin_mul_overflow(count, n, &count) || count > static_cast<long long>(INT_MAX))
      return refuse("holds more values than can be addressed");
    array.dims.push_back(n);
  }
  datatype = giftiDataType(node.attribute("DataType").value());
  if (datatype == 0)
    return refuse(std::string("has data type '") + node.attribute("DataType").value() +
                  "', not a real-valued one");
  const std::string order = node.attribute("ArrayIndexingOrder").value();
  array.columnMajor = order == "ColumnMajorOrder";
  if (!array.columnMajor && order != "RowMajorOrder" && !order.empty())
    return refuse("has indexing order '" + order + "'");
  for (pugi::xml_node md : node.child("MetaData").children("MD"))
    if (std::string(md.child_value("Name")) == "Name") array.name = md.child_value("Value");
  return true;
}

// The `count` values of an ASCII array, straight into array.values. Nothing is set aside
// before the text is known to hold them: a few bytes of XML may claim billions of values.
bool readGiftiAsciiValues(const std::string& path, const std::string& where, const char* data,
                          long long count, GiftiArray& array, std::string& reason) {
  // Each value takes a character and all but the last a separator.
  if (static_cast<unsigned long long>(count) > (std::strlen(data) + 1) / 2)
    return refuseArray(path, where, "holds fewer ASCII values than its dimensions say", reason);
  array.values.resize(static_cast<std::size_t>(count));
  const char* p = data;
  for (long long i = 0; i < count; ++i) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p)
      return refuseArray(path, where, "holds fewer ASCII values than its dimensions say", reason);
    array.values[static_cast<std::size_t>(i)] = static_cast<float>(v);
    p = end;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p != '\0')
    return refuseArray(path, where, "holds more ASCII values than its dimensions say", reason);
  return true;
}

// The `expected` stored bytes of a Base64 or gzip-Base64 array.
bool decodeGiftiBytes(const std::string& path, const std::string& where, const char* data,
                      bool compressed, std::size_t expected, std::vector<unsigned char>& stored,
                      std::string& reason) {
  std::vector<unsigned char> decoded;
  if (!base64Decode(data, std::strlen(data), decoded))
    return refuseArray(path, where, "holds malformed Base64", reason);
  if (compressed) {
    // Deflate packs at most about 1032 bytes into one.
    if (expected / 1032 > decoded.size() + 64)
      return refuseArray(path, where,
                         "holds " + std::to_string(decoded.size()) +
                             " compressed bytes, too few for the " + std::to_string(expected) +
                             " its dimensions say",
                         reason);
    std::string problem;
    if (!inflateExactly(decoded, expected, stored, problem))
      return refuseArray(path, where, problem, reason);
    return true;
  }
  if (decoded.size() != expected)
    return refuseArray(path, where,
                       "holds " + std::to_string(decoded.size()) + " bytes, its dimensions say " +
                           std::to_string(expected),
                       reason);
  stored = std::move(decoded);
  return true;
}

// The `expected` stored bytes of an array kept in an external file, which becomes one of the
// run's inputs (surface.externalFiles).
bool readGiftiExternalBytes(const std::string& path, const std::string& where,
                            const pugi::xml_node& node, std::size_t expected, SurfaceSpace& surface,
                            std::vector<unsigned char>& stored, std::string& reason) {
  const auto refuse = [&](const std::string& problem) {
    return refuseArray(path, where, problem, reason);
  };
  const std::string name = node.attribute("ExternalFileName").value();
  long long offset = 0;
  if (name.empty()) return refuse("names no external file");
  if (node.attribute("ExternalFileOffset").value()[0] != '\0' &&
      !wholeNumber(node.attribute("ExternalFileOffset").value(), 0, LLONG_MAX, offset))
    return refuse("has a malformed ExternalFileOffset");
  const std::string file = name[0] == '/' ? name : folderOf(path) + "/" + name;
  std::string why;
  if (!checkInputFile(file, why)) return refuse("reads '" + file + "': " + why);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 ||
      static_cast<unsigned long long>(st.st_size) < static_cast<unsigned long long>(offset) ||
      static_cast<unsigned long long>(st.st_size) - static_cast<unsigned long long>(offset) <
          expected)
    return refuse("reads '" + file + "', which ends before its data do");
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return refuse("reads '" + file + "': " + std::strerror(errno));
  stored.resize(expected);
  const bool ok = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                  std::fread(stored.data(), 1, expected, f) == expected;
  std::fclose(f);
  if (!ok) return refuse("reads '" + file + "', which ends before its data do");
  if (std::find(surface.externalFiles.begin(), surface.externalFiles.end(), file) ==
      surface.externalFiles.end())
    surface.externalFiles.push_back(file);
  return true;
}

bool readGiftiArray(const std::string& path, const pugi::xml_node& node, int index,
                    SurfaceSpace& surface, GiftiArray& array, std::string& reason) {
  const std::string where = "data array " + std::to_string(index + 1);
  long long count = 0;
  int datatype = 0;
  if (!readGiftiAttributes(path, where, node, array, count, datatype, reason)) return false;
  const std::size_t bytesPer = valueBytes(datatype);
  const std::size_t expected = static_cast<std::size_t>(count) * bytesPer;
  const std::string encoding = node.attribute("Encoding").value();
  const char* data = node.child_value("Data");
  if (encoding == "ASCII") return readGiftiAsciiValues(path, where, data, count, array, reason);
  std::vector<unsigned char> stored;
  if (encoding == "Base64Binary" || encoding == "GZipBase64Binary") {
    if (!decodeGiftiBytes(path, where, data, encoding == "GZipBase64Binary", expected, stored,
                          reason))
      return false;
  } else if (encoding == "ExternalFileBinary") {
    if (!readGiftiExternalBytes(path, where, node, expected, surface, stored, reason)) return false;
  } else {
    return refuseArray(path, where, "has encoding '" + encoding + "'", reason);
  }
  const std::string endian = node.attribute("Endian").value();
  const bool little = endian != "BigEndian";
  if (endian != "BigEndian" && endian != "LittleEndian")
    return refuseArray(path, where, "has byte order '" + endian + "'", reason);
  if (little != machineIsLittleEndian() && bytesPer > 1)
    nifti_swap_Nbytes(count, static_cast<int>(bytesPer), stored.data());
  array.values.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < array.values.size(); ++i) {
    double v = 0;
    storedValue(datatype, stored.data(), i, v);
    array.values[i] = static_cast<float>(v);
  }
  return true;
}

// A GIFTI file's text, read within kSurfaceFileLimit, and its parsed arrays.
struct GiftiFile {
  std::vector<GiftiArray> arrays;
  std::string metaDataXml;
  SurfaceSpace surface;
};

bool readGiftiFile(const std::string& path, GiftiFile& gifti, std::string& reason) {
  if (!checkInputFile(path, reason)) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) > kSurfaceFileLimit) {
    reason = cannotRead(path, "larger than " + std::to_string(kSurfaceFileLimit >> 30) +
                                  " GB, more than a GIFTI file is read");
    return false;
  }
  std::vector<char> text;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    reason = cannotRead(path, std::strerror(errno));
    return false;
  }
  try {
    text.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    std::fclose(f);
    reason = cannotRead(path, "the file does not fit in the memory available");
    return false;
  }
  const std::size_t got = text.empty() ? 0 : std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  if (got != text.size()) {
    reason = cannotRead(path, "it changed or could not be read whole");
    return false;
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    reason = cannotRead(path, std::string("malformed XML (") + parsed.description() + " at byte " +
                                  std::to_string(parsed.offset) + ")");
    return false;
  }
  const pugi::xml_node root = doc.child("GIFTI");
  if (!root) {
    reason = cannotRead(path, "not a GIFTI file (no GIFTI element)");
    return false;
  }
  int index = 0;
  for (pugi::xml_node node : root.children("DataArray")) {
    GiftiArray array;
    if (!readGiftiArray(path, node, index++, gifti.surface, array, reason)) return false;
    gifti.arrays.push_back(std::move(array));
  }
  if (gifti.arrays.empty()) {
    reason = cannotRead(path, "no data arrays");
    return false;
  }
  if (const pugi::xml_node meta = root.child("MetaData")) {
    std::ostringstream out;
    meta.print(out, "", pugi::format_raw);
    gifti.metaDataXml = out.str();
  }
  gifti.surface.format = SurfaceFormat::Gifti;
  gifti.surface.metaDataXml = gifti.metaDataXml;
  return true;
}

bool isMesh(const GiftiArray& a) {
  return a.intent == "NIFTI_INTENT_POINTSET" || a.intent == "NIFTI_INTENT_TRIANGLE";
}

// A run (at least 2 volumes) or, with `maps`, a file of one or more arrays of values.
bool readRunGifti(const std::string& path, bool maps, VtcDocument& vtc, std::string& reason) {
  GiftiFile gifti;
  if (!readGiftiFile(path, gifti, reason)) return false;
  for (const GiftiArray& a : gifti.arrays)
    if (isMesh(a)) {
      reason = cannotRead(path, "it holds a surface mesh (" + a.intent +
                                    "), not values per vertex; give the .func.gii time series");
      return false;
    }
  std::size_t vertices = 0, volumes = 0;
  SampleVector<float> samples;
  const GiftiArray& first = gifti.arrays.front();
  if (gifti.arrays.size() == 1 && first.dims.size() == 2 && first.dims[1] > 1) {
    // One array: vertices by volumes.
    vertices = static_cast<std::size_t>(first.dims[0]);
    volumes = static_cast<std::size_t>(first.dims[1]);
    samples.resize(vertices * volumes);
    for (std::size_t v = 0; v < vertices; ++v)
      for (std::size_t t = 0; t < volumes; ++t)
        samples[v * volumes + t] =
            first.values[first.columnMajor ? t * vertices + v : v * volumes + t];
  } else {
    // One array per volume.
    vertices = static_cast<std::size_t>(first.dims[0]);
    volumes = gifti.arrays.size();
    for (std::size_t t = 0; t < volumes; ++t) {
      const GiftiArray& a = gifti.arrays[t];
      if (a.values.size() != vertices || a.dims[0] != first.dims[0]) {
        reason = cannotRead(path, "data array " + std::to_string(t + 1) + " has " +
                                      std::to_string(a.values.size()) + " values, the first " +
                                      std::to_string(vertices) +
                                      "; a time series needs one value per vertex in each");
        return false;
      }
    }
    samples.resize(vertices * volumes);
    for (std::size_t t = 0; t < volumes; ++t)
      for (std::size_t v = 0; v < vertices; ++v)
        samples[v * volumes + t] = gifti.arrays[t].values[v];
  }
  if (volumes < 2 && !maps) {
    reason = cannotRead(path, "one volume, a run needs at least 2 time points");
    return false;
  }
  gifti.arrays.clear();
  auto surface = std::make_shared<SurfaceSpace>(gifti.surface);
  surface->points = static_cast<long long>(vertices);
  auto space = std::make_shared<ImageSpace>();
  space->nx = static_cast<int>(vertices);
  space->ny = space->nz = 1;
  space->nt = static_cast<int>(volumes);
  space->surface = surface;
  makeRunDocument(samples, vertices, volumes, space, path, vtc);
  return true;
}

bool readMaskGifti(const std::string& path, const SurfaceSpace& run, MaskDocument& mask,
                   std::string& reason) {
  GiftiFile gifti;
  if (!readGiftiFile(path, gifti, reason)) return false;
  const GiftiArray& a = gifti.arrays.front();
  if (gifti.arrays.size() != 1 || isMesh(a) || (a.dims.size() == 2 && a.dims[1] != 1) ||
      a.dims.size() > 2) {
    reason = cannotRead(path, "a mask holds one array of a value per vertex");
    return false;
  }
  if (static_cast<long long>(a.values.size()) != run.points) {
    reason =
        cannotRead(path, pointCount(static_cast<long long>(a.values.size()), "vertex", "vertices") +
                             ", the run has " + std::to_string(run.points));
    return false;
  }
  auto space = std::make_shared<ImageSpace>();
  mask.bytes.assign(a.values.size(), 0);
  for (std::size_t g = 0; g < a.values.size(); ++g) {
    if (std::isnan(a.values[g])) ++space->notANumberVoxels;
    mask.bytes[g] = (a.values[g] != 0 && !std::isnan(a.values[g])) ? 1 : 0;
  }
  space->nx = static_cast<int>(a.values.size());
  space->ny = space->nz = space->nt = 1;
  if (space->notANumberVoxels > 0)
    space->warnings.push_back("'" + path +
                              "': " + pointCount(space->notANumberVoxels, "vertex", "vertices") +
                              " not a number (NaN), taken as outside the mask");
  mask.grid = VoxelGrid{static_cast<int>(a.values.size()), 1, 1};
  mask.origin = SpacePointer(space);
  return true;
}

// A data array of float32 or int32 values, GZipBase64Binary, little-endian, named in its
// meta data.
void appendGiftiArray(pugi::xml_node root, const char* intent, bool int32, const void* data,
                      std::size_t count, const std::string& name) {
  pugi::xml_node a = root.append_child("DataArray");
  a.append_attribute("Intent") = intent;
  a.append_attribute("DataType") = int32 ? "NIFTI_TYPE_INT32" : "NIFTI_TYPE_FLOAT32";
  a.append_attribute("ArrayIndexingOrder") = "RowMajorOrder";
  a.append_attribute("Dimensionality") = "1";
  a.append_attribute("Dim0") = std::to_string(count).c_str();
  a.append_attribute("Encoding") = "GZipBase64Binary";
  a.append_attribute("Endian") = machineIsLittleEndian() ? "LittleEndian" : "BigEndian";
  a.append_attribute("ExternalFileName") = "";
  a.append_attribute("ExternalFileOffset") = "";
  pugi::xml_node md = a.append_child("MetaData").append_child("MD");
  md.append_child("Name").append_child(pugi::node_pcdata).set_value("Name");
  md.append_child("Value").append_child(pugi::node_pcdata).set_value(name.c_str());
  const uLong bytes = static_cast<uLong>(count * 4);
  std::vector<unsigned char> packed(compressBound(bytes));
  uLongf packedSize = static_cast<uLongf>(packed.size());
  compress2(packed.data(), &packedSize, static_cast<const Bytef*>(data), bytes, 6);
  a.append_child("Data")
      .append_child(pugi::node_pcdata)
      .set_value(base64Encode(packed.data(), packedSize).c_str());
}

// The GIFTI document of an output, the run's file-level meta data copied.
void startGifti(pugi::xml_document& doc, const SurfaceSpace& run, std::size_t arrays) {
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  doc.append_child(pugi::node_doctype)
      .set_value("GIFTI SYSTEM \"http://www.nitrc.org/frs/download.php/115/gifti.dtd\"");
  pugi::xml_node root = doc.append_child("GIFTI");
  root.append_attribute("Version") = "1.0";
  root.append_attribute("NumberOfDataArrays") = std::to_string(arrays).c_str();
  pugi::xml_document meta;
  if (!run.metaDataXml.empty() && meta.load_string(run.metaDataXml.c_str()))
    root.append_copy(meta.first_child());
  else
    root.append_child("MetaData");
}

std::string savedText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

// Distinct colours for cluster labels, in 0..1 (red, green, blue), used in turn.
constexpr float kLabelColours[][3] = {
    {0.894f, 0.102f, 0.110f}, {0.216f, 0.494f, 0.722f}, {0.302f, 0.686f, 0.290f},
    {0.596f, 0.306f, 0.639f}, {1.000f, 0.498f, 0.000f}, {1.000f, 1.000f, 0.200f},
    {0.651f, 0.337f, 0.157f}, {0.969f, 0.506f, 0.749f}, {0.600f, 0.600f, 0.600f},
    {0.400f, 0.761f, 0.647f}, {0.988f, 0.553f, 0.384f}, {0.553f, 0.627f, 0.796f}};

void appendLabels(pugi::xml_node table, const std::vector<std::string>& names) {
  const auto label = [&](int key, const float* rgb, float alpha, const std::string& name) {
    pugi::xml_node l = table.append_child("Label");
    const auto decimal = [](float v) {
      char text[16];
      std::snprintf(text, sizeof text, "%.3f", static_cast<double>(v));
      return std::string(text);
    };
    l.append_attribute("Key") = key;
    l.append_attribute("Red") = decimal(rgb[0]).c_str();
    l.append_attribute("Green") = decimal(rgb[1]).c_str();
    l.append_attribute("Blue") = decimal(rgb[2]).c_str();
    l.append_attribute("Alpha") = decimal(alpha).c_str();
    l.append_child(pugi::node_pcdata).set_value(name.c_str());
  };
  const float black[3] = {0, 0, 0};
  label(0, black, 0, "unassigned");
  for (std::size_t k = 0; k < names.size(); ++k)
    label(static_cast<int>(k + 1), kLabelColours[k % 12], 1, names[k]);
}

}  // namespace

SurfaceFormat surfaceFormatOfName(const std::string& path) {
  for (const char* ending : {".dtseries.nii", ".dscalar.nii", ".dlabel.nii", ".dtseries.nii.gz",
                             ".dscalar.nii.gz", ".dlabel.nii.gz"})
    if (endsWith(path, ending)) return SurfaceFormat::Cifti;
  if (endsWith(path, ".gii")) return SurfaceFormat::Gifti;
  return SurfaceFormat::None;
}

const char* surfaceMapsEnding(SurfaceFormat format) {
  return format == SurfaceFormat::Gifti ? ".func.gii" : ".dscalar.nii";
}

const char* surfaceLabelsEnding(SurfaceFormat format) {
  return format == SurfaceFormat::Gifti ? ".label.gii" : ".dlabel.nii";
}

namespace {

// A run or a file of maps by its format; a file larger than the memory left ends in one line.
bool readSurfaceDocument(const std::string& path, bool maps, VtcDocument& vtc,
                         std::string& reason) {
  try {
    switch (surfaceFormatOfName(path)) {
      case SurfaceFormat::Cifti:
        return readRunCifti(path, maps, vtc, reason);
      case SurfaceFormat::Gifti:
        return readRunGifti(path, maps, vtc, reason);
      default:
        reason = cannotRead(path, "not a CIFTI-2 or GIFTI file by its name");
        return false;
    }
  } catch (const std::bad_alloc&) {
    reason = cannotRead(path, "its data do not fit in the memory available");
    return false;
  }
}

}  // namespace

bool readRunSurface(const std::string& path, VtcDocument& vtc, std::string& reason) {
  return readSurfaceDocument(path, false, vtc, reason);
}

bool readMapsSurface(const std::string& path, VtcDocument& maps, std::string& reason) {
  return readSurfaceDocument(path, true, maps, reason);
}

bool sameSurface(const ImageSpace& a, const ImageSpace& b) {
  const SurfaceSpace* x = surfaceOf(a);
  const SurfaceSpace* y = surfaceOf(b);
  return x != nullptr && y != nullptr && x->format == y->format && x->points == y->points &&
         x->brainModelsKey == y->brainModelsKey;
}

bool readMaskSurface(const std::string& path, const ImageSpace& run, MaskDocument& mask,
                     std::string& reason) {
  const SurfaceSpace* surface = surfaceOf(run);
  const SurfaceFormat format = surfaceFormatOfName(path);
  if (surface == nullptr || format != surface->format) {
    reason =
        cannotRead(path, surface == nullptr
                             ? "a surface mask needs a surface run"
                             : std::string("the run is ") +
                                   (surface->format == SurfaceFormat::Cifti
                                        ? "CIFTI-2: give a .dscalar.nii mask of its brain models"
                                        : "GIFTI: give a .gii mask of one value per vertex"));
    return false;
  }
  try {
    return format == SurfaceFormat::Cifti ? readMaskCifti(path, *surface, mask, reason)
                                          : readMaskGifti(path, *surface, mask, reason);
  } catch (const std::bad_alloc&) {
    reason = cannotRead(path, "its data do not fit in the memory available");
    return false;
  }
}

bool surfaceScalarsFile(const ImageSpace& run, const std::vector<const float*>& maps,
                        const std::vector<std::string>& names, std::string& bytes,
                        std::string& reason) {
  const SurfaceSpace* surface = surfaceOf(run);
  if (surface == nullptr || maps.empty() || maps.size() != names.size()) {
    reason = surface == nullptr ? "the run is not a surface run" : "there are no maps";
    return false;
  }
  const std::size_t points = static_cast<std::size_t>(surface->points);
  if (surface->format == SurfaceFormat::Gifti) {
    pugi::xml_document doc;
    startGifti(doc, *surface, maps.size());
    pugi::xml_node root = doc.child("GIFTI");
    root.append_child("LabelTable");
    for (std::size_t m = 0; m < maps.size(); ++m)
      appendGiftiArray(root, "NIFTI_INTENT_NONE", false, maps[m], points, names[m]);
    bytes = savedText(doc);
    return true;
  }
  std::string xml;
  const bool built = ciftiXml(
      *surface,
      [&](pugi::xml_node map) {
        map.append_attribute("IndicesMapToDataType") = "CIFTI_INDEX_TYPE_SCALARS";
        for (const std::string& name : names)
          map.append_child("NamedMap")
              .append_child("MapName")
              .append_child(pugi::node_pcdata)
              .set_value(name.c_str());
      },
      xml, reason);
  if (!built) return false;
  // Rows (maps) vary fastest.
  std::vector<float> values(points * maps.size());
  for (std::size_t g = 0; g < points; ++g)
    for (std::size_t m = 0; m < maps.size(); ++m) values[g * maps.size() + m] = maps[m][g];
  bytes = ciftiBytes(kDenseScalarsIntent, "ConnDenseScalar", static_cast<long long>(maps.size()),
                     surface->points, values, xml);
  return true;
}

bool surfaceSeriesFile(const ImageSpace& run, const float* samples, std::size_t volumes,
                       int firstVolume, std::string& bytes, std::string& reason) {
  const SurfaceSpace* surface = surfaceOf(run);
  if (surface == nullptr || volumes == 0) {
    reason = surface == nullptr ? "the run is not a surface run" : "there are no volumes";
    return false;
  }
  const std::size_t points = static_cast<std::size_t>(surface->points);
  if (surface->format == SurfaceFormat::Gifti) {
    pugi::xml_document doc;
    startGifti(doc, *surface, volumes);
    pugi::xml_node root = doc.child("GIFTI");
    root.append_child("LabelTable");
    std::vector<float> volume(points);
    for (std::size_t t = 0; t < volumes; ++t) {
      for (std::size_t g = 0; g < points; ++g) volume[g] = samples[g * volumes + t];
      appendGiftiArray(root, "NIFTI_INTENT_TIME_SERIES", false, volume.data(), points,
                       "volume " + std::to_string(firstVolume + t + 1));
    }
    bytes = savedText(doc);
    return true;
  }
  pugi::xml_document series;
  if (!series.load_string(surface->seriesXml.c_str())) {
    reason = "the run's series cannot be copied";
    return false;
  }
  const pugi::xml_node given = series.first_child();
  double start = 0, step = 0;
  realNumber(given.attribute("SeriesStart").value(), start);
  realNumber(given.attribute("SeriesStep").value(), step);
  std::string xml;
  const bool built = ciftiXml(
      *surface,
      [&](pugi::xml_node map) {
        for (pugi::xml_attribute a : given.attributes())
          if (std::string(a.name()) != "AppliesToMatrixDimension")
            map.append_attribute(a.name()) = a.value();
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", start + firstVolume * step);
        map.attribute("SeriesStart").set_value(text);
        map.attribute("NumberOfSeriesPoints").set_value(std::to_string(volumes).c_str());
      },
      xml, reason);
  if (!built) return false;
  const std::vector<float> values(samples, samples + points * volumes);
  bytes = ciftiBytes(kDenseSeriesIntent, "ConnDenseSeries", static_cast<long long>(volumes),
                     surface->points, values, xml);
  return true;
}

bool surfaceLabelsFile(const ImageSpace& run, const std::vector<short>& labels,
                       const std::vector<std::string>& names, const std::string& mapName,
                       std::string& bytes, std::string& reason) {
  const SurfaceSpace* surface = surfaceOf(run);
  if (surface == nullptr || static_cast<long long>(labels.size()) != surface->points) {
    reason = surface == nullptr ? "the run is not a surface run" : "the labels do not fit the run";
    return false;
  }
  if (surface->format == SurfaceFormat::Gifti) {
    pugi::xml_document doc;
    startGifti(doc, *surface, 1);
    pugi::xml_node root = doc.child("GIFTI");
    appendLabels(root.append_child("LabelTable"), names);
    std::vector<std::int32_t> keys(labels.begin(), labels.end());
    appendGiftiArray(root, "NIFTI_INTENT_LABEL", true, keys.data(), keys.size(), mapName);
    bytes = savedText(doc);
    return true;
  }
  std::string xml;
  const bool built = ciftiXml(
      *surface,
      [&](pugi::xml_node map) {
        map.append_attribute("IndicesMapToDataType") = "CIFTI_INDEX_TYPE_LABELS";
        pugi::xml_node named = map.append_child("NamedMap");
        named.append_child("MapName").append_child(pugi::node_pcdata).set_value(mapName.c_str());
        appendLabels(named.append_child("LabelTable"), names);
      },
      xml, reason);
  if (!built) return false;
  std::vector<float> values(labels.begin(), labels.end());
  bytes = ciftiBytes(kDenseLabelsIntent, "ConnDenseLabel", 1, surface->points, values, xml);
  return true;
}

std::string base64Encode(const unsigned char* data, std::size_t size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned v =
        (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) | (i + 2 < size ? data[i + 2] : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < size ? alphabet[v & 63] : '=';
  }
  return out;
}

bool base64Decode(const char* text, std::size_t size, std::vector<unsigned char>& out) {
  out.clear();
  out.reserve(size / 4 * 3);
  unsigned value = 0;
  int bits = 0, padding = 0;
  std::size_t symbols = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
      continue;
    else
      return false;
    if (padding > 0) return false;  // data after the padding
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((value >> bits) & 0xff));
    }
  }
  return symbols % 4 == 0 && padding <= 2;
}

}  // namespace mzhost

// Surface runs for the stand-in host: CIFTI-2 dense time series and GIFTI time series, read into
// the same VTC document a NIfTI run gives, and the cluster maps written back in the run's format.
//
// A surface run's G grayordinates (CIFTI: surface vertices and subcortical voxels of every brain
// model) or vertices (GIFTI) become a grid of G x 1 x 1 "voxels", in the file's order, so that the
// plug-in clusters them as it clusters a volume; sample t of point g lies at g * T + t.
//
// CIFTI-2 (`.dtseries.nii`, `.dscalar.nii`, `.dlabel.nii`): a NIfTI-2 file of dimensions
// 1 x 1 x 1 x 1 x rows x columns whose XML extension (code 32) describes both matrix dimensions.
// A run's rows are its series (NumberOfSeriesPoints volumes, SeriesStep apart; the TR when the
// unit is SECOND), its columns a brain-models map. A mask (`.dscalar.nii`) holds one row over
// the same brain models as the run: inside where the value is not 0 and not NaN. The maps go to
// a `.dscalar.nii` (one named map per cluster), the labels to a `.dlabel.nii` (one map of keys 0
// to C with a label table), both carrying the run's brain-models map unchanged.
//
// GIFTI (`.func.gii`, `.shape.gii`, `.label.gii`): an XML file of data arrays, each in ASCII,
// Base64Binary, GZipBase64Binary or ExternalFileBinary encoding, of either byte order. A run is
// one 1-D array of V vertices per volume, or one 2-D array of V rows (vertices) by T columns
// (volumes) in either indexing order. A mask is one array of V values. The maps go to a
// `.func.gii` (one named array per cluster), the labels to a `.label.gii` (one int32 array with
// the file's label table); the run's file-level meta data (its anatomical structure) is kept.
//
// Every read is bounded: a CIFTI extension of at most kSurfaceXmlLimit bytes, a GIFTI file of at
// most kSurfaceFileLimit bytes, and every array's decoded bytes exactly what its dimensions and
// data type ask for. A point with any sample that is not a finite number is left out of the run
// (all its samples 0), counted and warned about as for volumes. Every function returns false with
// one line "cannot read 'FILE': problem" (or "cannot write ...") and prints nothing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host_state.h"
#include "nifti_io.h"

namespace mzhost {

constexpr std::size_t kSurfaceXmlLimit = std::size_t{256} << 20;  // 256 MB of CIFTI XML
constexpr std::size_t kSurfaceFileLimit = std::size_t{4} << 30;   // 4 GB of GIFTI file

enum class SurfaceFormat { None, Cifti, Gifti };

// The format a run or mask file is read as, from its name: ".dtseries.nii", ".dscalar.nii" and
// ".dlabel.nii" (also gzip-compressed) are CIFTI-2; a name ending in ".gii" is GIFTI; anything
// else is a NIfTI image (None).
SurfaceFormat surfaceFormatOfName(const std::string& path);

// What a surface run keeps for its masks and outputs.
struct SurfaceSpace {
  SurfaceFormat format = SurfaceFormat::None;
  long long points = 0;  // G: grayordinates or vertices
  // CIFTI: the run's brain-models map as XML (copied into every output) and a normal form of
  // its content, which a mask's must equal; a summary ("CIFTI_STRUCTURE_CORTEX_LEFT: 29696
  // vertices", ...) for messages and the report.
  std::string brainModelsXml, brainModelsKey;
  std::vector<std::string> structures;
  // CIFTI: the run's series map as XML, for writing the run back (its start and length changed).
  std::string seriesXml;
  // GIFTI: the file-level meta data as XML (empty when there is none).
  std::string metaDataXml;
  // The data files the run's arrays were read from, beside the run itself: inputs that no
  // output may replace.
  std::vector<std::string> externalFiles;
};

// The surface description of a space read by this unit, or null for a NIfTI image's.
inline const SurfaceSpace* surfaceOf(const ImageSpace& space) { return space.surface.get(); }

bool readRunSurface(const std::string& path, VtcDocument& vtc, std::string& reason);

// A file of maps over a surface (`.dscalar.nii`, `.func.gii`: one map per row or array, at least
// one) read as readRunSurface reads a run: map m of point g at g * M + m, M in the space's nt.
bool readMapsSurface(const std::string& path, VtcDocument& maps, std::string& reason);

// Whether two surface spaces hold the same points: one format, the same number of points and,
// for CIFTI, the same brain models.
bool sameSurface(const ImageSpace& a, const ImageSpace& b);

// `run` is the space of the linked surface run; the mask must be of its format and describe the
// same points (CIFTI: the same brain models; GIFTI: the same number of vertices).
bool readMaskSurface(const std::string& path, const ImageSpace& run, MaskDocument& mask,
                     std::string& reason);

// The bytes of a file of named float maps over the run's points (`.dscalar.nii` or `.func.gii`
// by the run's format): maps[m] holds G values, names[m] its name.
bool surfaceScalarsFile(const ImageSpace& run, const std::vector<const float*>& maps,
                        const std::vector<std::string>& names, std::string& bytes,
                        std::string& reason);

// The bytes of a label file (`.dlabel.nii` or `.label.gii`): labels[g] in 0..names.size(),
// key 0 "unassigned", key k names[k - 1]. `mapName` names the CIFTI label map.
bool surfaceLabelsFile(const ImageSpace& run, const std::vector<short>& labels,
                       const std::vector<std::string>& names, const std::string& mapName,
                       std::string& bytes, std::string& reason);

// The bytes of a time series over the run's points in its format (`.dtseries.nii` or `.func.gii`
// of one array per volume): samples voxel-major, `volumes` per point, the first of them volume
// `firstVolume` of the run as read (the series start moves by that many steps).
bool surfaceSeriesFile(const ImageSpace& run, const float* samples, std::size_t volumes,
                       int firstVolume, std::string& bytes, std::string& reason);

// The endings of the maps' and labels' files for a run of `format`: ".dscalar.nii" and
// ".dlabel.nii", or ".func.gii" and ".label.gii".
const char* surfaceMapsEnding(SurfaceFormat format);
const char* surfaceLabelsEnding(SurfaceFormat format);

// Base64 (RFC 4648, with padding) of bytes, and back; decoding skips white space and fails on
// any other character that is not of the alphabet or on a wrong length.
std::string base64Encode(const unsigned char* data, std::size_t size);
bool base64Decode(const char* text, std::size_t size, std::vector<unsigned char>& out);

}  // namespace mzhost

// NIfTI input and output of the stand-in host, through the NIfTI reference C library.
//
// readRunNifti turns a 4-D NIfTI-1 or NIfTI-2 file (.nii or .nii.gz) into the VTC document the
// plug-in clusters: a header whose bounding box is 0..NX, 0..NY, 0..NZ at Resolution 1, and the
// samples transposed from NIfTI order (x fastest, time slowest) into the voxel-major layout
// (sample t of grid voxel g at g * T + t). int16 data without scaling stays 16-bit (DataType
// 1); every other real type becomes float with scl_slope and scl_inter applied (DataType 2).
// The image's space (its header without the data) travels in the document's `origin` as a
// std::shared_ptr<const ImageSpace>, for the mask check and for writing the maps.
//
// A run needs at least 2 volumes. A voxel with any sample that is not a finite number (NaN, an
// infinity, or a value that scaling takes beyond float) is left out of the run: all its samples
// are 0, so the plug-in drops it as a voxel of mean 0. The space counts such voxels and holds
// one warning line about them.
//
// readMaskNifti reads a 3-D mask on the run's grid: one byte per grid voxel, 1 where the value
// is non-zero (infinities included), 0 elsewhere; NaN counts as outside, and its voxels are
// counted and warned about in the mask's space. A mask that cannot be read or does not lie on
// the run's grid in its space is refused: the command line ends there, the terminal asks again.
//
// Both read the header once, from a regular file only (input_file.h). In a single file (.nii,
// .nii.gz) the data must start at or past the end of the header and its extension flags: a
// vox_offset that is not a whole number at least 352 (NIfTI-1) or 544 (NIfTI-2) is refused. The
// data file of a .hdr/.img pair may start at any offset from 0.
//
// writeMapsNifti writes the NR-VMPs as one float32 NIfTI of C volumes in the run's space:
// dimensions, spatial pixdim, sform and qform as read, volume c holding map "Cluster c + 1".
//
// Every function returns false on failure with `reason` set to one line that names the file
// and the problem, e.g. "cannot read 'bold.nii': 3-D image, a run needs 4 dimensions". No
// function ends the process or prints anything; the library's own messages are silenced.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_state.h"

namespace mzhost {

struct ImageSpaceHeader;  // the library's image header, kept without data
struct SurfaceSpace;      // a surface run's grayordinates or vertices (surface_io.h)

// No fMRI run takes minutes per volume: a longer TR in seconds is a TR in milliseconds whose
// unit code says seconds.
constexpr double kLongestTrSeconds = 100;

// The space of a NIfTI image, taken from its header.
struct ImageSpace {
  int nx = 0, ny = 0, nz = 0;  // grid dimensions
  int nt = 0;                  // volumes (4th dimension)
  int niftiVersion = 1;        // 1 or 2, the format the file was in
  // The repetition time in seconds from pixdim[4] and the header's time unit (s, ms, us), or 0
  // when the header gives none. A NIfTI-1 header's float32 is read as the shortest decimal that
  // rounds to it (0.7, not 0.699999988), then converted by its unit. A header with an unknown
  // time unit is read as seconds and says so in trUnitAssumed.
  double trSeconds = 0;
  bool trUnitAssumed = false;
  // The header gives its TR in seconds but above 100 s: a TR in milliseconds with the wrong
  // unit code. runRepetitionTime refuses it.
  bool trTooLong = false;
  long long nonFiniteVoxels = 0;      // a run's voxels left out for a sample that is not finite
  long long notANumberVoxels = 0;     // a mask's voxels whose value is NaN, taken as outside
  std::vector<std::string> warnings;  // one line each, naming the file, for the host to show
  std::shared_ptr<const ImageSpaceHeader> header;
  // A surface run (CIFTI-2 or GIFTI): its G points form the G x 1 x 1 grid; no header then.
  std::shared_ptr<const SurfaceSpace> surface;
};

// The space kept in a document read by this unit, or null for any other document.
const ImageSpace* imageSpaceOf(const std::any& origin);

bool readRunNifti(const std::string& path, VtcDocument& vtc, std::string& reason);

// The threads that transpose a run's samples as they are read (1 to 1024; 0: MZ_THREADS when
// set, else the cores the process may run on). The samples are the same at any count.
void setReadingThreads(int threads);

// `run` is the space of the linked run: the mask must have its dimensions and, where both
// images carry an sform (else a qform), the same voxel-to-world transform.
bool readMaskNifti(const std::string& path, const ImageSpace& run, MaskDocument& mask,
                   std::string& reason);

// Writes `maps` (every map's voxel array on the run's grid) to `path`, gzip-compressed when
// `compress` is true, as NIfTI-2 when the run was NIfTI-2 and NIfTI-1 otherwise. A partly
// written file is left in place for the caller, who writes to a temporary name.
bool writeMapsNifti(const std::string& path, bool compress, const ImageSpace& run,
                    const NrVmpSet& maps, std::string& reason);

// Volumes on the run's grid for writeVolumesNifti: each pointer holds nx * ny * nz samples of
// `datatype` (NIFTI_TYPE_FLOAT32 or NIFTI_TYPE_INT16) in NIfTI order; the header carries the
// description, the intent name and the display range given here.
struct ImageVolumes {
  int datatype = 16;  // NIFTI_TYPE_FLOAT32
  std::vector<const void*> volumes;
  std::string description, intentName;
  float calMin = 0, calMax = 0;
  bool volumeAxis = true;  // false: a single volume is written as a 3-D image
};

// Writes `volumes` as one image in the run's space, as writeMapsNifti does for the maps.
bool writeVolumesNifti(const std::string& path, bool compress, const ImageSpace& run,
                       const ImageVolumes& volumes, std::string& reason);

}  // namespace mzhost

namespace mzhost {

// The voxel-to-world transform of an image's space in millimetres, row-major 3 x 4 (world =
// M * (i, j, k, 1)): the sform when its code is set, else the qform when set; false when the
// header has neither (or there is no header).
bool voxelToWorld(const ImageSpace& space, double matrix[12]);

}  // namespace mzhost

// The outputs of one run named as BIDS derivatives, and the data set's description.
//
// For the names of bids.h's derivativeNames (folder F, stem S = sub-01_task-faces_desc-fcm):
//   F/S_probseg.nii.gz    C float32 volumes: each used voxel's membership in cluster c, 0-1,
//                         0 at voxels not clustered
//   F/S_probseg.json      the run's choices, inputs and validity figures (the sidecar)
//   F/S_dseg.nii.gz       int16, the cluster of largest membership (a tie to the lower number),
//                         0 where no voxel was clustered or its memberships are not numbers
//   F/S_dseg.tsv          the look-up table of dseg: index and name
//   F/S_timeseries.tsv    the centre time courses, one column per cluster
// F is made when missing. Every file is begun in `outputs` (atomic_write.h; the label images
// through label_image.h) and put in place when the caller commits it; a name that is one of
// `inputs` (same device and inode) is refused.
//
// writeDatasetDescription writes DIR/dataset_description.json (a derivative data set with
// GeneratedBy naming mzhost and its version) when there is none; an existing one is kept.
// Without an output set it is put in place at once (the study's parent, before its runs).
#pragma once

#include <string>
#include <vector>

#include "atomic_write.h"
#include "bids.h"
#include "host_state.h"
#include "nifti_io.h"
#include "surface_io.h"

namespace mzhost {

struct RunDerivativePaths {
  std::string probseg, sidecar, dseg, dsegTable, timeseries;
};
// A surface run's (`format`, surface_io.h) probseg and dseg are in its own format:
// S_probseg.dscalar.nii and S_dseg.dlabel.nii, or S_probseg.func.gii and S_dseg.label.gii.
RunDerivativePaths runDerivativePaths(const DerivativeNames& names,
                                      SurfaceFormat format = SurfaceFormat::None);

// The label of every grid voxel (dseg's samples) from the maps (10 x membership).
std::vector<short> labelVolume(const NrVmpSet& maps);

bool writeRunDerivatives(const DerivativeNames& names, const ImageSpace& run, const NrVmpSet& maps,
                         const std::string& sidecarJson, const std::vector<std::string>& inputs,
                         OutputSet& outputs, RunDerivativePaths& written, std::string& reason);

bool writeDatasetDescription(const std::string& dir, const std::string& version,
                             std::string& reason);
// The same, begun in `outputs` and put in place with the run's other outputs.
bool writeDatasetDescription(const std::string& dir, const std::string& version, OutputSet& outputs,
                             std::string& reason);

// Every file writeRunDerivatives and writeDatasetDescription would write for `names`, in order
// (the description only when there is none yet): the run's planned outputs.
std::vector<std::string> plannedDerivatives(const DerivativeNames& names,
                                            SurfaceFormat format = SurfaceFormat::None);

// Whether `dir` may hold derivatives of a data set whose root is `rawRoot`: not the data set
// itself, not inside it (a subject's folder), except under its derivatives/ folder where BIDS
// keeps them. False with `reason`, which starts with `what` ("--derivatives 'out'").
bool checkDerivativesFolder(const std::string& dir, const std::string& rawRoot,
                            const std::string& what, std::string& reason);

}  // namespace mzhost

// What mzhost writes when the plug-in saves its maps: the maps as NIfTI, the centre time
// courses as TSV and the run's choices as JSON.
//
// A surface run (surface_io.h) gets its maps and labels in its own format instead, beside the
// same centres, sidecar and label table (mapOutputPaths).
//
// For a requested name ending in .nii or .nii.gz the maps go to that name; any other name gets
// .nii.gz appended. With the stem being the maps' name without that ending:
//   <stem>.nii[.gz]     C float32 volumes on the run's grid and in its space (nifti_io.h)
//   <stem>_centres.tsv  a header line with the map names, then one row per time point of the
//                       centre time courses (maps without a time course give "n/a")
//   <stem>.json         the run's inputs and choices, what the plug-in reported, the map names
//   <stem>_dseg.nii.gz  int16: the cluster of each voxel's largest membership, 0 where no voxel
//                       was used; <stem>_dseg.tsv its lookup table (index, name)
//   <stem>_probseg.nii.gz  with `probabilities`: the memberships in 0..1 (label_image.h)
// Every file is written under a temporary name in its final one's folder, as part of the
// invocation's OutputSet (atomic_write.h), which renames them into place with the other outputs
// once all are complete, so a failure leaves no half-written file. A name that is one of the
// run's input files (compared by device and inode) is refused, and so are maps with a value that
// is not a finite number (nothing is written then).
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atomic_write.h"
#include "host_state.h"
#include "nifti_io.h"
#include "plugin_extensions.h"
#include "surface_io.h"

namespace mzhost {

// The choices of one run as the dialogs were answered (values after the host's range rules).
struct RunDescription {
  std::string vtcPath;
  std::string maskPath;  // empty: no mask asked for
  bool maskLoaded = false;
  long long nonFiniteVoxels = 0;  // voxels of the run left out: a sample was not a finite number
  std::string protocolPath;       // empty: no event-related averaging
  int pre = 0, post = 0;
  int condition = 0;  // 1-based
  std::string conditionName;
  std::string pcaMode = "none";  // "none", "number" or "share"
  int pcaComponentsAsked = 0;    // with "number"
  float pcaShareAsked = 0;       // with "share", in percent
  int clusters = 0;
  std::optional<unsigned int> seed;  // none: the plug-in seeded with the calendar time
  std::optional<ClusteringRunSummary> summary;
  bool probabilities = false;  // --probabilities: <stem>_probseg.nii.gz is written too
  // What the host did to the run before the plug-in saw it (BIDS look-ups, skipped volumes,
  // cleaning) as (label, text) lines for the report; the same for the sidecar is its
  // "preparation" member.
  std::vector<std::pair<std::string, std::string>> preparationLines;
  // Further members of the sidecar, each a key and its JSON value, written in order before the
  // map names (the preparation, the run's provenance, its clustering starts, degenerate
  // findings). Set with setSidecarMember.
  std::vector<std::pair<std::string, std::shared_ptr<const nlohmann::ordered_json>>> sidecarMembers;
};

struct MapOutputPaths {
  std::string maps, centres, sidecar;
  std::string dseg, dsegTable, probseg;  // label images (label_image.h); probseg on request
  bool compressed = true;
  // Every file of the set, for the checks before a run.
  std::vector<std::string> all() const {
    return {maps, centres, sidecar, dseg, dsegTable, probseg};
  }
};

// The names for a requested one. For a surface run (`format`, of the run's name) the maps go to
// <stem>.dscalar.nii or <stem>.func.gii, the labels to <stem>.dlabel.nii or <stem>.label.gii and
// the memberships to <stem>_probseg.dscalar.nii or <stem>_probseg.func.gii; the stem is the
// requested name without any of these endings or .nii, .nii.gz, .gii.
MapOutputPaths mapOutputPaths(const std::string& requested,
                              SurfaceFormat format = SurfaceFormat::None);

// Writes the files for `maps` in the run's space into `outputs` (renamed into place when the
// caller commits it). `inputs` are the run's input files, which are never overwritten. False
// with `reason` (one line) on failure; the caller then discards `outputs`.
bool writeMapOutputs(const std::string& requested, const ImageSpace& run, const NrVmpSet& maps,
                     const RunDescription& description, const std::vector<std::string>& inputs,
                     OutputSet& outputs, MapOutputPaths& written, std::string& reason);

// Sets the sidecar member `key` to `value`: in its place when the member is there already,
// otherwise after the members set before it.
void setSidecarMember(RunDescription& description, const std::string& key,
                      const nlohmann::ordered_json& value);

// The sidecar of the maps, and its text; the text of the centres file. For the writers (the
// derivatives add their own members to the sidecar) and for tests.
nlohmann::ordered_json runSidecar(const RunDescription& description, const NrVmpSet& maps,
                                  const MapOutputPaths& paths);
std::string runSidecarJson(const RunDescription& description, const NrVmpSet& maps,
                           const MapOutputPaths& paths);
std::string centresTsv(const NrVmpSet& maps);

// The name a map's NUL-terminated buffer holds.
std::string mapName(const NrVmp& map);

}  // namespace mzhost

// BIDS file names, the files a run's name leads to, and the names of the derivatives written
// for it.
//
// A BIDS name is `key-label` entities joined by '_', a suffix and an extension:
// `sub-01_task-faces_run-1_bold.nii.gz`. parseBidsName takes a path, keeps its folder, and
// accepts the name only when it starts with `sub-`, every key is lowercase letters and digits
// and every label letters and digits: a label from a file name or a command line is never
// allowed to hold '/', '.' or anything else that could move a path built from it.
//
// findCompanion looks for the one file a run goes with: among the files in the run's folder
// (and, with `climb`, in the folders above it up to the data set's root, the one holding
// dataset_description.json, the nearest folder with a candidate winning; without such a root
// within three levels above the run, no folder above the run is read) those named with `suffix` and
// one of `extensions`, whose `required` entities have the given labels and whose other entities all
// appear in the run's name with the same label (keys in `excludedKeys` of the run aside), the
// one with most entities wins. Several equally specific candidates are refused as ambiguous,
// naming them; no candidate at all gives an empty path and true.
//
// The look-ups of a run named `sub-01_task-faces_bold.nii.gz`:
//   sidecar    sub-01_task-faces_bold.json (BIDS inheritance: also task-faces_bold.json above)
//   events     sub-01_task-faces_events.tsv (space, res, den and desc of the run aside)
//   mask       sub-01_task-faces_desc-brain_mask.nii.gz, beside the run
//   confounds  sub-01_task-faces_desc-confounds_timeseries.tsv (or _regressors.tsv), beside it
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mzhost {

struct BidsName {
  std::string folder;  // the path's folder, "." when it has none
  std::vector<std::pair<std::string, std::string>> entities;  // in the name's order
  std::string suffix;                                         // "bold"
  std::string extension;                                      // ".nii.gz", with its dot
  const std::string* entity(const std::string& key) const;
};

bool validBidsLabel(const std::string& label);

// False with `reason` ("'NAME' is not a BIDS file name: ...") when the name is not one.
bool parseBidsName(const std::string& path, BidsName& name, std::string& reason);

// The file name of `entities`, `suffix` and `extension`.
std::string bidsFileName(const std::vector<std::pair<std::string, std::string>>& entities,
                         const std::string& suffix, const std::string& extension);

struct CompanionQuery {
  std::string suffix;
  std::vector<std::string> extensions;
  std::map<std::string, std::string> required;
  std::set<std::string> excludedKeys;
  bool climb = false;
};

bool findCompanion(const BidsName& run, const CompanionQuery& query, std::string& path,
                   std::string& reason);

// The data set's root for a run in `runFolder`: the nearest folder at or up to three levels
// above it that holds dataset_description.json (sub-01/ses-1/func lies three below), or ""
// when there is none.
std::string dataSetRootAbove(const std::string& runFolder);

// The four look-ups above.
CompanionQuery sidecarQuery();
CompanionQuery eventsQuery();
CompanionQuery brainMaskQuery();
std::vector<CompanionQuery> confoundsQueries();  // tried in order, the first that finds wins

// The raw run that a preprocessed run `run` (from a derivatives folder) comes from, as a name to
// look companions up with: its entities, in raw/sub-X[/ses-Y]/func. Refused, with `reason`,
// when that folder is missing.
std::optional<BidsName> rawRunOf(const BidsName& run, const std::string& raw, std::string& reason);

// The preprocessed runs of raw run `raw` in the derivatives folders `dirs` (a pipeline's
// output such as fMRIPrep's): *_bold.nii[.gz] and *_bold.dtseries.nii (grayordinates) in
// dir/sub-X[/ses-Y]/func that carry every entity of the raw run with its label, and besides
// only space, res, den, cohort and desc; with
// `space` not empty, only those of that space. Exactly one must fit: none, or several (two
// spaces, say), is refused with `reason` naming them.
bool findPreprocessedRun(const BidsName& raw, const std::vector<std::string>& dirs,
                         const std::string& space, std::string& path, std::string& reason);

// The derivatives of a run under `dir`: the folder dir/sub-X[/ses-Y]/func and the stem of
// every output's name, the run's entities with its desc replaced by `desc` (desc comes last,
// as BIDS orders entities): "sub-01_task-faces_desc-fcm". The names keep what tells runs
// apart: where another run in the run's folder (same suffix, a NIfTI beside a NIfTI) differs
// from it in its desc alone, the run's desc label follows `desc`, its first letter capitalised:
// desc-preproc and desc-smooth runs become desc-fcmPreproc and desc-fcmSmooth.
struct DerivativeNames {
  std::string root;  // the derivatives folder itself
  std::string folder;
  std::string stem;
  std::string path(const std::string& suffixAndExtension) const {
    return folder + "/" + stem + "_" + suffixAndExtension;
  }
};
DerivativeNames derivativeNames(const std::string& dir, const BidsName& run,
                                const std::string& desc);

// Whether `label` is a desc that derivativeNames made from `desc`: "fcm", "fcmPreproc".
bool isDerivativeDesc(const std::string& label, const std::string& desc);

// Refuses, naming both runs, a run of the run's folder whose derivatives under `dir` would have
// the names of the run's own (bold.nii beside bold.nii.gz): true when there is none.
bool checkDerivativeNamesApart(const std::string& dir, const BidsName& run, const std::string& desc,
                               std::string& reason);

}  // namespace mzhost

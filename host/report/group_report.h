// The group level of a study: every participant's run read back from its derivatives, the
// clusters matched across participants, and a report.
//
// Clusters carry no name that agrees across runs (each run starts from its own random
// memberships), so they are matched by their centre time courses: the first participant's
// clusters are the reference, and each other participant's clusters are assigned to them one
// to one so that the summed Pearson correlation of matched centres is largest, an optimal
// assignment found by the Hungarian algorithm (Kuhn and Munkres, in the O(n^3) form with
// potentials, written here). A participant whose centres have another length than the
// reference's (other volumes, another averaging window) or another number of clusters is
// reported and left out of the matching. The agreement of a reference cluster is the mean and
// the smallest correlation of its matched centres.
#pragma once

#include <string>
#include <vector>

#include "nifti_io.h"

namespace mzhost {

// For a cost matrix of n rows and m >= n columns (cost[i][j]), the column assigned to each row
// so that the summed cost is smallest, each column used at most once.
std::vector<int> optimalAssignment(const std::vector<std::vector<double>>& cost);

// Pearson correlation of two equally long series; 0 when either is constant.
double pearson(const std::vector<double>& a, const std::vector<double>& b);

struct ParticipantRun {
  std::string participant;  // the label, "01"
  std::string sidecar;      // the run's *_desc-fcm_probseg.json
  int clusters = 0;
  double partitionCoefficient = 0, partitionEntropy = 0;  // NaN when not known
  std::vector<int> sizes;
  std::vector<std::string> warnings;         // degenerate findings and problems
  std::vector<std::vector<double>> centres;  // [cluster][time point]
  std::string probseg;                       // the run's membership maps; "" when not known
};

// Reads a run's sidecar and its centre time courses; false with `reason`.
bool readParticipantRun(const std::string& sidecarPath, const std::string& participant,
                        ParticipantRun& run, std::string& reason);

struct GroupMatching {
  int reference = -1;                     // the run whose clusters the others are matched to
  std::vector<std::vector<int>> cluster;  // [run][reference cluster]: the run's cluster, -1
  std::vector<std::vector<double>> r;     // [run][reference cluster]: the correlation
  // One line per run not matched, and per cluster left unmatched because its centre time
  // course (or the reference's) is not finite: it has no correlation to be matched by.
  std::vector<std::string> leftOut;
  std::vector<double> meanR, minR;  // per reference cluster, over the matched runs
};

GroupMatching matchClusters(const std::vector<ParticipantRun>& runs);

// The group's mean membership map of each reference cluster: at every voxel, the mean over
// the matched runs of each run's membership in its cluster matched to it. Made only where every
// matched run's maps (NIfTI probseg) lie on one grid with one voxel-to-world transform (within
// 1e-4 mm), as runs in a template space (MNI) do; otherwise `reason` says which run differs.
struct GroupMaps {
  bool made = false;
  std::string reason;
  ImageSpace space;                      // the reference run's maps' space
  std::vector<std::vector<float>> mean;  // [reference cluster][grid voxel, NIfTI order]
  std::vector<std::string> averaged;     // the participants averaged ("sub-01", ...)
  std::vector<std::string> sources;      // their probseg files
};
GroupMaps groupMeanMaps(const std::vector<ParticipantRun>& runs, const GroupMatching& m);

// The sidecar of the group's mean maps: what each volume holds and the matching behind it.
std::string groupMapsSidecar(const std::vector<ParticipantRun>& runs, const GroupMatching& m,
                             const GroupMaps& maps);

std::string groupMatchingTsv(const std::vector<ParticipantRun>& runs, const GroupMatching& m);
std::string groupJson(const std::vector<ParticipantRun>& runs, const GroupMatching& m);
// The report: the validity table, the matching as a table and as a heat map of the
// correlations, per reference cluster the matched centre time courses overlaid with their mean
// and its spread (one standard deviation), and the group's mean maps when `maps` holds them.
std::string groupReportHtml(const std::vector<ParticipantRun>& runs, const GroupMatching& m,
                            const GroupMaps* maps = nullptr);

}  // namespace mzhost

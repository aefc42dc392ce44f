// The HTML report of mzhost: one self-contained page (no external resource; its images are
// PNG data: URIs, its plots inline SVG, and its content security policy refuses anything else)
// about one clustering run or a sweep of runs over the number of clusters.
//
// For each run: the inputs and choices, V, T, L, K, C, the iterations and the objective; the
// partition coefficient and entropy (validity.h); and for each cluster a montage of axial
// slices of its membership map over the run's mean image with the colour legend, its centre
// time course (with averaging: against the volumes from the onset, the baseline window shaded
// and the onset marked), and its size. A sweep adds a table and plots of the validity figures
// across C, with the C each figure favours (the highest partition coefficient, the lowest
// partition entropy, the smaller C on a tie) among the runs that are not degenerate, or a line
// saying that every run is; each run's details follow, the one the partition coefficient
// favours opened. A degenerate run (validity.h) gets a banner that names what to try.
//
// reportHtml builds the page and cannot fail (an image that cannot be encoded is replaced by a
// line saying so). writeReport writes it into `outputs` (a temporary name in `path`'s folder,
// renamed into place with the run's other outputs; a device or pipe such as /dev/stdout is
// written in place); it refuses a path that is one of `inputs`, and returns false with one line
// naming the file and the problem.
#pragma once

#include <string>
#include <vector>

#include "figures.h"
#include "host_state.h"
#include "map_output.h"
#include "validity.h"

namespace mzhost {

struct ReportRun {
  RunDescription description;  // the answers and what the plug-in reported
  NrVmpSet maps;               // as the run left them in the host
  std::string savedMaps;       // where the maps were written; empty: not saved
  PartitionSummary partition;
  DegenerateFindings degenerate;  // a degenerate run gets a banner and is never favoured
};

struct ReportData {
  VoxelGrid grid;
  std::vector<float> meanImage;  // one per grid voxel: the run's mean over its volumes
  int volumes = 0;               // T
  double trSeconds = 0;          // 0: not known
  std::vector<int> onsets;       // start volumes (from 1) of the averaged condition
  bool sweep = false;            // --clusters A-B
  int sweepFirst = 0, sweepLast = 0;
  std::vector<int> skippedClusters;  // numbers of the range above the number of voxels
  std::vector<ReportRun> runs;       // in the order they ran
  Orientation orientation;           // how the grid lies in the world, for the slices
  // A surface run (CIFTI-2 or GIFTI): its grid is G points in a row, so there are no slices to
  // show; the run is described by its points ("grayordinates" or "vertices") and, for CIFTI,
  // its brain models.
  bool surface = false;
  std::string surfaceKind;
  std::vector<std::string> surfaceParts;
  // Where the result came from, as (label, plain text) rows: software, command line, start
  // time, each input with its size and modification time.
  std::vector<std::pair<std::string, std::string>> provenance;
};

// The mean over time of every grid voxel of a VTC document (samples voxel-major).
std::vector<float> meanOverTime(const VtcDocument& vtc);

// The favoured numbers of clusters among the runs; 0 where no run has a finite figure.
struct FavouredClusters {
  int byCoefficient = 0, byEntropy = 0;
};
FavouredClusters favouredClusters(const std::vector<ReportRun>& runs);

std::string reportHtml(const ReportData& data);

bool writeReport(const std::string& path, const ReportData& data,
                 const std::vector<std::string>& inputs, OutputSet& outputs, std::string& reason);

}  // namespace mzhost

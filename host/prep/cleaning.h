// Cleaning a run before it is handed to the plug-in, as neuroimagers do before clustering:
// the first, non-steady volumes dropped, and a linear trend, a slow cosine drift and the
// columns of a confounds table removed from every voxel's time course.
//
// The regressors are removed together, in one least-squares fit per voxel, in double
// precision. The design's columns are taken in a fixed order (the constant, the centred linear
// trend, the cosine drift basis, then the confounds in the order the user listed them), and
// each is orthogonalised against the basis of the columns kept before it by modified
// Gram-Schmidt, run twice, in ascending sample order. A column whose residual is at most
// kSetAsideTolerance of its own norm adds nothing the earlier ones do not span: it is set aside
// and named, so of two collinear regressors the later one is named. The rule is relative to
// each column's own norm (a column is first divided by a power of two near its largest
// magnitude, which is exact), so a regressor's units never matter, and it is the project's own
// arithmetic: the same columns are set aside and the same basis Q1 is formed on every machine,
// with no LAPACK or BLAS involved. Every voxel's time course y then becomes
// y - Q1 (Q1^T y) + mean(y) in the host's own loops, in a fixed order (4 T r operations a
// voxel), so that the voxel keeps its mean intensity (the plug-in selects voxels on their
// signal) and loses exactly its projection on the design's column space. A voxel with a sample
// that is not a finite number, or whose samples are all 0, is left as it is.
//
// The cosine drift basis is the high-pass filter of the field's general-linear-model tools:
// for a cut-off period P seconds over T volumes of TR seconds, the K = floor(2 T TR / P)
// columns sqrt(2/T) cos(pi k (2t + 1) / (2T)), k = 1..K, t = 0..T-1 (periods longer than P).
//
// A run that is cleaned is handed over as float samples (DataType 2) whatever it was stored as.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "confounds.h"
#include "host_state.h"

namespace mzhost {

struct CleaningChoices {
  int skipVolumes = 0;
  bool detrend = false;
  std::optional<double> highPassSeconds;  // the cut-off period of the cosine drift basis
  std::string confoundsPath;              // empty: no confounds table
  std::vector<std::string> confoundPatterns;
  bool regresses() const {
    return detrend || highPassSeconds.has_value() || !confoundPatterns.empty();
  }
};

// The design of the fit: `names.size()` columns of `volumes` rows, column-major, the constant
// first.
struct CleaningDesign {
  int volumes = 0;
  std::vector<std::string> names;
  std::vector<double> columns;
  const double* column(std::size_t c) const { return columns.data() + c * volumes; }
};

// A column whose residual after the earlier columns is at most this fraction of its own norm
// is set aside: the tolerance linear-model fits in statistics packages use (R's lm: 1e-7). It
// sets aside a repeated column even when one copy was rounded to 8 significant digits in a
// table, and keeps a column that brings a direction of its own of more than a ten-millionth of
// its norm.
constexpr double kSetAsideTolerance = 1e-7;

// The number of cosine drift columns for a cut-off period; 0 when T * TR is below half of it.
int cosineDriftCount(int volumes, double trSeconds, double cutoffSeconds);

CleaningDesign cleaningDesign(int volumes, double trSeconds, bool detrend,
                              std::optional<double> highPassSeconds,
                              const SelectedConfounds& confounds);

struct CleaningSummary {
  int skippedVolumes = 0;
  int keptVolumes = 0;
  std::vector<std::string> regressors;  // every column of the design, the constant first
  std::vector<std::string> setAside;    // columns that added nothing (collinear or all 0), in order
  int rank = 0;
  long long cleanedVoxels = 0;
  long long untouchedVoxels = 0;  // all 0, or a sample that is not a finite number
};

// Drops the first `count` volumes of the run (0 <= count < T): the samples, the header's
// NrOfVolumes and the volume count of the image space it carries.
void skipLeadingVolumes(VtcDocument& run, int count);

// Moves every start volume of the protocol `count` volumes earlier, after the leading volumes
// were dropped; an event that then starts before volume 1 is dropped with a note.
void shiftProtocol(ProtocolDocument& protocol, int count, std::vector<std::string>& notes);

// Removes the design's fit from every voxel of the run (whose volume count must equal the
// design's). False with `reason` when the design has no column, a regressor holds a value that
// is not a finite number, or the kept columns span every volume.
bool removeDesign(const CleaningDesign& design, VtcDocument& run, CleaningSummary& summary,
                  std::string& reason);

// The same on plain double time courses: `voxels` rows of `volumes` samples each, in place.
bool removeDesignFromSeries(const CleaningDesign& design, double* series, long long voxels,
                            CleaningSummary& summary, std::string& reason);

}  // namespace mzhost

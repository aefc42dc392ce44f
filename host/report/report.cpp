#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "figures.h"
#include "host_records.h"
#include "text.h"

namespace mzhost {

namespace {

// At most this many slices per cluster, each about this many pixels across.
constexpr int kSlicesPerCluster = 6;
constexpr int kSlicePixels = 100;

// NaN and the infinities come out as words, so the page can show them in a table cell. A very long
// number is cut at 63 characters by snprintf.
std::string number(double value, int decimals) {
  if (std::isnan(value)) return "not a number";
  if (std::isinf(value)) return value > 0 ? "infinite" : "minus infinite";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string general(double value) {
  if (!std::isfinite(value)) return number(value, 0);
  return significant(value, 6);
}

std::string html(const std::string& text) { return escapeHtml(text); }

// A path ending in a slash gives an empty name, for which pageOpening writes "a run".
std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only exactly 1 takes the singular, so 0 reads "0 voxels". The forms may hold a verb too, as in
// "voxel holds" and "voxels hold".
std::string plural(long long n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Neither argument is escaped here, because values bring their own markup. Plain text from outside
// has to go through html() before it is passed in.
std::string row(const std::string& name, const std::string& value) {
  return "<tr><th scope=\"row\">" + name + "</th><td>" + value + "</td></tr>\n";
}

// The protocol path is the only switch for averaging: the wording, the time axis and the captions
// all depend on it.
bool averaged(const RunDescription& d) { return !d.protocolPath.empty(); }

// Trials averaged: the first and the last trial are dropped when their window leaves the run.
struct Trials {
  int total = 0, used = 0;
};
// Tests only the outermost onsets, so they must be in ascending order; those in between count as
// used. Onsets are volume numbers from 1. With onsets 2, 20 and 38, pre 3, post 10 and 45 volumes,
// the first window would start at -1 and the last end at 48, so 1 of 3 trials is used. A single
// trial that fails both tests would give -1, which the max turns into 0.
Trials trialsOf(const ReportData& data, const RunDescription& d) {
  Trials t;
  const std::vector<int>& s = data.onsets;
  t.total = static_cast<int>(s.size());
  if (s.empty()) return t;
  const int first = s.front() - d.pre < 1 ? 1 : 0;
  const int last = s.back() + d.post > data.volumes ? t.total - 2 : t.total - 1;
  t.used = std::max(0, last - first + 1);
  return t;
}

std::string averagingText(const ReportData& data, const RunDescription& d) {
  if (!averaged(d)) return "none: every used voxel's whole time course, z-normalised, is clustered";
  std::string text = "around the onsets of condition ";
  text += d.conditionName.empty() ? std::to_string(d.condition)
                                  : "&ldquo;" + html(d.conditionName) + "&rdquo; (number " +
                                        std::to_string(d.condition) + ")";
  text += ", from " + plural(d.pre, "volume", "volumes") + " before to " +
          plural(d.post, "volume", "volumes") + " after each onset";
  const Trials t = trialsOf(data, d);
  // Without onsets the count is left out, as "0 of 0 trials" would say nothing.
  if (t.total > 0)
    text +=
        "; " + std::to_string(t.used) + " of " + plural(t.total, "trial", "trials") + " averaged";
  text += "; protocol <code>" + html(d.protocolPath) + "</code>";
  return text;
}

std::string pcaText(const RunDescription& d) {
  const bool applied = d.summary && d.summary->pcaApplied;
  std::string kept = d.summary ? plural(d.summary->dimensions, "component", "components") : "";
  if (applied)
    kept += d.summary->pcaSolver == kPcaSolverCovariance ? ", found through the covariance matrix"
                                                         : ", found by svdcmp";
  if (d.pcaMode == "number")
    return "keep " + plural(d.pcaComponentsAsked, "component", "components") +
           (applied ? " (" + kept + " kept)" : "");
  if (d.pcaMode == "share")
    return "keep " + number(d.pcaShareAsked, 1) + " % of the summed singular values" +
           (applied ? ": " + kept + " kept" : "");
  return "none";
}

// A mask that was asked for but not loaded is still named, with a remark, so the page does not
// suggest that it limited the voxels.
std::string maskText(const RunDescription& d) {
  if (d.maskPath.empty()) return "none (voxels whose time course has a mean of 0 are left out)";
  return "<code>" + html(d.maskPath) + "</code>" +
         (d.maskLoaded ? "" : " (could not be loaded: the run went on without a mask)");
}

// The summary knows the seed really used, even when it came from the clock; without a summary only
// the request can be shown. Starts use consecutive seeds in this text: a first seed of 7 with 5
// starts reads "seeded 7 to 11".
std::string seedText(const RunDescription& d) {
  if (d.summary) {
    const ClusteringRunSummary& s = *d.summary;
    std::string text = std::to_string(s.firstSeed) + (d.seed ? "" : " (the calendar time)");
    if (s.restarts > 1)
      text += "; " + std::to_string(s.restarts) + " starts seeded " + std::to_string(s.firstSeed) +
              " to " + std::to_string(s.firstSeed + static_cast<unsigned>(s.restarts - 1)) +
              ", start " + std::to_string(s.keptStart) + " (seed " + std::to_string(s.seed) +
              ") kept for its lowest objective";
    return text;
  }
  return d.seed ? std::to_string(*d.seed) : "the calendar time";
}

// A sweep's seeds: the first seed is the same for every C, but which start was kept is each
// C's own, so with restarts each C gets its own line.
std::string sweepSeedText(const ReportData& data) {
  const RunDescription& first = data.runs.front().description;
  bool restarted = false;
  for (const ReportRun& run : data.runs)
    restarted = restarted || (run.description.summary && run.description.summary->restarts > 1);
  if (!restarted) return seedText(first);
  std::string text;
  for (const ReportRun& run : data.runs) {
    if (!text.empty()) text += "<br>";
    text += "C = " + std::to_string(run.partition.clusters) + ": " + seedText(run.description);
  }
  return text;
}

// The fallback of 1.25, the stopping threshold and the limit of 2500 are fixed text, not read from
// the run. A change to those settings in the clustering has to be repeated here.
std::string fuzzifierText(const RunDescription& d) {
  std::string text = d.summary ? general(d.summary->fuzzifier) : std::string("1.25");
  if (d.summary && d.summary->fuzzifierAuto)
    text += " (estimated for " + plural(d.summary->usedVoxels, "voxel", "voxels") + " in " +
            plural(d.summary->dimensions, "dimension", "dimensions") + ")";
  return text +
         "; iterations stop when the objective changes by less than "
         "10<sup>&minus;4</sup>, at 2500 at most";
}

// A banner for a degenerate run: what was found and what to try.
std::string degenerateBanner(const ReportRun& run, bool named) {
  if (!run.degenerate.any()) return "";
  std::string out = "<div class=\"degenerate\" role=\"alert\"><strong>Degenerate result" +
                    (named ? " for C = " + std::to_string(run.partition.clusters) : "") +
                    ".</strong><ul>";
  const std::string advice =
      run.degenerate.advice.empty() ? std::string(kDegenerateAdvice) : run.degenerate.advice;
  for (const std::string& line : degenerateWarnings(run.degenerate)) {
    std::string what = line.substr(line.find(':') + 2);
    const std::string tail = "; " + advice;
    if (what.size() >= tail.size() &&
        what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
      what.resize(what.size() - tail.size());
    out += "<li>" + html(what) + ".</li>";
  }
  std::string sentence = advice;
  if (!sentence.empty()) sentence[0] = static_cast<char>(std::toupper(sentence[0]));
  out += "</ul>" + html(sentence) + ".</div>\n";
  return out;
}

// The x values of a centre time course: volumes from the onset with averaging (when the
// window matches the features), otherwise volumes from 1.
std::vector<double> timeAxis(const RunDescription& d, std::size_t features, bool& fromOnset) {
  std::vector<double> x(features);
  // The window counts the onset volume itself, hence the + 1: pre 2 and post 5 need 8 features,
  // and x then runs from -2 to 5. Any other length is numbered from 1.
  fromOnset = averaged(d) && features == static_cast<std::size_t>(d.pre + d.post + 1);
  for (std::size_t u = 0; u < features; ++u)
    x[u] = fromOnset ? static_cast<double>(u) - d.pre : static_cast<double>(u + 1);
  return x;
}

// Starts inverted, so that the first finite value sets both ends. A range still having low above
// high means that no finite value was found.
struct YRange {
  double low = INFINITY, high = -INFINITY;
};
// One range covers all centres of a run, so their separate plots share a y axis and heights can be
// compared by eye.
YRange rangeOfCentres(const NrVmpSet& maps) {
  YRange r;
  for (const NrVmp& m : maps.maps)
    for (float v : m.timeCourse)
      if (std::isfinite(v)) {
        r.low = std::min(r.low, static_cast<double>(v));
        r.high = std::max(r.high, static_cast<double>(v));
      }
  return r;
}

// Prepares labels, range and marks but adds no series; the caller does that, with x values from
// timeAxis. The features passed here should be the length of the course to be drawn, since it
// decides which kind of axis is labelled.
Plot centrePlot(const ReportData& data, const RunDescription& d, std::size_t features,
                const YRange& y) {
  Plot p;
  bool fromOnset = false;
  // Called for the flag alone, and the x values are dropped. Asking timeAxis keeps the label and
  // marks in step with the axis the caller draws.
  timeAxis(d, features, fromOnset);
  p.xLabel = fromOnset ? "volumes from the onset" : "volume";
  if (data.trSeconds > 0) p.xLabel += " (TR " + general(data.trSeconds) + " s)";
  // Every prepared time course is z-normalised (the average of the relative changes, with
  // averaging); with PCA the centre is brought back from the components without the mean
  // over voxels, so it is in the same units less that mean.
  const bool pca = d.summary && d.summary->pcaApplied;
  p.yLabel = pca ? "z-score less voxel mean" : "z-score";
  p.integerTicksX = true;
  // For an inverted range, where no centre has a finite value, the limits stay unset and svgPlot
  // chooses them.
  if (y.low <= y.high) {
    p.yMin = y.low;
    p.yMax = y.high;
  }
  if (fromOnset) {
    // The baseline is the part of the window before the onset, from -pre to 0 on this axis.
    p.band = std::array<double, 2>{-static_cast<double>(d.pre), 0.0};
    p.bandLabel = "baseline";
    p.markLines = {0.0};
    p.markLabel = "onset";
  } else {
    // This axis counts volumes from 1, as the onsets do, so they can be marked at their own
    // numbers.
    for (int onset : data.onsets) p.markLines.push_back(onset);
    if (!p.markLines.empty()) p.markLabel = "onsets";
  }
  return p;
}

// Draws the slices that show one cluster, each a PNG inside the page with its direction letters
// and height. A cluster without any membership gives a sentence in place of pictures.
std::string montageHtml(const ReportData& data, const std::vector<double>& storedMembership,
                        const GreyScale& grey, int cluster) {
  // Every volume redrawn in the canonical order: R to the right, A at the top, slices along S.
  const Orientation& o = data.orientation;
  const VoxelGrid grid = canonicalGrid(data.grid, o);
  // The grid and both volumes go through the same orientation, because axialSlice reads the two
  // volumes by the order of that one grid. Redrawing only one of them would lay the memberships
  // over the wrong voxels.
  const std::vector<float> background = canonicalVolume(data.grid, o, data.meanImage, NAN);
  const std::vector<double> membership = canonicalVolume(data.grid, o, storedMembership, -1.0);
  const std::vector<int> slices = slicesShowingCluster(grid, membership, kSlicesPerCluster);
  if (slices.empty())
    return "<p class=\"empty\">No voxel holds any membership in this cluster.</p>";
  // Rounds the target size up to a whole number of pixels per voxel, held between 1 and 8. A
  // longer side of 58 voxels gives 157 / 58 = 2 and a picture of 116 pixels; a side of 10 would
  // give 10 and is held at 8. The inner max keeps an empty grid from dividing by zero.
  const int zoom = std::max(1, std::min(8, (kSlicePixels + std::max(grid.nx, grid.ny) - 1) /
                                               std::max(1, std::max(grid.nx, grid.ny))));
  std::string out = "<div class=\"montage\">";
  for (int z : slices) {
    const RgbImage image = axialSlice(grid, background, grey, membership, z, zoom);
    // z counts slices of the canonical grid, yet sliceMillimetres wants the stored grid with its
    // orientation; passing the redrawn grid would apply the reordering twice. Without a known
    // transform there are no millimetres, so the slice number is shown.
    const std::string height = o.known ? number(sliceMillimetres(data.grid, o, z), 1) + " mm"
                                       : "slice " + std::to_string(z);
    std::string png, why;
    out += "<figure class=\"slice\">";
    // A picture that cannot be encoded is replaced by its reason, and the rest of the page is
    // still built.
    if (encodePng(image, png, why)) {
      // The nine children fill the three-column grid of the "oriented" style row by row: A above
      // the image, L and R beside it, P below, and empty spans in the corners. Leaving out an
      // empty span would move the letters to wrong sides.
      out +=
          "<div class=\"oriented\"><span></span><span class=\"mark\">A</span><span></span>"
          "<span class=\"mark\">L</span><img src=\"" +
          pngDataUri(png) + "\" width=\"" + std::to_string(image.width) + "\" height=\"" +
          std::to_string(image.height) + "\" alt=\"cluster " + std::to_string(cluster) +
          ", axial slice at " + height +
          "\"><span class=\"mark\">R</span><span></span><span class=\"mark\">P</span>"
          "<span></span></div>";
    } else {
      out += "<p class=\"empty\">" + html(why) + "</p>";
    }
    out += "<figcaption>" + std::string(o.known ? "S = " : "") + height + "</figcaption></figure>";
  }
  out += "</div>";
  return out;
}

std::string clusterHtml(const ReportData& data, const ReportRun& run, int index,
                        const GreyScale& grey, const YRange& y, const std::string& idPrefix) {
  const NrVmp& map = run.maps.maps[index];
  const int cluster = index + 1;
  const std::string colour = clusterColour(cluster);
  const std::vector<double> membership = membershipVolume(run.maps, index);
  const int size =
      index < static_cast<int>(run.partition.sizes.size()) ? run.partition.sizes[index] : 0;
  const double share = run.partition.voxels > 0 ? 100.0 * size / run.partition.voxels : 0;

  std::string out = "<section class=\"cluster\" id=\"" + idPrefix + "cluster-" +
                    std::to_string(cluster) + "\">\n";
  out += "<h3><span class=\"swatch\" style=\"background:" + colour + "\"></span>" +
         html(mapName(map).empty() ? "Cluster " + std::to_string(cluster) : mapName(map)) +
         " <span class=\"size\" data-voxels=\"" + std::to_string(size) + "\">" +
         plural(size, "voxel holds", "voxels hold") + " its largest membership here (" +
         number(share, 1) + " % of V)</span></h3>\n";
  out += "<div class=\"cluster-body\">\n<figure class=\"centre\">";
  if (map.timeCourse.empty()) {
    out += "<p class=\"empty\">This map has no centre time course.</p>";
  } else {
    Plot p = centrePlot(data, run.description, map.timeCourse.size(), y);
    p.width = 380;
    bool fromOnset = false;
    PlotSeries s;
    s.x = timeAxis(run.description, map.timeCourse.size(), fromOnset);
    s.y.assign(map.timeCourse.begin(), map.timeCourse.end());
    s.colour = colour;
    s.markers = map.timeCourse.size() <= 60;
    p.series.push_back(s);
    out += svgPlot(p);
  }
  out += "<figcaption>Centre time course</figcaption></figure>\n";
  if (!data.surface)
    out += "<figure class=\"membership\">" + montageHtml(data, membership, grey, cluster) +
           "<figcaption>Membership over the mean image</figcaption></figure>\n";
  out += "</div>\n</section>\n";
  return out;
}

// Prints each index beside the value it takes when all memberships are equal, so that a reader can
// judge it. For C = 4 these are 0.2500 for the coefficient and 1.3863, the natural logarithm of 4,
// for the entropy. With no clusters the reference reads "not a number" and nothing is divided by
// zero.
std::string validityHtml(const ReportRun& run) {
  const PartitionSummary& p = run.partition;
  const int c = p.clusters;
  std::string out = "<div class=\"validity-box\">\n<table class=\"figures validity\">\n";
  out += "<tr><th scope=\"row\">Partition coefficient</th><td class=\"pc\">" +
         number(p.partitionCoefficient, 4) +
         "</td><td class=\"note\">(1/V) &Sigma;<sub>j</sub> "
         "&Sigma;<sub>i</sub> u<sub>ij</sub><sup>2</sup>: 1 for a crisp partition, 1/C = " +
         number(c > 0 ? 1.0 / c : NAN, 4) + " when every membership is equal</td></tr>\n";
  out += "<tr><th scope=\"row\">Partition entropy</th><td class=\"pe\">" +
         number(p.partitionEntropy, 4) +
         "</td><td class=\"note\">&minus;(1/V) &Sigma;<sub>j</sub> "
         "&Sigma;<sub>i</sub> u<sub>ij</sub> ln u<sub>ij</sub>, natural logarithm: 0 for a crisp "
         "partition, ln C = " +
         number(c > 0 ? std::log(static_cast<double>(c)) : NAN, 4) + " at most</td></tr>\n";
  out += "</table>\n";
  out +=
      "<p class=\"note\">u<sub>ij</sub> is the membership of voxel j in cluster i, read from "
      "the maps (map value / 10), over the V = " +
      std::to_string(p.voxels) + " used voxels.";
  if (p.undefinedVoxels > 0)
    out += " " + plural(p.undefinedVoxels, "used voxel has", "used voxels have") +
           " memberships that are not numbers (a voxel that coincides with a centre) and " +
           (p.undefinedVoxels == 1 ? "is" : "are") + " left out.";
  out += "</p>\n</div>\n";
  return out;
}

// The figures come from the run's summary. Without one, the number of maps is all that can be
// told, and the table says why the rest is absent.
std::string sizesTable(const ReportRun& run) {
  const RunDescription& d = run.description;
  std::string out = "<table class=\"figures sizes\">\n";
  if (d.summary) {
    const ClusteringRunSummary& s = *d.summary;
    out += row("V", std::to_string(s.usedVoxels) + " used voxels");
    out += row("T", std::to_string(s.timePoints) + " time points");
    out += row("L", std::to_string(s.features) + " features per voxel");
    out += row("K", std::to_string(s.dimensions) + " dimensions clustered" +
                        (s.pcaApplied ? " (after PCA)" : ""));
    out += row("C", std::to_string(s.clusters) + " clusters");
    out += row("Iterations", std::to_string(s.iterations));
    out += row("Objective", general(s.objective));
  } else {
    out += row("C", std::to_string(run.maps.maps.size()) + " clusters");
    out += row("Sizes", "the plug-in reported no summary of its run");
  }
  out += "</table>\n";
  return out;
}

std::string clustersHtml(const ReportData& data, const ReportRun& run,
                         const std::string& idPrefix) {
  const GreyScale grey = greyScaleOf(data.meanImage);
  const YRange y = rangeOfCentres(run.maps);
  std::string out;

  // All centres in one plot, for comparison.
  Plot overview;
  std::size_t features = 0;
  for (const NrVmp& m : run.maps.maps) features = std::max(features, m.timeCourse.size());
  if (features > 0 && run.maps.maps.size() > 1) {
    overview = centrePlot(data, run.description, features, y);
    overview.width = 640;
    overview.height = 240;
    for (std::size_t i = 0; i < run.maps.maps.size(); ++i) {
      const NrVmp& m = run.maps.maps[i];
      if (m.timeCourse.empty()) continue;
      bool fromOnset = false;
      PlotSeries s;
      s.x = timeAxis(run.description, m.timeCourse.size(), fromOnset);
      s.y.assign(m.timeCourse.begin(), m.timeCourse.end());
      s.colour = clusterColour(static_cast<int>(i) + 1);
      s.label = "cluster " + std::to_string(i + 1);
      overview.series.push_back(s);
    }
    out += "<figure class=\"overview\">" + svgPlot(overview) +
           "<figcaption>The centre time courses of all clusters";
    if (averaged(run.description))
      out += ": the average around the onsets, relative to the baseline, z-normalised";
    if (run.description.summary && run.description.summary->pcaApplied)
      out += " (brought back from the principal components, without the mean over voxels)";
    out += ".</figcaption></figure>\n";
  }
  // A surface run has no slices, so no legend of them.
  if (!data.surface)
    out += "<div class=\"legend-box\"><span>Membership</span>" + svgMembershipLegend() +
           "<span class=\"note\">blended over the run's mean image in proportion to the "
           "membership. Slices are axial, seen from above in the subject's axes (neurological "
           "convention): the subject's right (R) on the right, anterior (A) at the top, whatever "
           "the file's storage order; each is labelled with its height S in millimetres of the "
           "run's transform (without one, the grid's own axes stand for R, A, S).</span></div>\n";
  for (std::size_t i = 0; i < run.maps.maps.size(); ++i)
    out += clusterHtml(data, run, static_cast<int>(i), grey, y, idPrefix);
  return out;
}

// The sweep's heading, what it compares, the favoured C (or why none is) and the numbers of
// clusters not run.
std::string sweepIntroduction(const ReportData& data, const FavouredClusters& f) {
  std::string out = "<section id=\"sweep\">\n<h2>Number of clusters</h2>\n";
  out += "<p>One run per number of clusters from " + std::to_string(data.sweepFirst) + " to " +
         std::to_string(data.sweepLast) +
         ", every other answer the same. The partition coefficient favours the C with the "
         "<em>highest</em> value, the partition entropy the C with the <em>lowest</em> (on a "
         "tie, the smaller C).</p>\n";
  bool allDegenerate = !data.runs.empty();
  for (const ReportRun& run : data.runs) allDegenerate = allDegenerate && run.degenerate.any();
  if (allDegenerate) {
    out +=
        "<p class=\"favoured degenerate\"><strong>No C is favoured:</strong> every run is "
        "degenerate. " +
        html([&] {
          std::string a = data.runs.front().degenerate.advice.empty()
                              ? std::string(kDegenerateAdvice)
                              : data.runs.front().degenerate.advice;
          a[0] = static_cast<char>(std::toupper(a[0]));
          return a;
        }()) +
        ".</p>\n";
  } else {
    out += "<p class=\"favoured\">Favoured: <strong>C = " +
           (f.byCoefficient > 0 ? std::to_string(f.byCoefficient) : std::string("none")) +
           "</strong> by the partition coefficient, <strong>C = " +
           (f.byEntropy > 0 ? std::to_string(f.byEntropy) : std::string("none")) +
           "</strong> by the partition entropy (degenerate runs left out).</p>\n";
  }
  if (!data.skippedClusters.empty()) {
    out += "<p class=\"note\">Not run, as there are fewer used voxels: C = ";
    for (std::size_t i = 0; i < data.skippedClusters.size(); ++i)
      out += (i > 0 ? ", " : "") + std::to_string(data.skippedClusters[i]);
    out += ".</p>\n";
  }
  return out;
}

// The table of one row per run, the favoured values marked.
std::string sweepTable(const ReportData& data, const FavouredClusters& f) {
  std::string out =
      "<table class=\"figures comparison\">\n<thead><tr><th>C</th><th>Partition "
      "coefficient</th><th>Partition entropy</th><th>Iterations</th><th>Objective</th>"
      "<th>Smallest cluster</th><th>Maps</th></tr></thead>\n<tbody>\n";
  // Degenerate runs are listed too, though they are never marked. A run without a summary leaves
  // its iteration and objective cells blank, so the columns still line up.
  for (const ReportRun& run : data.runs) {
    const PartitionSummary& p = run.partition;
    const int c = p.clusters;
    // min_element on an empty vector returns its end, which must not be dereferenced; a run
    // without sizes shows 0 instead.
    const int smallest = p.sizes.empty() ? 0 : *std::min_element(p.sizes.begin(), p.sizes.end());
    out += "<tr id=\"sweep-C" + std::to_string(c) + "\"><td class=\"c\">" + std::to_string(c) +
           "</td><td class=\"pc" + (c == f.byCoefficient ? " best" : "") + "\">" +
           number(p.partitionCoefficient, 4) + "</td><td class=\"pe" +
           (c == f.byEntropy ? " best" : "") + "\">" + number(p.partitionEntropy, 4) + "</td><td>" +
           (run.description.summary ? std::to_string(run.description.summary->iterations) : "") +
           "</td><td>" +
           (run.description.summary ? general(run.description.summary->objective) : "") +
           "</td><td>" + plural(smallest, "voxel", "voxels") + "</td><td>" +
           (run.savedMaps.empty() ? "not saved"
                                  : "<code>" + html(baseName(run.savedMaps)) + "</code>") +
           "</td></tr>\n";
  }
  return out + "</tbody></table>\n";
}

// The partition coefficient and the partition entropy against C, a ring at the favoured C.
std::string sweepPlots(const ReportData& data, const FavouredClusters& f) {
  PlotSeries pc, pe;
  pc.colour = "#1f77b4";
  pe.colour = "#d62728";
  pc.markers = pe.markers = true;
  // Each run goes in as it is, degenerate ones included. A figure that is not finite needs no
  // filter here, since svgPlot skips such points.
  for (const ReportRun& run : data.runs) {
    const PartitionSummary& p = run.partition;
    pc.x.push_back(p.clusters);
    pc.y.push_back(p.partitionCoefficient);
    pe.x.push_back(p.clusters);
    pe.y.push_back(p.partitionEntropy);
  }
  Plot a;
  a.xLabel = "number of clusters C";
  a.yLabel = "partition coefficient";
  a.integerTicksX = true;
  a.series = {pc};
  a.width = 360;
  if (f.byCoefficient > 0) a.highlightX = f.byCoefficient;
  Plot b = a;
  b.yLabel = "partition entropy";
  b.series = {pe};
  // The second plot starts as a copy of the first to share its size and x axis, so the ring has to
  // be cleared. Otherwise it would stay at the coefficient's C whenever the entropy favours none.
  b.highlightX.reset();
  if (f.byEntropy > 0) b.highlightX = f.byEntropy;
  std::string out = "<div class=\"plots\">";
  out += "<figure>" + svgPlot(a) +
         "<figcaption>Higher is better; the ring marks the favoured "
         "C.</figcaption></figure>";
  out += "<figure>" + svgPlot(b) +
         "<figcaption>Lower is better; the ring marks the favoured "
         "C.</figcaption></figure>";
  return out + "</div>\n";
}

// The favoured C is found once and passed to all three parts, so the sentence, the marked cells
// and the rings agree.
std::string sweepHtml(const ReportData& data) {
  const FavouredClusters f = favouredClusters(data.runs);
  return sweepIntroduction(data, f) + sweepTable(data, f) + sweepPlots(data, f) + "</section>\n";
}

// The class names here are those the functions above and below write into the markup, so a rename
// has to be made in both places. The text goes unescaped into the page's style element and must
// not contain a closing style tag. "pixelated" keeps voxels as sharp squares when the browser
// enlarges a slice.
const char* const kStyle = R"(
:root { color-scheme: light; }
body { font-family: "DejaVu Sans", "Helvetica Neue", Arial, sans-serif; font-size: 14px;
  line-height: 1.45; color: #222; background: #f4f5f7; margin: 0; }
main { max-width: 1120px; margin: 0 auto; padding: 20px 28px 40px; }
h1 { font-size: 24px; margin: 8px 0 2px; }
h2 { font-size: 18px; margin: 28px 0 10px; border-bottom: 1px solid #d8dbe0; padding-bottom: 4px; }
h3 { font-size: 15px; margin: 0 0 8px; display: flex; align-items: center; gap: 8px; }
p { margin: 6px 0; }
.lead { color: #555; margin-bottom: 12px; }
code { font-family: "DejaVu Sans Mono", monospace; font-size: 12.5px; background: #eceef1;
  padding: 0 3px; border-radius: 3px; }
table.figures { border-collapse: collapse; background: #fff; margin: 6px 0 10px; }
table.figures th, table.figures td { border: 1px solid #dde0e4; padding: 4px 10px;
  text-align: left; vertical-align: top; }
table.figures th[scope=row] { background: #f8f9fa; font-weight: 600; white-space: nowrap; }
table.comparison td { text-align: right; }
table.comparison td.best { font-weight: 700; background: #fff5cc; }
table.comparison thead th { background: #f0f2f5; }
.run-tables { display: flex; flex-wrap: wrap; gap: 20px; align-items: flex-start; }
.run-tables table.choices { max-width: 680px; }
.note { color: #666; font-size: 12.5px; }
td.note { max-width: 520px; }
.favoured { font-size: 15px; }
.oriented { display: inline-grid; grid-template-columns: auto auto auto; align-items: center;
  justify-items: center; font-size: 10px; color: #555; gap: 1px; }
.degenerate { background: #fff3cd; border: 1px solid #d39e00; padding: 6px 10px; margin: 8px 0; }
.plots { display: flex; flex-wrap: wrap; gap: 16px; }
figure { margin: 0; }
figcaption { color: #666; font-size: 12px; margin-top: 2px; }
svg { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 11px; fill: #333; }
svg text { fill: #333; }
.legend-box { display: flex; align-items: center; gap: 10px; margin: 8px 0 12px; }
.legend-box > span:first-child { font-weight: 600; }
section.cluster { background: #fff; border: 1px solid #dde0e4; border-radius: 6px;
  padding: 12px 14px; margin: 12px 0; }
.swatch { display: inline-block; width: 14px; height: 14px; border-radius: 3px; }
.size { color: #555; font-weight: 400; font-size: 13px; }
.cluster-body { display: flex; flex-wrap: wrap; gap: 18px; align-items: flex-start; }
.montage { display: flex; flex-wrap: wrap; gap: 6px; }
figure.slice { text-align: center; }
figure.slice img { display: block; image-rendering: pixelated; background: #000; }
figure.slice figcaption { margin: 0; }
.empty { color: #a33; }
details.run { background: #fff; border: 1px solid #dde0e4; border-radius: 6px; margin: 10px 0;
  padding: 6px 14px; }
details.run > summary { cursor: pointer; font-weight: 600; padding: 4px 0; }
details.run[open] { background: #fbfbfc; }
footer { color: #777; font-size: 12px; margin-top: 30px; }
)";

}  // namespace

// Expects the samples voxel by voxel, each voxel's whole time course in one piece: with 100
// volumes, voxel 3 has samples 300 to 399. The header's data type decides which of the two sample
// vectors is read. The result has one value per grid voxel, all 0 when the header gives no
// volumes.
std::vector<float> meanOverTime(const VtcDocument& vtc) {
  const long long voxels = vtc.grid.voxelCount();
  const int t = record::getInt32(vtc.header.data(), vtc_header::NrOfVolumes);
  std::vector<float> mean(voxels > 0 ? static_cast<std::size_t>(voxels) : 0, 0.0f);
  if (t <= 0) return mean;
  const bool floats =
      record::getInt32(vtc.header.data(), vtc_header::DataType) == vtc_header::kFloatData;
  const std::size_t samples = floats ? vtc.floatSamples.size() : vtc.intSamples.size();
  for (std::size_t g = 0; g < mean.size(); ++g) {
    const std::size_t begin = g * static_cast<std::size_t>(t);
    // Stops at the first voxel whose course is not complete. Later ones would start further on
    // still, so they keep their mean of 0 and nothing is read past the end.
    if (begin + t > samples) break;
    // The sum is kept in double, as adding many samples in float would lose digits.
    double sum = 0;
    for (int k = 0; k < t; ++k)
      sum += floats ? vtc.floatSamples[begin + k] : vtc.intSamples[begin + k];
    mean[g] = static_cast<float>(sum / t);
  }
  return mean;
}

// Picks the highest coefficient and the lowest entropy independently, passing over values that are
// not finite. The infinite starting values let the first finite figure win. On a tie the smaller C
// wins whatever the order of the runs: equal coefficients at C = 4 and C = 3 give 3.
FavouredClusters favouredClusters(const std::vector<ReportRun>& runs) {
  FavouredClusters f;
  double bestPc = -INFINITY, bestPe = INFINITY;
  for (const ReportRun& run : runs) {
    if (run.degenerate.any()) continue;  // a degenerate run is never favoured
    const PartitionSummary& p = run.partition;
    const int c = p.clusters;
    if (std::isfinite(p.partitionCoefficient) &&
        (p.partitionCoefficient > bestPc ||
         (p.partitionCoefficient == bestPc && c < f.byCoefficient))) {
      bestPc = p.partitionCoefficient;
      f.byCoefficient = c;
    }
    if (std::isfinite(p.partitionEntropy) &&
        (p.partitionEntropy < bestPe || (p.partitionEntropy == bestPe && c < f.byEntropy))) {
      bestPe = p.partitionEntropy;
      f.byEntropy = c;
    }
  }
  return f;
}

namespace {

// The page's head (title, style) and its heading, naming the run.
std::string pageOpening(const std::string& runName) {
  // The policy in the head lets the page load nothing but data: images and inline styles, so it
  // needs no other file and runs no script. Anything added to the report has to be embedded in the
  // same way or the browser will refuse it.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Fuzzy clustering of " + html(runName.empty() ? "a run" : runName) + "</title>\n";
  out += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n<main>\n";
  out += "<h1>Fuzzy clustering of " +
         (runName.empty() ? std::string("a run") : "<code>" + html(runName) + "</code>") +
         "</h1>\n";
  return out;
}

// The lead sentence (how many clusters, or runs, of how many voxels and features) and the
// banner of each degenerate run.
std::string leadHtml(const ReportData& data) {
  const RunDescription& d = data.runs.front().description;
  std::string lead;
  if (data.sweep) {
    lead = "A sweep over " + std::to_string(data.sweepFirst) + " to " +
           std::to_string(data.sweepLast) +
           " clusters: " + plural(static_cast<long long>(data.runs.size()), "run", "runs");
  } else {
    lead =
        plural(static_cast<long long>(data.runs.front().maps.maps.size()), "cluster", "clusters");
  }
  if (d.summary)
    lead += " of " +
            (data.surface ? std::to_string(d.summary->usedVoxels) + " " + data.surfaceKind
                          : plural(d.summary->usedVoxels, "voxel", "voxels")) +
            ", each described by " + plural(d.summary->features, "feature", "features") +
            (d.summary->pcaApplied
                 ? " and reduced to " + plural(d.summary->dimensions, "component", "components")
                 : "");
  std::string out = "<p class=\"lead\">" + lead + ".</p>\n";
  for (const ReportRun& run : data.runs) out += degenerateBanner(run, data.sweep);
  return out;
}

// The inputs and choices (the same for every run of a sweep but C), the cluster sizes of a
// single run, and the provenance.
std::string inputsAndChoicesHtml(const ReportData& data) {
  const RunDescription& d = data.runs.front().description;
  const ReportRun& only = data.runs.front();
  std::string out =
      "<section id=\"run\">\n<h2>Inputs and choices</h2>\n<div class=\"run-tables\">\n";
  out += "<table class=\"figures choices\">\n";
  out +=
      row("Run",
          "<code>" + html(d.vtcPath) + "</code>" +
              (data.grid.voxelCount() > 0
                   ? ", " +
                         (data.surface ? std::to_string(data.grid.nx) + " " + data.surfaceKind
                                       : std::to_string(data.grid.nx) + " &times; " +
                                             std::to_string(data.grid.ny) + " &times; " +
                                             std::to_string(data.grid.nz) + " voxels") +
                         ", " + plural(data.volumes, "volume", "volumes") +
                         (data.trSeconds > 0 ? " at a TR of " + general(data.trSeconds) + " s" : "")
                   : ""));
  if (!data.surfaceParts.empty()) {
    std::string parts;
    for (const std::string& part : data.surfaceParts)
      parts += (parts.empty() ? "" : "<br>") + html(part);
    out += row("Brain models", parts);
  }
  for (const auto& [label, text] : d.preparationLines) out += row(label, html(text));
  out += row("Mask", maskText(d));
  out += row("Event-related averaging", averagingText(data, d));
  out += row("PCA", pcaText(d));
  out += row("Clusters", data.sweep ? std::to_string(data.sweepFirst) + " to " +
                                          std::to_string(data.sweepLast) + " (one run each)"
                                    : std::to_string(only.maps.maps.size()));
  out += row("Fuzzifier", fuzzifierText(d));
  out += row("Seed", data.sweep ? sweepSeedText(data) : seedText(d));
  if (!data.sweep)
    out += row("Maps", only.savedMaps.empty() ? "not saved (no <code>--out</code>)"
                                              : "<code>" + html(only.savedMaps) + "</code>");
  out += "</table>\n";
  if (!data.sweep) out += sizesTable(only);
  if (!data.provenance.empty()) {
    out += "<table class=\"figures provenance\">\n";
    for (const auto& [label, text] : data.provenance) out += row(html(label), html(text));
    out += "</table>\n";
  }
  return out + "</div>\n</section>\n";
}

// A sweep's runs, one folding section each, the run of the C the partition coefficient
// favours open.
std::string sweepRunsHtml(const ReportData& data) {
  // Computed from the same runs as in sweepHtml, so the section that opens is the one marked in
  // the table.
  const FavouredClusters f = favouredClusters(data.runs);
  std::string out = "<section id=\"runs\">\n<h2>Runs</h2>\n";
  for (const ReportRun& run : data.runs) {
    const int c = run.partition.clusters;
    // Gives ids such as C3-cluster-1 and C4-cluster-1; without the prefix every run would repeat
    // the same ids, and a link could reach only the first.
    const std::string prefix = "C" + std::to_string(c) + "-";
    // Only the coefficient decides which section starts open, even when the entropy favours
    // another C. With none favoured, all sections start closed.
    out += std::string("<details class=\"run\" id=\"run-C") + std::to_string(c) + "\"" +
           (c == f.byCoefficient ? " open" : "") + ">\n<summary>C = " + std::to_string(c) +
           ": partition coefficient " + number(run.partition.partitionCoefficient, 4) +
           ", partition entropy " + number(run.partition.partitionEntropy, 4) +
           (run.description.summary
                ? ", " + plural(run.description.summary->iterations, "iteration", "iterations")
                : "") +
           "</summary>\n";
    out += "<div class=\"run-tables\">" + sizesTable(run) + validityHtml(run) + "</div>\n";
    if (!run.savedMaps.empty()) out += "<p>Maps: <code>" + html(run.savedMaps) + "</code></p>\n";
    out += clustersHtml(data, run, prefix);
    out += "</details>\n";
  }
  return out + "</section>\n";
}

// A single run's validity figures and clusters.
std::string singleRunHtml(const ReportData& data) {
  // There is one run on the page, so the ids need no prefix and read cluster-1, cluster-2 and so
  // on.
  const ReportRun& only = data.runs.front();
  return "<section id=\"validity\">\n<h2>Cluster validity</h2>\n" + validityHtml(only) +
         "</section>\n" + "<section id=\"clusters\">\n<h2>Clusters</h2>\n" +
         clustersHtml(data, only, "") + "</section>\n";
}

const char* const kPageClosing = "</main>\n</body>\n</html>\n";

}  // namespace

std::string reportHtml(const ReportData& data) {
  // Stays null when there is no run, so that the opening can be written before the list is known
  // to hold one.
  const RunDescription* first = data.runs.empty() ? nullptr : &data.runs.front().description;
  std::string out = pageOpening(first ? baseName(first->vtcPath) : "");
  // Returns before the calls below, which take the first run untested. The page is still complete,
  // with its opening and closing tags.
  if (data.runs.empty())
    return out + "<p class=\"lead\">No clustering run completed: there is nothing to show.</p>\n" +
           kPageClosing;
  out += leadHtml(data);
  out += inputsAndChoicesHtml(data);
  out += data.sweep ? sweepHtml(data) + sweepRunsHtml(data) : singleRunHtml(data);
  out +=
      "<footer>Written by mzhost. Memberships are the map values divided by 10; a "
      "cluster's size counts the voxels whose largest membership it holds.</footer>\n";
  return out + kPageClosing;
}

// The path is compared with the inputs first, and a clash returns false before the page is built
// or anything is written over an input. Whichever step fails is the one that reports through
// reason.
bool writeReport(const std::string& path, const ReportData& data,
                 const std::vector<std::string>& inputs, OutputSet& outputs, std::string& reason) {
  return checkNotAnInput(path, inputs, reason) &&
         outputs.writeText(path, reportHtml(data), OutputUse::Stream, reason);
}

}  // namespace mzhost

#include "group_report.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "figures.h"
#include "json_read.h"
#include "surface_io.h"

namespace mzhost {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Any non-finite value, infinity included, prints as n/a, so the tables need no test of their own
// before calling this.
std::string number(double v, int digits = 4) {
  if (!std::isfinite(v)) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// Each input character is looked at once, so the ampersand of a replacement is not escaped again.
// Single quotes pass unchanged: the result fits element text and double-quoted attributes.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// Turns the table on its side: a column is a cluster and a row a time point, so the result is read
// as centres[cluster][time]. The header serves only to count the columns. A short row fails the
// whole read, cells beyond the header's count are ignored, and after a failure centres may hold
// the rows read so far.
bool readCentres(const std::string& path, std::vector<std::vector<double>>& centres,
                 std::string& reason) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    reason = "cannot read '" + path + "': no header line";
    return false;
  }
  // There is one column more than there are tabs: a header with two tabs gives three columns.
  std::size_t columns = 1;
  for (char c : line) columns += c == '\t';
  centres.assign(columns, {});
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream cells(line);
    std::string cell;
    for (std::size_t c = 0; c < columns; ++c) {
      if (!std::getline(cells, cell, '\t')) {
        reason = "cannot read '" + path + "': a row has fewer cells than the header";
        return false;
      }
      char* end = nullptr;
      const double v = std::strtod(cell.c_str(), &end);
      // A cell counts as a number only when strtod used all of it: 0.5 is kept, while n/a, an
      // empty cell and 0.5x become NaN. The time point keeps its place either way, so the columns
      // stay equally long.
      centres[c].push_back(end != cell.c_str() && *end == '\0' ? v : kNaN);
    }
  }
  return true;
}

}  // namespace

// Rows are placed one at a time, each by the cheapest path of reassignments that ends in a free
// column. With costs {1, 2} and {1, 3}, row 1 first takes column 1; row 2 then takes it over and
// row 1 moves to column 2, for a sum of 3 instead of 4. The matrix must be rectangular with finite
// costs and at least as many columns as rows, otherwise the search for a free column may not end.
std::vector<int> optimalAssignment(const std::vector<std::vector<double>>& cost) {
  const int n = static_cast<int>(cost.size());
  if (n == 0) return {};
  const int m = static_cast<int>(cost[0].size());
  const double inf = std::numeric_limits<double>::infinity();
  // Potentials u (rows) and v (columns), 1-based, with column 0 as the free start; p[j] is the
  // row matched to column j.
  std::vector<double> u(n + 1, 0), v(m + 1, 0);
  std::vector<int> p(m + 1, 0), way(m + 1, 0);
  for (int i = 1; i <= n; ++i) {
    // Column 0 holds the row being placed, so the search can treat its start like any matched
    // column.
    p[0] = i;
    int j0 = 0;
    // minv[j] is the smallest reduced cost at which column j can be reached so far, and way[j] the
    // column the path came from.
    std::vector<double> minv(m + 1, inf);
    std::vector<char> used(m + 1, 0);
    do {
      used[j0] = 1;
      const int i0 = p[j0];
      double delta = inf;
      int j1 = 0;
      for (int j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const double cur = cost[i0 - 1][j - 1] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        // The strict comparison keeps the lowest-numbered column when several are equally near.
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      // Shifting the potentials by delta keeps the matched pairs at a reduced cost of zero and
      // brings the chosen column to zero. The unvisited minv fall by the same amount, so they stay
      // valid without being computed again.
      for (int j = 0; j <= m; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks the path back to column 0, handing each column the row of the one before it. In the
    // example above, column 2 receives row 1 from column 1, and column 1 then receives the new row
    // 2.
    do {
      const int j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<int> assignment(n, -1);
  for (int j = 1; j <= m; ++j)
    if (p[j] != 0) assignment[p[j] - 1] = j - 1;
  return assignment;
}

// Compares only the points both series have. Empty or constant input gives 0, and so does a NaN in
// either series, because the tests on the sums of squares then fail.
double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i] / n;
    mb += b[i] / n;
  }
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

bool readParticipantRun(const std::string& sidecarPath, const std::string& participant,
                        ParticipantRun& run, std::string& reason) {
  run = ParticipantRun();
  run.participant = participant;
  run.sidecar = sidecarPath;
  nlohmann::json j;
  if (!readJsonFile(sidecarPath, j, reason)) return false;
  run.clusters = j.value("clusters", 0);
  const nlohmann::json validity = j.value("validity", nlohmann::json::object());
  auto figure = [&validity](const char* key) {
    const auto it = validity.find(key);
    return it != validity.end() && it->is_number() ? it->get<double>() : kNaN;
  };
  run.partitionCoefficient = figure("partition_coefficient");
  run.partitionEntropy = figure("partition_entropy");
  if (validity.contains("sizes") && validity["sizes"].is_array())
    for (const auto& s : validity["sizes"]) run.sizes.push_back(s.is_number() ? s.get<int>() : 0);
  // The run's own degenerate findings (the key is there, null when none); a sidecar written
  // without them gets the two checks its figures allow.
  if (j.contains("degenerate")) {
    if (j["degenerate"].is_object())
      for (const auto& [key, value] : j["degenerate"].items()) {
        std::string what = key;
        std::replace(what.begin(), what.end(), '_', ' ');
        run.warnings.push_back("degenerate: " + what + " " + value.dump());
      }
  } else {
    if (run.clusters > 0 && std::isfinite(run.partitionCoefficient) &&
        std::fabs(run.partitionCoefficient - 1.0 / run.clusters) < 1e-3)
      run.warnings.push_back("degenerate: the partition coefficient " +
                             number(run.partitionCoefficient) +
                             " is 1/C, every voxel shared alike");
    if (std::find(run.sizes.begin(), run.sizes.end(), 0) != run.sizes.end())
      run.warnings.push_back("degenerate: a cluster holds no voxel's largest membership");
  }
  std::string centres = sidecarPath;
  const std::string ending = "_probseg.json";
  if (centres.size() > ending.size() &&
      centres.compare(centres.size() - ending.size(), ending.size(), ending) == 0) {
    const std::string stem = centres.substr(0, centres.size() - ending.size());
    centres = stem + "_timeseries.tsv";
    run.probseg = stem + "_probseg.nii.gz";
  }
  if (j.contains("outputs") && j["outputs"].is_object()) {
    const nlohmann::json& outputs = j["outputs"];
    if (outputs.contains("timeseries") && outputs["timeseries"].is_string())
      centres = outputs["timeseries"].get<std::string>();
    if (outputs.contains("probseg") && outputs["probseg"].is_string())
      run.probseg = outputs["probseg"].get<std::string>();
  }
  return readCentres(centres, run.centres, reason);
}

namespace {

bool finiteCourse(const std::vector<double>& course) {
  for (double v : course)
    if (!std::isfinite(v)) return false;
  return !course.empty();
}

}  // namespace

GroupMatching matchClusters(const std::vector<ParticipantRun>& runs) {
  GroupMatching m;
  if (runs.empty()) return m;
  m.reference = 0;
  const ParticipantRun& ref = runs[0];
  const std::size_t C = ref.centres.size();
  const std::size_t length = C > 0 ? ref.centres[0].size() : 0;
  m.cluster.assign(runs.size(), std::vector<int>(C, -1));
  m.r.assign(runs.size(), std::vector<double>(C, kNaN));
  for (std::size_t i = 0; i < C; ++i) {
    m.cluster[0][i] = static_cast<int>(i);
    m.r[0][i] = 1;
  }
  for (std::size_t k = 1; k < runs.size(); ++k) {
    const ParticipantRun& run = runs[k];
    if (run.centres.size() != C || (C > 0 && run.centres[0].size() != length)) {
      m.leftOut.push_back("sub-" + run.participant + ": " + std::to_string(run.centres.size()) +
                          " clusters of " +
                          std::to_string(run.centres.empty() ? 0 : run.centres[0].size()) +
                          " time points, the reference " + std::to_string(C) + " of " +
                          std::to_string(length) + "; not matched");
      continue;
    }
    std::vector<std::vector<double>> cost(C, std::vector<double>(C));
    for (std::size_t i = 0; i < C; ++i)
      for (std::size_t j = 0; j < C; ++j) {
        // A centre that is not a finite time course (n/a, not a number) has no correlation:
        // it costs more than the worst of one, so that the finite centres pair first.
        const bool finite = finiteCourse(ref.centres[i]) && finiteCourse(run.centres[j]);
        const double r = finite ? pearson(ref.centres[i], run.centres[j]) : kNaN;
        cost[i][j] = std::isfinite(r) ? -r : 2;
      }
    const std::vector<int> assignment = optimalAssignment(cost);
    for (std::size_t i = 0; i < C; ++i) {
      const int j = assignment[i];
      if (cost[i][j] > 1) {  // no correlation: left unmatched, and said
        m.leftOut.push_back("sub-" + run.participant + ": cluster " + std::to_string(j + 1) +
                            (finiteCourse(run.centres[j])
                                 ? " cannot be compared with the reference's cluster " +
                                       std::to_string(i + 1) +
                                       ", whose centre time course is not finite"
                                 : " has a centre time course that is not finite") +
                            "; it is left unmatched");
        continue;
      }
      m.cluster[k][i] = j;
      m.r[k][i] = -cost[i][j];
    }
  }
  m.meanR.assign(C, kNaN);
  m.minR.assign(C, kNaN);
  for (std::size_t i = 0; i < C; ++i) {
    double sum = 0, least = HUGE_VAL;
    int count = 0;
    for (std::size_t k = 1; k < runs.size(); ++k)
      if (m.cluster[k][i] >= 0) {
        sum += m.r[k][i];
        least = std::min(least, m.r[k][i]);
        ++count;
      }
    if (count > 0) {
      m.meanR[i] = sum / count;
      m.minR[i] = least;
    }
  }
  return m;
}

namespace {

// The runs taking part in the matching: the reference and every run matched to it.
std::vector<std::size_t> matchedRuns(const std::vector<ParticipantRun>& runs,
                                     const GroupMatching& m) {
  std::vector<std::size_t> matched;
  for (std::size_t k = 0; k < runs.size(); ++k)
    if (!m.cluster[k].empty() &&
        std::all_of(m.cluster[k].begin(), m.cluster[k].end(), [](int c) { return c >= 0; }))
      matched.push_back(k);
  return matched;
}

// Adds one run's maps, each to the sum of the reference cluster it was matched to: summed in
// double, run by run in the matching's order, then divided once by the caller.
void addMatchedMaps(const VtcDocument& image, std::size_t T, const std::vector<int>& clusters,
                    std::size_t voxels, GroupMaps& maps) {
  for (std::size_t i = 0; i < maps.mean.size(); ++i) {
    const std::size_t c = static_cast<std::size_t>(clusters[i]);
    std::vector<float>& sum = maps.mean[i];
    for (std::size_t g = 0; g < voxels; ++g) {
      const float u = image.floatSamples[g * T + c];
      sum[g] = static_cast<float>(static_cast<double>(sum[g]) + (std::isfinite(u) ? u : 0.0f));
    }
  }
}

bool sameTransform(const double a[12], const double b[12]) {
  for (int i = 0; i < 12; ++i)
    if (!(std::fabs(a[i] - b[i]) <= 1e-4)) return false;
  return true;
}

}  // namespace

GroupMaps groupMeanMaps(const std::vector<ParticipantRun>& runs, const GroupMatching& m) {
  GroupMaps maps;
  const std::vector<std::size_t> matched = matchedRuns(runs, m);
  if (matched.empty() || m.cluster[matched[0]].empty()) {
    maps.reason = "no run was matched";
    return maps;
  }
  const std::size_t C = m.cluster[matched[0]].size();
  double reference[12] = {};
  std::size_t voxels = 0;
  for (std::size_t k : matched) {
    const ParticipantRun& run = runs[k];
    const std::string who = "sub-" + run.participant;
    const std::string& file = run.probseg;
    // A surface run's maps (fsLR grayordinates, a hemisphere's vertices) are averaged over
    // runs of the same points.
    if (surfaceFormatOfName(file) != SurfaceFormat::None) {
      VtcDocument image;
      std::string why;
      if (!readMapsSurface(file, image, why)) {
        maps.reason = why;
        return maps;
      }
      const ImageSpace* space = imageSpaceOf(image.origin);
      if (space->nt != static_cast<int>(run.centres.size())) {
        maps.reason = who + "'s maps '" + file + "' hold " + std::to_string(space->nt) +
                      " maps, its centres " + std::to_string(run.centres.size());
        return maps;
      }
      if (maps.sources.empty()) {
        maps.space = *space;
        voxels = static_cast<std::size_t>(space->nx);
        maps.mean.assign(C, std::vector<float>(voxels, 0.0f));
      } else if (!sameSurface(*space, maps.space)) {
        maps.reason = who + "'s maps lie on other points (" + std::to_string(space->nx) +
                      " of another surface or brain models) than sub-" +
                      runs[matched[0]].participant + "'s; a mean map needs runs in one space";
        maps.mean.clear();
        return maps;
      }
      addMatchedMaps(image, static_cast<std::size_t>(space->nt), m.cluster[k], voxels, maps);
      maps.averaged.push_back(who);
      maps.sources.push_back(file);
      continue;
    }
    if (maps.space.surface) {
      maps.reason = who + "'s maps are a NIfTI volume, sub-" + runs[matched[0]].participant +
                    "'s lie on a surface; a mean map needs runs in one space";
      maps.mean.clear();
      return maps;
    }
    if (file.size() < 4 ||
        (file.compare(file.size() - 4, 4, ".nii") != 0 &&
         (file.size() < 7 || file.compare(file.size() - 7, 7, ".nii.gz") != 0))) {
      maps.reason = who + "'s maps are not a NIfTI volume ('" + file + "')";
      return maps;
    }
    VtcDocument image;
    std::string why;
    if (!readRunNifti(file, image, why)) {
      maps.reason = why;
      return maps;
    }
    const ImageSpace* space = imageSpaceOf(image.origin);
    double transform[12] = {};
    if (space == nullptr || !voxelToWorld(*space, transform)) {
      maps.reason = who + "'s maps '" + file + "' have no voxel-to-world transform";
      return maps;
    }
    if (space->nt != static_cast<int>(run.centres.size()) ||
        image.floatSamples.size() !=
            static_cast<std::size_t>(space->nx) * space->ny * space->nz * space->nt) {
      maps.reason = who + "'s maps '" + file + "' hold " + std::to_string(space->nt) +
                    " volumes, its centres " + std::to_string(run.centres.size());
      return maps;
    }
    if (maps.sources.empty()) {
      maps.space = *space;
      std::copy(transform, transform + 12, reference);
      voxels = static_cast<std::size_t>(space->nx) * space->ny * space->nz;
      maps.mean.assign(C, std::vector<float>(voxels, 0.0f));
    } else if (space->nx != maps.space.nx || space->ny != maps.space.ny ||
               space->nz != maps.space.nz || !sameTransform(transform, reference)) {
      maps.reason = who + "'s maps lie in another space (grid " + std::to_string(space->nx) + "x" +
                    std::to_string(space->ny) + "x" + std::to_string(space->nz) +
                    " or voxel-to-world transform) than sub-" + runs[matched[0]].participant +
                    "'s; a mean map needs runs in one space";
      maps.mean.clear();
      return maps;
    }
    addMatchedMaps(image, static_cast<std::size_t>(space->nt), m.cluster[k], voxels, maps);
    maps.averaged.push_back(who);
    maps.sources.push_back(file);
  }
  const double n = static_cast<double>(maps.sources.size());
  for (std::vector<float>& volume : maps.mean)
    for (float& v : volume) v = static_cast<float>(v / n);
  maps.made = true;
  return maps;
}

std::string groupMapsSidecar(const std::vector<ParticipantRun>& runs, const GroupMatching& m,
                             const GroupMaps& maps) {
  nlohmann::ordered_json j;
  auto finite = [](double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
  };
  j["Description"] =
      "the group's mean membership (0 to 1) per matched cluster: volume i holds, at every voxel, "
      "the mean over the participants of each one's membership in its cluster matched to the "
      "reference's cluster i";
  j["Sources"] = maps.sources;
  j["matching"] =
      "clusters matched to the reference participant's by an optimal one-to-one assignment on "
      "the Pearson correlation of centre time courses (Hungarian algorithm)";
  j["reference"] = runs.empty() ? "" : "sub-" + runs[0].participant;
  j["participants"] = maps.averaged;
  nlohmann::ordered_json volumes = nlohmann::ordered_json::array();
  const std::vector<std::size_t> matched = matchedRuns(runs, m);
  for (std::size_t i = 0; i < maps.mean.size(); ++i) {
    nlohmann::ordered_json clusters = nlohmann::ordered_json::object();
    nlohmann::ordered_json correlations = nlohmann::ordered_json::object();
    for (std::size_t k : matched) {
      clusters["sub-" + runs[k].participant] = m.cluster[k][i] + 1;
      correlations["sub-" + runs[k].participant] = finite(m.r[k][i]);
    }
    volumes.push_back({{"volume", i + 1},
                       {"reference_cluster", i + 1},
                       {"matched_clusters", clusters},
                       {"correlations", correlations},
                       {"mean_correlation", finite(m.meanR[i])},
                       {"smallest_correlation", finite(m.minR[i])}});
  }
  j["volumes"] = volumes;
  return j.dump(2) + "\n";
}

// Writes a row for every run and reference cluster, with n/a for runs left out, so the table has a
// regular shape. Cluster numbers are counted from 0 in memory and from 1 in all three outputs.
std::string groupMatchingTsv(const std::vector<ParticipantRun>& runs, const GroupMatching& m) {
  std::string text = "participant_id\treference_cluster\tcluster\tcorrelation\n";
  for (std::size_t k = 0; k < runs.size(); ++k)
    for (std::size_t i = 0; i < m.cluster[k].size(); ++i)
      text += "sub-" + runs[k].participant + "\t" + std::to_string(i + 1) + "\t" +
              (m.cluster[k][i] >= 0 ? std::to_string(m.cluster[k][i] + 1) : "n/a") + "\t" +
              number(m.r[k][i], 6) + "\n";
  return text;
}

std::string groupJson(const std::vector<ParticipantRun>& runs, const GroupMatching& m) {
  nlohmann::ordered_json j;
  // JSON has no NaN or infinity, so such a figure is written as null.
  auto finite = [](double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
  };
  j["matching"] =
      "clusters matched to the first participant's by an optimal one-to-one assignment on the "
      "Pearson correlation of centre time courses (Hungarian algorithm)";
  j["reference"] = runs.empty() ? "" : "sub-" + runs[0].participant;
  nlohmann::ordered_json participants = nlohmann::ordered_json::array();
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const ParticipantRun& r = runs[k];
    nlohmann::ordered_json p;
    p["participant_id"] = "sub-" + r.participant;
    p["sidecar"] = r.sidecar;
    p["clusters"] = r.clusters;
    p["partition_coefficient"] = finite(r.partitionCoefficient);
    p["partition_entropy"] = finite(r.partitionEntropy);
    p["sizes"] = r.sizes;
    p["warnings"] = r.warnings;
    nlohmann::ordered_json matched = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < m.cluster[k].size(); ++i)
      matched.push_back(m.cluster[k][i] >= 0 ? nlohmann::ordered_json(m.cluster[k][i] + 1)
                                             : nlohmann::ordered_json(nullptr));
    p["matched_clusters"] = matched;
    nlohmann::ordered_json rs = nlohmann::ordered_json::array();
    for (double v : m.r[k]) rs.push_back(finite(v));
    p["correlations"] = rs;
    participants.push_back(p);
  }
  j["participants"] = participants;
  nlohmann::ordered_json agreement = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < m.meanR.size(); ++i)
    agreement.push_back({{"reference_cluster", i + 1},
                         {"mean_correlation", finite(m.meanR[i])},
                         {"smallest_correlation", finite(m.minR[i])}});
  j["agreement"] = agreement;
  j["left_out"] = m.leftOut;
  return j.dump(2) + "\n";
}

namespace {

// A correlation as a colour: white at 0, to red at 1 and to blue at -1; grey when not known.
std::string correlationColour(double r) {
  if (!std::isfinite(r)) return "#ddd";
  const double a = std::min(1.0, std::fabs(r));
  const int fade = static_cast<int>(std::lround(255 * (1 - a)));
  char text[8];
  if (r >= 0)
    std::snprintf(text, sizeof text, "#%02x%02x%02x", 255, fade, fade);
  else
    std::snprintf(text, sizeof text, "#%02x%02x%02x", fade, fade, 255);
  return text;
}

// The match correlations as a heat map: a row per participant, a column per reference cluster.
std::string correlationHeatMap(const std::vector<ParticipantRun>& runs, const GroupMatching& m) {
  const std::size_t C = m.meanR.size();
  const int cell = 46, left = 70, top = 34;
  const int width = std::max(400, left + static_cast<int>(C) * cell + 10);
  const int height = top + static_cast<int>(runs.size()) * cell + 40;
  std::string svg = "<svg class=\"heatmap\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" font-size=\"12\" font-family=\"sans-serif\" role=\"img\" aria-label=\""
                    "correlation of each participant's matched centre with the reference's\">";
  for (std::size_t i = 0; i < C; ++i)
    svg += "<text x=\"" + std::to_string(left + static_cast<int>(i) * cell + cell / 2) + "\" y=\"" +
           std::to_string(top - 8) + "\" text-anchor=\"middle\">" + std::to_string(i + 1) +
           "</text>";
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const int y = top + static_cast<int>(k) * cell;
    svg += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(y + cell / 2 + 4) +
           "\" text-anchor=\"end\">sub-" + escape(runs[k].participant) + "</text>";
    for (std::size_t i = 0; i < C; ++i) {
      const double r = m.r[k][i];
      const int x = left + static_cast<int>(i) * cell;
      const std::string matched =
          m.cluster[k][i] >= 0 ? "cluster " + std::to_string(m.cluster[k][i] + 1) : "not matched";
      svg += "<rect class=\"cell\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
             "\" width=\"" + std::to_string(cell - 2) + "\" height=\"" + std::to_string(cell - 2) +
             "\" fill=\"" + correlationColour(r) + "\"><title>sub-" + escape(runs[k].participant) +
             ", reference cluster " + std::to_string(i + 1) + ": " + matched + ", r " +
             number(r, 3) + "</title></rect>";
      svg += "<text x=\"" + std::to_string(x + cell / 2 - 1) + "\" y=\"" +
             std::to_string(y + cell / 2 + 3) + "\" text-anchor=\"middle\">" + number(r, 2) +
             "</text>";
    }
  }
  const int legendY = top + static_cast<int>(runs.size()) * cell + 14;
  svg += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(legendY + 12) +
         "\">reference cluster (columns); r: blue -1, white 0, red 1</text>";
  return svg + "</svg>";
}

// The matched centres of reference cluster i, their mean and one standard deviation around it.
std::string matchedCentresPlot(const std::vector<ParticipantRun>& runs, const GroupMatching& m,
                               std::size_t i) {
  Plot plot;
  plot.width = 560;
  plot.height = 240;
  plot.xLabel = "time point";
  plot.yLabel = "centre";
  std::vector<const std::vector<double>*> matched;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (m.cluster[k][i] < 0) continue;
    const std::vector<double>& centre = runs[k].centres[static_cast<std::size_t>(m.cluster[k][i])];
    matched.push_back(&centre);
    PlotSeries s;
    for (std::size_t t = 0; t < centre.size(); ++t) {
      s.x.push_back(static_cast<double>(t + 1));
      s.y.push_back(centre[t]);
    }
    s.colour = clusterColour(static_cast<int>(k) + 1);
    s.label = "sub-" + runs[k].participant;
    plot.series.push_back(std::move(s));
  }
  if (matched.empty()) return "";
  const std::size_t T = matched[0]->size();
  PlotSeries mean;
  PlotSpread spread;
  mean.colour = "#000";
  mean.label = "mean";
  for (std::size_t t = 0; t < T; ++t) {
    double sum = 0;
    for (const auto* c : matched) sum += (*c)[t];
    const double mu = sum / matched.size();
    double squares = 0;
    for (const auto* c : matched) squares += ((*c)[t] - mu) * ((*c)[t] - mu);
    const double sd = matched.size() > 1 ? std::sqrt(squares / (matched.size() - 1)) : 0;
    mean.x.push_back(static_cast<double>(t + 1));
    mean.y.push_back(mu);
    spread.x.push_back(static_cast<double>(t + 1));
    spread.low.push_back(mu - sd);
    spread.high.push_back(mu + sd);
  }
  plot.series.push_back(std::move(mean));
  plot.spread = std::move(spread);
  plot.integerTicksX = true;
  return svgPlot(plot);
}

// Up to three axial slices of the group's mean map of reference cluster i, over the brain (the
// voxels with any membership) in grey.
std::string meanMapSlices(const GroupMaps& maps, std::size_t i) {
  if (const SurfaceSpace* surface = surfaceOf(maps.space))
    return "<p>The mean map lies on " + std::to_string(surface->points) +
           (surface->format == SurfaceFormat::Cifti ? " grayordinates" : " vertices") +
           ": it is written with the group's derivatives, and a surface has no slices to show "
           "here.</p>";
  double transform[12];
  const Orientation o = orientationOf(voxelToWorld(maps.space, transform) ? transform : nullptr);
  const VoxelGrid stored{maps.space.nx, maps.space.ny, maps.space.nz};
  const std::size_t voxels = maps.mean[i].size();
  std::vector<float> brain(voxels, 0.0f);
  for (const std::vector<float>& volume : maps.mean)
    for (std::size_t g = 0; g < voxels; ++g) brain[g] += volume[g];
  std::vector<double> membership(maps.mean[i].begin(), maps.mean[i].end());
  const VoxelGrid grid = canonicalGrid(stored, o);
  const std::vector<float> background = canonicalVolume(stored, o, brain, 0.0f);
  const std::vector<double> shown = canonicalVolume(stored, o, membership, -1.0);
  const std::vector<int> slices = slicesShowingCluster(grid, shown, 3);
  if (slices.empty()) return "<p>No voxel holds any membership in this cluster.</p>";
  const int zoom = std::max(1, std::min(8, 160 / std::max(1, std::max(grid.nx, grid.ny))));
  const GreyScale grey{0.0, 1.6};
  std::string html = "<div class=\"montage\">";
  for (int z : slices) {
    const RgbImage image = axialSlice(grid, background, grey, shown, z, zoom);
    std::string png, why;
    const std::string where = o.known ? "S = " + number(sliceMillimetres(stored, o, z), 1) + " mm"
                                      : "slice " + std::to_string(z);
    if (!encodePng(image, png, why)) {
      html += "<p class=\"warn\">" + escape(why) + "</p>";
      continue;
    }
    html += "<figure><img src=\"" + pngDataUri(png) + "\" width=\"" + std::to_string(image.width) +
            "\" height=\"" + std::to_string(image.height) +
            "\" alt=\"mean membership of reference cluster " + std::to_string(i + 1) + ", " +
            where + "\"><figcaption>" + where + "</figcaption></figure>";
  }
  return html + "</div>";
}

}  // namespace

std::string groupReportHtml(const std::vector<ParticipantRun>& runs, const GroupMatching& m,
                            const GroupMaps* maps) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">\n"
      "<title>Fuzzy c-means: group report</title>\n<style>body{font-family:sans-serif;"
      "margin:2em;max-width:60em}table{border-collapse:collapse;margin:1em 0}td,th{border:1px "
      "solid #bbb;padding:.3em .6em;text-align:right}th{background:#eee}.warn{color:#a00}"
      ".montage{display:flex;gap:.5em}figure{margin:0}figcaption{font-size:.8em;color:#555}"
      "img{image-rendering:pixelated}"
      "</style>\n</head>\n<body>\n<h1>Group report</h1>\n";
  h += "<p>" + std::to_string(runs.size()) + " runs. Clusters are matched to those of <b>sub-" +
       (runs.empty() ? std::string() : escape(runs[0].participant)) +
       "</b> by an optimal one-to-one assignment (Hungarian algorithm) on the Pearson "
       "correlation of their centre time courses.</p>\n";
  h += "<h2>Validity per participant</h2>\n<table>\n<tr><th>participant</th><th>C</th>"
       "<th>partition coefficient</th><th>partition entropy</th><th>sizes</th>"
       "<th>warnings</th></tr>\n";
  for (const ParticipantRun& r : runs) {
    std::string sizes, warnings;
    for (int s : r.sizes) sizes += (sizes.empty() ? "" : ", ") + std::to_string(s);
    for (const std::string& w : r.warnings)
      warnings += "<div class=\"warn\">" + escape(w) + "</div>";
    h += "<tr><td>sub-" + escape(r.participant) + "</td><td>" + std::to_string(r.clusters) +
         "</td><td>" + number(r.partitionCoefficient) + "</td><td>" + number(r.partitionEntropy) +
         "</td><td>" + sizes + "</td><td>" + (warnings.empty() ? "none" : warnings) +
         "</td></tr>\n";
  }
  h += "</table>\n<h2>Matched clusters</h2>\n<table>\n<tr><th>reference cluster</th>";
  for (const ParticipantRun& r : runs) h += "<th>sub-" + escape(r.participant) + "</th>";
  h += "<th>mean r</th><th>smallest r</th></tr>\n";
  for (std::size_t i = 0; i < m.meanR.size(); ++i) {
    h += "<tr><td>" + std::to_string(i + 1) + "</td>";
    for (std::size_t k = 0; k < runs.size(); ++k)
      h += "<td>" +
           (m.cluster[k][i] >= 0
                ? std::to_string(m.cluster[k][i] + 1) + " (r " + number(m.r[k][i], 3) + ")"
                : std::string("n/a")) +
           "</td>";
    h += "<td>" + number(m.meanR[i], 3) + "</td><td>" + number(m.minR[i], 3) + "</td></tr>\n";
  }
  h += "</table>\n";
  for (const std::string& line : m.leftOut) h += "<p class=\"warn\">" + escape(line) + "</p>\n";
  if (!m.meanR.empty()) {
    h += "<h2>Match correlations</h2>\n<p>The Pearson correlation of each participant's matched "
         "centre time course with the reference's, per reference cluster.</p>\n" +
         correlationHeatMap(runs, m) + "\n";
    h += "<h2>Matched clusters' centre time courses</h2>\n<p>Per reference cluster, every "
         "participant's matched centre, their mean (black) and one standard deviation around "
         "it (shaded).</p>\n";
    if (maps != nullptr && !maps->made)
      h += "<p class=\"note\">No mean membership map: " + escape(maps->reason) + ".</p>\n";
    for (std::size_t i = 0; i < m.meanR.size(); ++i) {
      h += "<section class=\"cluster\"><h3>Reference cluster " + std::to_string(i + 1) +
           " (mean r " + number(m.meanR[i], 3) + ", smallest " + number(m.minR[i], 3) + ")</h3>\n" +
           matchedCentresPlot(runs, m, i) + "\n";
      if (maps != nullptr && maps->made && i < maps->mean.size())
        h += "<p>The group's mean membership (" + std::to_string(maps->averaged.size()) +
             " participants):</p>\n" + meanMapSlices(*maps, i) + "\n";
      h += "</section>\n";
    }
  }
  return h + "</body>\n</html>\n";
}

}  // namespace mzhost

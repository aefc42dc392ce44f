/*
 * Reads participants' finished runs back from JSON sidecars and tab-separated centre tables,
 * matches their clusters to the first run's, and writes the outcome as TSV, JSON and HTML.
 * readParticipantRun fills one ParticipantRun; matchClusters takes the whole list and leaves the
 * pairing to optimalAssignment over negated pearson values. The three writers index the matching
 * by a run's position, so they need the same list in the same order as matchClusters had. Inside,
 * a missing figure is NaN and a missing match is -1; only the writers turn these into n/a or null.
 */
#include "group_report.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json_read.h"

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

// Clears run first, so nothing is left from an earlier read. When it returns false, run keeps the
// fields filled up to that point and should not be used as a complete one.
bool readParticipantRun(const std::string& sidecarPath, const std::string& participant,
                        ParticipantRun& run, std::string& reason) {
  run = ParticipantRun();
  run.participant = participant;
  run.sidecar = sidecarPath;
  nlohmann::json j;
  if (!readJsonFile(sidecarPath, j, reason)) return false;
  run.clusters = j.value("clusters", 0);
  const nlohmann::json validity = j.value("validity", nlohmann::json::object());
  // A key that is absent, null or not a number gives NaN, which keeps an unknown figure apart from
  // a true 0.
  auto figure = [&validity](const char* key) {
    const auto it = validity.find(key);
    return it != validity.end() && it->is_number() ? it->get<double>() : kNaN;
  };
  run.partitionCoefficient = figure("partition_coefficient");
  run.partitionEntropy = figure("partition_entropy");
  // An entry that is not a number is stored as 0 rather than skipped, so that position i still
  // belongs to cluster i + 1.
  if (validity.contains("sizes") && validity["sizes"].is_array())
    for (const auto& s : validity["sizes"]) run.sizes.push_back(s.is_number() ? s.get<int>() : 0);
  // The run's own degenerate findings (the key is there, null when none); a sidecar written
  // without them gets the two checks its figures allow.
  if (j.contains("degenerate")) {
    if (j["degenerate"].is_object())
      for (const auto& [key, value] : j["degenerate"].items()) {
        // The key itself becomes the wording: a key a_b with the value 2 reads "degenerate: a b
        // 2".
        std::string what = key;
        std::replace(what.begin(), what.end(), '_', ' ');
        run.warnings.push_back("degenerate: " + what + " " + value.dump());
      }
  } else {
    // With every membership at 1/C the coefficient is C times 1/C squared, which is 1/C. For C = 4
    // that is 0.25, so 0.2505 is reported and 0.252 is not.
    if (run.clusters > 0 && std::isfinite(run.partitionCoefficient) &&
        std::fabs(run.partitionCoefficient - 1.0 / run.clusters) < 1e-3)
      run.warnings.push_back("degenerate: the partition coefficient " +
                             number(run.partitionCoefficient) +
                             " is 1/C, every voxel shared alike");
    if (std::find(run.sizes.begin(), run.sizes.end(), 0) != run.sizes.end())
      run.warnings.push_back("degenerate: a cluster holds no voxel's largest membership");
  }
  // The table is taken to lie beside the sidecar: x_probseg.json leads to x_timeseries.tsv. A
  // sidecar with another ending has to name its table under outputs.
  std::string centres = sidecarPath;
  const std::string ending = "_probseg.json";
  if (centres.size() > ending.size() &&
      centres.compare(centres.size() - ending.size(), ending.size(), ending) == 0)
    centres = centres.substr(0, centres.size() - ending.size()) + "_timeseries.tsv";
  // A path given in the sidecar wins over the derived one. It is opened as written, so a relative
  // path counts from the working directory and not from the sidecar's folder.
  if (j.contains("outputs") && j["outputs"].is_object() && j["outputs"].contains("timeseries") &&
      j["outputs"]["timeseries"].is_string())
    centres = j["outputs"]["timeseries"].get<std::string>();
  return readCentres(centres, run.centres, reason);
}

// Each run is compared with the reference alone, never with the other runs. All results are
// indexed by reference cluster, and a run left out keeps its row of -1 and NaN, so rows and runs
// stay aligned. An empty list returns the default matching, with reference -1 and empty tables.
GroupMatching matchClusters(const std::vector<ParticipantRun>& runs) {
  GroupMatching m;
  if (runs.empty()) return m;
  m.reference = 0;
  const ParticipantRun& ref = runs[0];
  // The number of clusters is that of the centre columns read, not the clusters figure of the
  // sidecar.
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
    // Comparing the first columns is enough for the length, since readCentres gives all columns of
    // a table the same number of rows.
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
        // A centre without a time course (n/a) matches nothing better than the worst.
        const double r = pearson(ref.centres[i], run.centres[j]);
        // The assignment looks for the smallest sum, so the correlation goes in with its sign
        // turned; it is turned back when stored in m.r.
        cost[i][j] = std::isfinite(r) ? -r : 1;
      }
    // The matrix is square, so every reference cluster receives a column and the index used below
    // is never -1.
    const std::vector<int> assignment = optimalAssignment(cost);
    for (std::size_t i = 0; i < C; ++i) {
      m.cluster[k][i] = assignment[i];
      m.r[k][i] = -cost[i][assignment[i]];
    }
  }
  m.meanR.assign(C, kNaN);
  m.minR.assign(C, kNaN);
  for (std::size_t i = 0; i < C; ++i) {
    // The reference's own correlation of 1 is left out by starting at run 1, as it would flatter
    // the agreement. Matches of 0.9 and 0.7 give a mean of 0.8 and a smallest of 0.7; with no
    // matched run both stay NaN.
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

// Participant labels, warnings and left-out lines come from outside and go through escape; the
// rest is fixed markup or numbers formatted here.
std::string groupReportHtml(const std::vector<ParticipantRun>& runs, const GroupMatching& m) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">\n"
      "<title>Fuzzy c-means: group report</title>\n<style>body{font-family:sans-serif;"
      "margin:2em;max-width:60em}table{border-collapse:collapse;margin:1em 0}td,th{border:1px "
      "solid #bbb;padding:.3em .6em;text-align:right}th{background:#eee}.warn{color:#a00}"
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
  // Rows follow meanR, which has one entry per reference cluster and is empty when there are no
  // runs. The heading's run columns and these cells must go through runs in the same order.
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
  return h + "</body>\n</html>\n";
}

}  // namespace mzhost

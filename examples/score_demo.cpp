// Scores the demo's cluster maps against the regions they should recover.
//
// Reads the maps (one volume per cluster, ten times the membership) and the truth labels,
// gives every labelled voxel with a non-zero map value the cluster of its largest membership,
// and prints the contingency table of regions against clusters and the adjusted Rand index of
// that hard assignment (1: the regions exactly, about 0: no better than chance).
//
// Usage: score_demo MAPS.nii.gz REGIONS.nii.gz
#include <nifti2_io.h>

#include <cstdio>
#include <map>
#include <vector>

namespace {

double pairs(double n) { return n * (n - 1) / 2; }

// The adjusted Rand index of a contingency table (rows: truth, columns: clusters), after
// Hubert and Arabie's correction for chance.
double adjustedRandIndex(const std::vector<std::vector<double>>& table) {
  std::vector<double> rows(table.size(), 0), columns(table.empty() ? 0 : table[0].size(), 0);
  double total = 0, index = 0;
  for (std::size_t i = 0; i < table.size(); ++i)
    for (std::size_t j = 0; j < table[i].size(); ++j) {
      rows[i] += table[i][j];
      columns[j] += table[i][j];
      total += table[i][j];
      index += pairs(table[i][j]);
    }
  double rowPairs = 0, columnPairs = 0;
  for (double r : rows) rowPairs += pairs(r);
  for (double c : columns) columnPairs += pairs(c);
  const double expected = rowPairs * columnPairs / pairs(total);
  const double maximum = (rowPairs + columnPairs) / 2;
  return maximum == expected ? 1.0 : (index - expected) / (maximum - expected);
}

double valueAt(const nifti_image* image, std::size_t i) {
  switch (image->datatype) {
    case NIFTI_TYPE_FLOAT32:
      return static_cast<const float*>(image->data)[i];
    case NIFTI_TYPE_FLOAT64:
      return static_cast<const double*>(image->data)[i];
    case NIFTI_TYPE_UINT8:
      return static_cast<const unsigned char*>(image->data)[i];
    case NIFTI_TYPE_INT16:
      return static_cast<const short*>(image->data)[i];
    case NIFTI_TYPE_INT32:
      return static_cast<const int*>(image->data)[i];
    default:
      return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: score_demo MAPS.nii.gz REGIONS.nii.gz\n");
    return 2;
  }
  nifti_set_debug_level(0);
  nifti_image* maps = nifti_image_read(argv[1], 1);
  nifti_image* regions = nifti_image_read(argv[2], 1);
  if (maps == nullptr || regions == nullptr) {
    std::fprintf(stderr, "score_demo: cannot read '%s'\n", maps == nullptr ? argv[1] : argv[2]);
    return 2;
  }
  const std::size_t voxels = static_cast<std::size_t>(regions->nx * regions->ny * regions->nz);
  if (maps->nx != regions->nx || maps->ny != regions->ny || maps->nz != regions->nz) {
    std::fprintf(stderr, "score_demo: the maps and the regions lie on different grids\n");
    return 2;
  }
  const int clusters = static_cast<int>(maps->nt);

  std::map<int, std::vector<double>> counts;  // region -> voxels per cluster
  std::size_t scored = 0;
  for (std::size_t g = 0; g < voxels; ++g) {
    const int region = static_cast<int>(valueAt(regions, g));
    if (region <= 0) continue;
    int best = -1;
    double bestValue = 0;
    for (int c = 0; c < clusters; ++c) {
      const double v = valueAt(maps, static_cast<std::size_t>(c) * voxels + g);
      if (v > bestValue) {
        bestValue = v;
        best = c;
      }
    }
    if (best < 0) continue;  // a voxel the plug-in did not cluster
    std::vector<double>& row = counts[region];
    row.resize(static_cast<std::size_t>(clusters), 0);
    row[static_cast<std::size_t>(best)] += 1;
    ++scored;
  }

  std::vector<std::vector<double>> table;
  std::printf("voxels per region (rows) and cluster of largest membership (columns):\n");
  std::printf("  region");
  for (int c = 1; c <= clusters; ++c) std::printf("  cluster %d", c);
  std::printf("\n");
  for (const auto& [region, row] : counts) {
    std::printf("  %6d", region);
    for (double n : row) std::printf("  %9.0f", n);
    std::printf("\n");
    table.push_back(row);
  }
  std::printf("adjusted Rand index of the clusters against the %zu regions: %.3f (%zu voxels)\n",
              counts.size(), table.empty() ? 0.0 : adjustedRandIndex(table), scored);
  nifti_image_free(maps);
  nifti_image_free(regions);
  return 0;
}

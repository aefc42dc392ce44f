#include "derivatives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "atomic_write.h"
#include "label_image.h"
#include "map_output.h"

namespace mzhost {

namespace fs = std::filesystem;

RunDerivativePaths runDerivativePaths(const DerivativeNames& names, SurfaceFormat format) {
  RunDerivativePaths p;
  const bool surface = format != SurfaceFormat::None;
  p.probseg =
      names.path(std::string("probseg") + (surface ? surfaceMapsEnding(format) : ".nii.gz"));
  p.sidecar = names.path("probseg.json");
  p.dseg = names.path(std::string("dseg") + (surface ? surfaceLabelsEnding(format) : ".nii.gz"));
  p.dsegTable = names.path("dseg.tsv");
  p.timeseries = names.path("timeseries.tsv");
  return p;
}

std::vector<short> labelVolume(const NrVmpSet& maps) {
  // The size comes from the first map; the others must have as many voxels, since they are indexed
  // with the same g.
  const std::size_t voxels = maps.maps.empty() ? 0 : maps.maps[0].voxels.size();
  std::vector<short> labels(voxels, 0);
  for (std::size_t g = 0; g < voxels; ++g) {
    // Starting at 0 with a strict comparison leaves label 0 where no map is positive, and gives a
    // tie to the earlier map: values 4, 4, 2 yield label 1.
    float best = 0;
    bool defined = true;
    for (std::size_t c = 0; c < maps.maps.size(); ++c) {
      const float v = maps.maps[c].voxels[g];
      // NaN never wins the comparison below, so it needs a flag of its own; a single NaN clears
      // the label even if another map had a larger value.
      if (std::isnan(v)) defined = false;
      if (v > best) {
        best = v;
        labels[g] = static_cast<short>(c + 1);
      }
    }
    if (!defined) labels[g] = 0;
  }
  return labels;
}

bool writeRunDerivatives(const DerivativeNames& names, const ImageSpace& run, const NrVmpSet& maps,
                         const std::string& sidecarJson, const std::vector<std::string>& inputs,
                         OutputSet& outputs, RunDerivativePaths& written, std::string& reason) {
  written = runDerivativePaths(names, run.surface ? surfaceOf(run)->format : SurfaceFormat::None);
  const std::vector<std::string> finals = {written.probseg, written.sidecar, written.dseg,
                                           written.dsegTable, written.timeseries};
  for (const std::string& final : finals)
    if (!checkNotAnInput(final, inputs, reason)) return false;
  std::error_code error;
  fs::create_directories(names.folder, error);
  if (error) {
    reason = cannotWrite(names.folder, error.message());
    return false;
  }
  const LabelImagePaths labels{written.dseg, written.dsegTable, written.probseg};
  return writeLabelImages(labels, run, maps, outputs, reason) &&
         outputs.writeText(written.sidecar, sidecarJson, OutputUse::File, reason) &&
         outputs.writeText(written.timeseries, centresTsv(maps), OutputUse::File, reason);
}

namespace {

std::string datasetDescriptionPath(const std::string& dir) {
  return dir + "/dataset_description.json";
}

std::string datasetDescriptionJson(const std::string& version) {
  nlohmann::ordered_json d;
  d["Name"] = "Fuzzy c-means clusters";
  d["BIDSVersion"] = "1.8.0";
  d["DatasetType"] = "derivative";
  d["GeneratedBy"] = nlohmann::ordered_json::array(
      {{{"Name", "mzhost"},
        {"Version", version},
        {"Description", "fuzzy c-means clustering of voxel time courses"}}});
  return d.dump(2) + "\n";
}

}  // namespace

bool writeDatasetDescription(const std::string& dir, const std::string& version, OutputSet& outputs,
                             std::string& reason) {
  const std::string path = datasetDescriptionPath(dir);
  std::error_code error;
  if (fs::exists(path, error)) return true;
  fs::create_directories(dir, error);
  // Runs in parallel may race here; each writes the same text, and the rename is atomic.
  return outputs.writeText(path, datasetDescriptionJson(version), OutputUse::File, reason);
}

bool writeDatasetDescription(const std::string& dir, const std::string& version,
                             std::string& reason) {
  OutputSet outputs;
  return writeDatasetDescription(dir, version, outputs, reason) && outputs.commit(reason);
}

std::vector<std::string> plannedDerivatives(const DerivativeNames& names, SurfaceFormat format) {
  const RunDerivativePaths p = runDerivativePaths(names, format);
  std::vector<std::string> files = {p.probseg, p.sidecar, p.dseg, p.dsegTable, p.timeseries};
  std::error_code error;
  if (!fs::exists(datasetDescriptionPath(names.root), error))
    files.push_back(datasetDescriptionPath(names.root));
  return files;
}

bool checkDerivativesFolder(const std::string& dir, const std::string& rawRoot,
                            const std::string& what, std::string& reason) {
  if (rawRoot.empty()) return true;
  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::absolute(rawRoot), error);
  const fs::path out = fs::weakly_canonical(fs::absolute(dir), error);
  if (error) return true;  // the folder checks that follow say what is wrong with it
  const fs::path inside = out.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") return true;  // outside the data set
  if (inside != "." && *inside.begin() == "derivatives") return true;
  reason = what +
           (inside == "." ? " is the BIDS data set itself"
                          : " lies inside the BIDS data set '" + rawRoot + "'") +
           "; derivatives go outside it or under its derivatives/ folder (for example '" +
           (fs::path(rawRoot) / "derivatives" / "fcm").string() + "')";
  return false;
}

}  // namespace mzhost

#include "label_image.h"

#include <cmath>

#include "map_output.h"

namespace mzhost {

namespace {

std::size_t gridVoxels(const NrVmpSet& maps) {
  if (maps.maps.empty()) return 0;
  std::size_t n = maps.maps[0].voxels.size();
  for (const NrVmp& map : maps.maps) n = std::min(n, map.voxels.size());
  return n;
}

bool compressedName(const std::string& path) {
  return path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

// Writes volumes through the output set; the reason names the final file, not the temporary.
bool writeVolumes(const std::string& target, const ImageSpace& run,
                  const std::vector<const std::vector<float>*>& volumes,
                  const VolumeEncoding& encoding, OutputSet& outputs, std::string& reason) {
  std::string writePath, why;
  if (!outputs.begin(target, OutputUse::File, writePath, reason)) return false;
  if (writeVolumesNifti(writePath, compressedName(target), run, volumes, encoding, why))
    return true;
  const std::string prefix = cannotWrite(writePath, "");
  reason = why.compare(0, prefix.size(), prefix) == 0
               ? cannotWrite(target, why.substr(prefix.size()))
               : why;
  return false;
}

}  // namespace

std::vector<float> labelVolume(const NrVmpSet& maps) {
  const std::size_t n = gridVoxels(maps);
  std::vector<float> labels(n, 0.0f);
  for (std::size_t g = 0; g < n; ++g) {
    std::size_t largest = 0;
    bool used = false, undefined = false;
    for (std::size_t i = 0; i < maps.maps.size(); ++i) {
      const float v = maps.maps[i].voxels[g];
      if (std::isnan(v)) undefined = true;
      if (v != 0) used = true;
      if (v > maps.maps[largest].voxels[g]) largest = i;
    }
    if (used && !undefined) labels[g] = static_cast<float>(largest + 1);
  }
  return labels;
}

std::string labelTableTsv(const NrVmpSet& maps) {
  std::string text = "index\tname\n";
  for (std::size_t i = 0; i < maps.maps.size(); ++i)
    text += std::to_string(i + 1) + "\t" + mapName(maps.maps[i]) + "\n";
  return text;
}

std::vector<std::vector<float>> probabilityVolumes(const NrVmpSet& maps) {
  std::vector<std::vector<float>> volumes;
  const std::size_t n = gridVoxels(maps);
  for (const NrVmp& map : maps.maps) {
    std::vector<float> u(n);
    for (std::size_t g = 0; g < n; ++g) u[g] = map.voxels[g] / 10.0f;
    volumes.push_back(std::move(u));
  }
  return volumes;
}

bool writeLabelImages(const LabelImagePaths& paths, const ImageSpace& run, const NrVmpSet& maps,
                      OutputSet& outputs, std::string& reason) {
  const std::vector<float> labels = labelVolume(maps);
  VolumeEncoding labelEncoding;
  labelEncoding.int16 = true;
  labelEncoding.labels = true;
  labelEncoding.calMin = 0;
  labelEncoding.calMax = static_cast<float>(maps.maps.size());
  labelEncoding.intentName = "cluster label";
  labelEncoding.description = "cluster of the largest membership, 0 where not clustered";
  if (!writeVolumes(paths.dseg, run, {&labels}, labelEncoding, outputs, reason)) return false;
  if (!outputs.writeText(paths.dsegTable, labelTableTsv(maps), OutputUse::File, reason))
    return false;
  if (paths.probseg.empty()) return true;
  const std::vector<std::vector<float>> memberships = probabilityVolumes(maps);
  std::vector<const std::vector<float>*> volumes;
  for (const std::vector<float>& u : memberships) volumes.push_back(&u);
  VolumeEncoding probabilityEncoding;
  probabilityEncoding.calMax = 1;
  probabilityEncoding.intentName = "membership";
  probabilityEncoding.description = "fuzzy cluster memberships, 0 to 1";
  return writeVolumes(paths.probseg, run, volumes, probabilityEncoding, outputs, reason);
}

}  // namespace mzhost

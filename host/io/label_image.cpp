#include "label_image.h"

#include <nifti2_io.h>

#include <cmath>
#include <cstdint>

#include "derivatives.h"
#include "map_output.h"
#include "surface_io.h"

namespace mzhost {

namespace {

// The shortest map sets the length, so that one index is valid in each map: sizes 100, 100 and 90
// give 90.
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
bool writeVolumes(const std::string& target, const ImageSpace& run, const ImageVolumes& volumes,
                  OutputSet& outputs, std::string& reason) {
  std::string writePath, why;
  if (!outputs.begin(target, OutputUse::File, writePath, reason)) return false;
  // Compression follows the final name, whatever ending the temporary one has.
  if (writeVolumesNifti(writePath, compressedName(target), run, volumes, why)) return true;
  const std::string prefix = cannotWrite(writePath, "");
  // The temporary path is swapped for the final one only where the message really starts with it;
  // any other message is passed on whole.
  reason = why.compare(0, prefix.size(), prefix) == 0
               ? cannotWrite(target, why.substr(prefix.size()))
               : why;
  return false;
}

}  // namespace

std::string labelTableTsv(const NrVmpSet& maps) {
  std::string text = "index\tname\n";
  // Rows count from 1 to match the label values, since 0 marks voxels without a cluster.
  for (std::size_t i = 0; i < maps.maps.size(); ++i)
    text += std::to_string(i + 1) + "\t" + mapName(maps.maps[i]) + "\n";
  return text;
}

std::vector<std::vector<float>> probabilityVolumes(const NrVmpSet& maps) {
  std::vector<std::vector<float>> volumes;
  const std::size_t n = gridVoxels(maps);
  for (const NrVmp& map : maps.maps) {
    std::vector<float> u(n);
    // Maps hold memberships times 10, so 7.5 becomes 0.75.
    for (std::size_t g = 0; g < n; ++g) u[g] = map.voxels[g] / 10.0f;
    volumes.push_back(std::move(u));
  }
  return volumes;
}

namespace {

// A surface run's labels and memberships in its own format (surface_io.h).
bool writeSurfaceLabelImages(const LabelImagePaths& paths, const ImageSpace& run,
                             const NrVmpSet& maps, OutputSet& outputs, std::string& reason) {
  std::vector<std::string> names;
  for (const NrVmp& map : maps.maps) names.push_back(mapName(map));
  std::string bytes, problem;
  if (!surfaceLabelsFile(run, labelVolume(maps), names, "clusters", bytes, problem)) {
    reason = cannotWrite(paths.dseg, problem);
    return false;
  }
  if (!outputs.writeText(paths.dseg, bytes, OutputUse::File, reason) ||
      !outputs.writeText(paths.dsegTable, labelTableTsv(maps), OutputUse::File, reason))
    return false;
  if (paths.probseg.empty()) return true;
  const std::vector<std::vector<float>> memberships = probabilityVolumes(maps);
  std::vector<const float*> values;
  for (const std::vector<float>& u : memberships) values.push_back(u.data());
  if (!surfaceScalarsFile(run, values, names, bytes, problem)) {
    reason = cannotWrite(paths.probseg, problem);
    return false;
  }
  return outputs.writeText(paths.probseg, bytes, OutputUse::File, reason);
}

}  // namespace

bool writeLabelImages(const LabelImagePaths& paths, const ImageSpace& run, const NrVmpSet& maps,
                      OutputSet& outputs, std::string& reason) {
  if (run.surface != nullptr) return writeSurfaceLabelImages(paths, run, maps, outputs, reason);
  const std::vector<short> labels16 = labelVolume(maps);
  ImageVolumes labelImage;
  labelImage.datatype = NIFTI_TYPE_INT16;
  labelImage.volumes = {labels16.data()};
  labelImage.volumeAxis = false;
  labelImage.calMin = 0;
  labelImage.calMax = static_cast<float>(maps.maps.size());
  labelImage.intentName = "cluster label";
  labelImage.description = "cluster of the largest membership, 0 where not clustered";
  if (!writeVolumes(paths.dseg, run, labelImage, outputs, reason)) return false;
  if (!outputs.writeText(paths.dsegTable, labelTableTsv(maps), OutputUse::File, reason))
    return false;
  if (paths.probseg.empty()) return true;
  const std::vector<std::vector<float>> memberships = probabilityVolumes(maps);
  ImageVolumes probabilityImage;
  probabilityImage.datatype = NIFTI_TYPE_FLOAT32;
  for (const std::vector<float>& u : memberships) probabilityImage.volumes.push_back(u.data());
  probabilityImage.calMax = 1;
  probabilityImage.intentName = "membership";
  probabilityImage.description = "fuzzy cluster memberships, 0 to 1";
  return writeVolumes(paths.probseg, run, probabilityImage, outputs, reason);
}

bool writeMaskImage(const std::string& target, const ImageSpace& run,
                    const std::vector<unsigned char>& inside, const std::string& description,
                    OutputSet& outputs, std::string& reason) {
  std::vector<std::int16_t> values(inside.size());
  for (std::size_t g = 0; g < inside.size(); ++g) values[g] = inside[g] ? 1 : 0;
  ImageVolumes image;
  image.datatype = NIFTI_TYPE_INT16;
  image.volumes = {values.data()};
  image.description = description;
  image.calMin = 0;
  image.calMax = 1;
  image.volumeAxis = false;
  return writeVolumes(target, run, image, outputs, reason);
}

}  // namespace mzhost

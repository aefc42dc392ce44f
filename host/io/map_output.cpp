#include "map_output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "derivatives.h"
#include "json_write.h"
#include "label_image.h"
#include "text.h"

namespace mzhost {

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the byte there does
// not begin one (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut).
std::size_t utf8Length(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The first byte narrows the range of the second: after E0, a second byte below A0 would be an
    // overlong form, and after ED, one above 9F would be a surrogate. In the same way F0 needs at
    // least 90, and F4 at most 8F to stay within U+10FFFF.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length test must come first, as it keeps the reads of the later bytes inside the text. E2
  // 82 AC gives 3, while E2 82 at the end of the text gives 0.
  if (i + n > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

bool validUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string hexBytes(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both digit indices within 0 to 15; byte E9 gives 14 and 9, hence "e9".
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

namespace {

std::string floatText(float value) {
  if (std::isnan(value)) return "nan";
  return significant(value, 9);
}

}  // namespace

std::string mapName(const NrVmp& map) {
  const char* begin = map.name.data();
  // The search is bounded by the buffer, so a name that fills it without a NUL is taken whole.
  const void* nul = std::memchr(begin, '\0', map.name.size());
  const std::size_t length =
      nul != nullptr ? static_cast<const char*>(nul) - begin : map.name.size();
  return std::string(begin, length);
}

MapOutputPaths mapOutputPaths(const std::string& requested, SurfaceFormat format) {
  MapOutputPaths paths;
  std::string stem;
  if (format != SurfaceFormat::None) {
    stem = requested;
    for (const char* ending : {".dscalar.nii", ".dlabel.nii", ".dtseries.nii", ".func.gii",
                               ".label.gii", ".shape.gii", ".nii.gz", ".nii", ".gii"})
      if (endsWith(stem, ending)) {
        stem.resize(stem.size() - std::char_traits<char>::length(ending));
        break;
      }
    paths.maps = stem + surfaceMapsEnding(format);
    paths.compressed = false;
    paths.centres = stem + "_centres.tsv";
    paths.sidecar = stem + ".json";
    paths.dseg = stem + surfaceLabelsEnding(format);
    paths.dsegTable = stem + "_dseg.tsv";
    paths.probseg = stem + "_probseg" + surfaceMapsEnding(format);
    return paths;
  }
  if (endsWith(requested, ".nii.gz")) {
    paths.maps = requested;
    stem = requested.substr(0, requested.size() - 7);
  } else if (endsWith(requested, ".nii")) {
    paths.maps = requested;
    paths.compressed = false;
    stem = requested.substr(0, requested.size() - 4);
  } else {
    paths.maps = requested + ".nii.gz";
    stem = requested;
  }
  paths.centres = stem + "_centres.tsv";
  paths.sidecar = stem + ".json";
  paths.dseg = stem + "_dseg.nii.gz";
  paths.dsegTable = stem + "_dseg.tsv";
  paths.probseg = stem + "_probseg.nii.gz";
  return paths;
}

// The longest time course sets the number of rows. With courses of 3 and 0 samples there are three
// rows, the second column "n/a" in each, so the columns stay aligned.
std::string centresTsv(const NrVmpSet& maps) {
  std::string text;
  std::size_t rows = 0;
  for (std::size_t c = 0; c < maps.maps.size(); ++c) {
    if (c > 0) text += '\t';
    text += mapName(maps.maps[c]);
    rows = std::max(rows, maps.maps[c].timeCourse.size());
  }
  text += '\n';
  for (std::size_t t = 0; t < rows; ++t) {
    for (std::size_t c = 0; c < maps.maps.size(); ++c) {
      if (c > 0) text += '\t';
      const std::vector<float>& course = maps.maps[c].timeCourse;
      text += t < course.size() ? floatText(course[t]) : "n/a";
    }
    text += '\n';
  }
  return text;
}

void setSidecarMember(RunDescription& d, const std::string& key,
                      const nlohmann::ordered_json& value) {
  auto shared = std::make_shared<const nlohmann::ordered_json>(value);
  for (auto& member : d.sidecarMembers)
    if (member.first == key) {
      member.second = std::move(shared);
      return;
    }
  d.sidecarMembers.emplace_back(key, std::move(shared));
}

nlohmann::ordered_json runSidecar(const RunDescription& d, const NrVmpSet& maps,
                                  const MapOutputPaths& paths) {
  using Json = nlohmann::ordered_json;
  Json j = Json::object();
  j["inputs"] = {{"vtc", jsonPathOrNull(d.vtcPath)},
                 {"mask", jsonPathOrNull(d.maskPath)},
                 {"protocol", jsonPathOrNull(d.protocolPath)}};
  j["mask_used"] = d.maskLoaded;
  j["voxels_not_finite"] = d.nonFiniteVoxels;
  if (d.protocolPath.empty())
    j["averaging"] = nullptr;
  else
    j["averaging"] = {{"pre", d.pre},
                      {"post", d.post},
                      {"condition", d.condition},
                      {"condition_name", d.conditionName}};
  Json pca = {{"mode", d.pcaMode}};
  if (d.pcaMode == "number") pca["components_asked"] = d.pcaComponentsAsked;
  if (d.pcaMode == "share") pca["share_asked"] = jsonNumber(d.pcaShareAsked);
  if (d.summary) pca["components"] = d.summary->dimensions;
  if (d.summary && d.summary->pcaApplied)
    pca["solver"] = d.summary->pcaSolver == kPcaSolverCovariance ? "covariance" : "svdcmp";
  j["pca"] = pca;
  j["clusters"] = d.clusters;
  // The seed of the first start as the plug-in used it (the calendar time when --seed was not
  // given), so that the record repeats the run.
  const std::optional<unsigned int> seed = d.summary ? d.summary->firstSeed : d.seed;
  j["seed"] = seed ? Json(*seed) : Json(nullptr);
  if (d.summary) {
    j["used_voxels"] = d.summary->usedVoxels;
    j["time_points"] = d.summary->timePoints;
    j["features"] = d.summary->features;
    j["iterations"] = d.summary->iterations;
    j["objective"] = jsonNumber(d.summary->objective);
  } else {
    j["iterations"] = nullptr;
    j["objective"] = nullptr;
  }
  for (const auto& member : d.sidecarMembers) j[member.first] = *member.second;
  Json names = Json::array();
  for (const NrVmp& map : maps.maps) names.push_back(mapName(map));
  j["maps"] = names;
  j["outputs"] = {{"maps", paths.maps},
                  {"centres", paths.centres},
                  {"dseg", paths.dseg},
                  {"dseg_table", paths.dsegTable}};
  if (d.probabilities) j["outputs"]["probseg"] = paths.probseg;
  // A path that is not UTF-8 is shown above with replacement characters; its exact bytes are
  // kept here, in hexadecimal, so that the file can still be found.
  const std::pair<const char*, const std::string*> named[] = {{"inputs.vtc", &d.vtcPath},
                                                              {"inputs.mask", &d.maskPath},
                                                              {"inputs.protocol", &d.protocolPath},
                                                              {"outputs.maps", &paths.maps},
                                                              {"outputs.centres", &paths.centres}};
  Json bytes = Json::object();
  for (const auto& [key, path] : named)
    if (!validUtf8(*path)) bytes[key] = hexBytes(*path);
  if (!bytes.empty()) j["path_bytes"] = bytes;
  return j;
}

std::string runSidecarJson(const RunDescription& d, const NrVmpSet& maps,
                           const MapOutputPaths& paths) {
  return jsonFileText(runSidecar(d, maps, paths));
}

// How many map values and centre samples are not finite numbers.
std::size_t nonFiniteValues(const NrVmpSet& maps) {
  std::size_t count = 0;
  for (const NrVmp& map : maps.maps) {
    for (float v : map.voxels) count += std::isfinite(v) ? 0 : 1;
    for (float v : map.timeCourse) count += std::isfinite(v) ? 0 : 1;
  }
  return count;
}

namespace {

// A surface run's maps in its own format (surface_io.h); its labels go through label_image.h.
bool writeSurfaceMaps(const MapOutputPaths& paths, const ImageSpace& run, const NrVmpSet& maps,
                      OutputSet& outputs, std::string& reason) {
  const long long points = surfaceOf(run)->points;
  std::vector<const float*> values;
  std::vector<std::string> names;
  for (const NrVmp& map : maps.maps) {
    if (static_cast<long long>(map.voxels.size()) != points) {
      reason = cannotWrite(paths.maps, "a map has " + std::to_string(map.voxels.size()) +
                                           " points, the run " + std::to_string(points));
      return false;
    }
    values.push_back(map.voxels.data());
    names.push_back(mapName(map));
  }
  std::string bytes, problem;
  if (!surfaceScalarsFile(run, values, names, bytes, problem)) {
    reason = cannotWrite(paths.maps, problem);
    return false;
  }
  return outputs.writeText(paths.maps, bytes, OutputUse::File, reason);
}

}  // namespace

bool writeMapOutputs(const std::string& requested, const ImageSpace& run, const NrVmpSet& maps,
                     const RunDescription& description, const std::vector<std::string>& inputs,
                     OutputSet& outputs, MapOutputPaths& written, std::string& reason) {
  const SurfaceSpace* surface = surfaceOf(run);
  const MapOutputPaths paths =
      mapOutputPaths(requested, surface ? surface->format : SurfaceFormat::None);
  std::vector<std::string> protectedInputs = inputs;
  if (surface != nullptr)
    protectedInputs.insert(protectedInputs.end(), surface->externalFiles.begin(),
                           surface->externalFiles.end());
  const std::vector<std::string> finals = paths.all();
  for (const std::string& final : finals)
    if (!checkNotAnInput(final, protectedInputs, reason)) return false;
  if (const std::size_t bad = nonFiniteValues(maps)) {
    reason = "the clustering gave " + std::to_string(bad) +
             " map values that are not finite numbers; nothing was written";
    return false;
  }
  std::string mapsPath, mapsReason;
  if (surface != nullptr) {
    if (!writeSurfaceMaps(paths, run, maps, outputs, reason)) return false;
  } else if (!outputs.begin(paths.maps, OutputUse::File, mapsPath, reason)) {
    return false;
  } else if (!writeMapsNifti(mapsPath, paths.compressed, run, maps, mapsReason)) {
    // The reason names the temporary file; the user knows the final name.
    const std::string prefix = cannotWrite(mapsPath, "");
    reason = mapsReason.compare(0, prefix.size(), prefix) == 0
                 ? cannotWrite(paths.maps, mapsReason.substr(prefix.size()))
                 : mapsReason;
    return false;
  }
  if (!outputs.writeText(paths.centres, centresTsv(maps), OutputUse::File, reason) ||
      !outputs.writeText(paths.sidecar, runSidecarJson(description, maps, paths), OutputUse::File,
                         reason))
    return false;
  const LabelImagePaths labels{paths.dseg, paths.dsegTable,
                               description.probabilities ? paths.probseg : std::string()};
  if (!writeLabelImages(labels, run, maps, outputs, reason)) return false;
  written = paths;
  if (!description.probabilities) written.probseg.clear();
  return true;
}

}  // namespace mzhost

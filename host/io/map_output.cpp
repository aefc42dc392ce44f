#include "map_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace mzhost {

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string cannotWrite(const std::string& path, const std::string& problem) {
  return "cannot write '" + path + "': " + problem;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string jsonPathOrNull(const std::string& path) {
  return path.empty() ? "null" : jsonString(path);
}

std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string floatText(float value) {
  if (std::isnan(value)) return "nan";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
  return buffer;
}

// Two names denote one existing file.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A new, empty file beside `final`, created exclusively so that nothing of anyone else's is
// truncated; its name, or "" with the reason.
std::string createTemporary(const std::string& final, std::string& reason) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        final + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(attempt);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) {
      reason = cannotWrite(final, std::strerror(errno));
      return "";
    }
  }
  reason = cannotWrite(final, "no free temporary name beside it");
  return "";
}

bool writeText(const std::string& path, const std::string& text, const std::string& final,
               std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    reason = cannotWrite(final, std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    reason = cannotWrite(final, "writing failed (disk full?)");
    return false;
  }
  return true;
}

}  // namespace

std::string mapName(const NrVmp& map) {
  const char* begin = map.name.data();
  const void* nul = std::memchr(begin, '\0', map.name.size());
  const std::size_t length =
      nul != nullptr ? static_cast<const char*>(nul) - begin : map.name.size();
  return std::string(begin, length);
}

MapOutputPaths mapOutputPaths(const std::string& requested) {
  MapOutputPaths paths;
  std::string stem;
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
  return paths;
}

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

std::string runSidecarJson(const RunDescription& d, const NrVmpSet& maps,
                           const MapOutputPaths& paths) {
  std::string j = "{\n";
  j += "  \"inputs\": {\"vtc\": " + jsonPathOrNull(d.vtcPath) +
       ", \"mask\": " + jsonPathOrNull(d.maskPath) +
       ", \"protocol\": " + jsonPathOrNull(d.protocolPath) + "},\n";
  j += "  \"mask_used\": " + std::string(d.maskLoaded ? "true" : "false") + ",\n";
  if (d.protocolPath.empty()) {
    j += "  \"averaging\": null,\n";
  } else {
    j += "  \"averaging\": {\"pre\": " + std::to_string(d.pre) +
         ", \"post\": " + std::to_string(d.post) +
         ", \"condition\": " + std::to_string(d.condition) +
         ", \"condition_name\": " + jsonString(d.conditionName) + "},\n";
  }
  j += "  \"pca\": {\"mode\": " + jsonString(d.pcaMode);
  if (d.pcaMode == "number") j += ", \"components_asked\": " + std::to_string(d.pcaComponentsAsked);
  if (d.pcaMode == "share") j += ", \"share_asked\": " + jsonNumber(d.pcaShareAsked);
  if (d.summary) j += ", \"components\": " + std::to_string(d.summary->dimensions);
  j += "},\n";
  j += "  \"clusters\": " + std::to_string(d.clusters) + ",\n";
  j += "  \"seed\": " + (d.seed ? std::to_string(*d.seed) : std::string("null")) + ",\n";
  if (d.summary) {
    j += "  \"used_voxels\": " + std::to_string(d.summary->usedVoxels) + ",\n";
    j += "  \"time_points\": " + std::to_string(d.summary->timePoints) + ",\n";
    j += "  \"features\": " + std::to_string(d.summary->features) + ",\n";
    j += "  \"iterations\": " + std::to_string(d.summary->iterations) + ",\n";
    j += "  \"objective\": " + jsonNumber(d.summary->objective) + ",\n";
  } else {
    j += "  \"iterations\": null,\n  \"objective\": null,\n";
  }
  if (!d.preparationJson.empty()) j += "  \"preparation\": " + d.preparationJson + ",\n";
  j += "  \"maps\": [";
  for (std::size_t c = 0; c < maps.maps.size(); ++c)
    j += (c > 0 ? ", " : "") + jsonString(mapName(maps.maps[c]));
  j += "],\n";
  j += "  \"outputs\": {\"maps\": " + jsonString(paths.maps) +
       ", \"centres\": " + jsonString(paths.centres) + "}\n";
  j += "}\n";
  return j;
}

bool writeMapOutputs(const std::string& requested, const ImageSpace& run, const NrVmpSet& maps,
                     const RunDescription& description, const std::vector<std::string>& inputs,
                     MapOutputPaths& written, std::string& reason) {
  const MapOutputPaths paths = mapOutputPaths(requested);
  const std::string finals[3] = {paths.maps, paths.centres, paths.sidecar};
  for (const std::string& final : finals) {
    for (const std::string& input : inputs) {
      if (!input.empty() && (final == input || sameFile(final, input))) {
        reason = cannotWrite(final, "it is an input of this run ('" + input + "')");
        return false;
      }
    }
  }

  std::string temporaries[3];
  auto removeTemporaries = [&]() {
    for (const std::string& t : temporaries)
      if (!t.empty()) std::remove(t.c_str());
  };
  for (int i = 0; i < 3; ++i) {
    temporaries[i] = createTemporary(finals[i], reason);
    if (temporaries[i].empty()) {
      removeTemporaries();
      return false;
    }
  }
  std::string mapsReason;
  bool ok = writeMapsNifti(temporaries[0], paths.compressed, run, maps, mapsReason);
  if (!ok) {
    // The reason names the temporary file; the user knows the final name.
    const std::string prefix = cannotWrite(temporaries[0], "");
    reason = mapsReason.compare(0, prefix.size(), prefix) == 0
                 ? cannotWrite(paths.maps, mapsReason.substr(prefix.size()))
                 : mapsReason;
  }
  ok = ok && writeText(temporaries[1], centresTsv(maps), paths.centres, reason);
  ok = ok &&
       writeText(temporaries[2], runSidecarJson(description, maps, paths), paths.sidecar, reason);
  for (int i = 0; ok && i < 3; ++i) {
    if (std::rename(temporaries[i].c_str(), finals[i].c_str()) != 0) {
      reason = cannotWrite(finals[i], std::strerror(errno));
      ok = false;
    } else {
      temporaries[i].clear();
    }
  }
  if (!ok) {
    removeTemporaries();
    return false;
  }
  written = paths;
  return true;
}

}  // namespace mzhost

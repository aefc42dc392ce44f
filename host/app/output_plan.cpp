#include "output_plan.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <utility>

#include "bids.h"
#include "derivatives.h"
#include "map_output.h"
#include "plugin_loader.h"
#include "repetition_time.h"
#include "sweep.h"

namespace mzhost {

namespace {

// The folder resolved (symlinks, "..") and the last name as given: what a rename replaces.
std::string resolvedName(const std::string& path) {
  const std::string folder = folderOf(path);
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  // When the folder cannot be resolved, the path stays as given, so two spellings of a missing
  // folder count as different names.
  if (::realpath(folder.c_str(), resolved) == nullptr) return path;
  return std::string(resolved) + "/" + name;
}

// --out itself: not a folder, not an existing device or pipe (the maps' names are built from
// it, so /dev/null would become /dev/null.nii.gz).
bool checkOutName(const std::string& out, std::string& reason) {
  struct stat st;
  // Tested before stat, because a folder that does not exist yet, such as "maps/", would pass the
  // next check as a new name.
  if (!out.empty() && out.back() == '/') {
    reason = "--out '" + out + "' names a folder; give the maps' file name";
    return false;
  }
  if (::stat(out.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    reason = "--out '" + out + "' is a folder; give the maps' file name";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "--out '" + out + "' is not a regular file; the maps need a file name";
    return false;
  }
  return true;
}

// What makes two names one file: the resolved name, and the device and inode when it exists.
struct FileKey {
  std::string name;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
};

FileKey keyOf(const std::string& path) {
  FileKey key;
  key.name = resolvedName(path);
  struct stat st;
  // stat follows symlinks: a link to an input gets the input's device and inode, although its
  // resolved name differs.
  if (::stat(path.c_str(), &st) == 0) {
    key.exists = true;
    key.device = st.st_dev;
    key.inode = st.st_ino;
  }
  return key;
}

bool sameKey(const FileKey& a, const FileKey& b) {
  // Both must exist before the numbers count; two missing files both hold device 0 and inode 0 and
  // would otherwise match.
  return a.name == b.name || (a.exists && b.exists && a.device == b.device && a.inode == b.inode);
}

}  // namespace

bool sameTarget(const std::string& a, const std::string& b) {
  return a == b || sameKey(keyOf(a), keyOf(b));
}

std::string voxelTablePath(const CommandLine& line) {
  if (!line.derivativeVoxelTable.empty()) return line.derivativeVoxelTable;
  if (line.outPath.empty()) return "Clustering.vox";
  return folderOf(mapOutputPaths(line.outPath, surfaceFormatOfName(line.vtcPath)).maps) +
         "/Clustering.vox";
}

std::vector<std::string> namedInputs(const CommandLine& line) {
  std::vector<std::string> inputs = {
      line.vtcPath, line.eventsPath,
      line.pluginPath.empty() ? defaultPluginPath() : line.pluginPath};
  // "epi" and "auto" are not file names ("auto" is replaced by the file found).
  if (line.maskPath != "epi" && line.maskPath != "auto") inputs.push_back(line.maskPath);
  if (line.cleaning.confoundsPath != "auto") inputs.push_back(line.cleaning.confoundsPath);
  // The run's sidecar, read for its TR when there is one: bold.json beside bold.nii.gz.
  struct stat st;
  const std::string sidecar = line.vtcPath.empty() ? "" : sidecarPathOf(line.vtcPath);
  if (!sidecar.empty() && ::lstat(sidecar.c_str(), &st) == 0) inputs.push_back(sidecar);
  inputs.insert(inputs.end(), line.foundInputs.begin(), line.foundInputs.end());
  return inputs;
}

std::vector<PlannedOutput> plannedOutputs(const CommandLine& line) {
  std::vector<PlannedOutput> out;
  // A surface run's maps are named for its format (map_output.h).
  const SurfaceFormat format = surfaceFormatOfName(line.vtcPath);
  auto mapsOf = [&](const std::string& requested) {
    for (const std::string& path : mapOutputPaths(requested, format).all())
      out.push_back({path, "--out", OutputUse::File});
  };
  BidsName bold;
  std::string notBids;
  if (!line.derivativesDir.empty() && parseBidsName(line.vtcPath, bold, notBids)) {
    // The derivatives in place of --out's maps, and the data set's description.
    for (const std::string& path :
         plannedDerivatives(derivativeNames(line.derivativesDir, bold, "fcm"), format))
      out.push_back({path, "--derivatives", OutputUse::File});
  } else if (!line.outPath.empty()) {
    if (line.clusters && line.clustersLast) {
      for (long c = *line.clusters; c <= *line.clustersLast; ++c)
        mapsOf(sweepMapsName(line.outPath, static_cast<int>(c), format));
    } else {
      mapsOf(line.outPath);
    }
  }
  if (!line.cleanedRunPath.empty())
    out.push_back({line.cleanedRunPath, "--cleaned-run", OutputUse::File});
  if (!line.reportPath.empty()) out.push_back({line.reportPath, "--report", OutputUse::Stream});
  if (!line.tracePath.empty()) out.push_back({line.tracePath, "--trace", OutputUse::Stream});
  out.push_back({voxelTablePath(line), "the voxel table", OutputUse::File});
  if (!line.epiMaskOutPath.empty())
    out.push_back({line.epiMaskOutPath, "the mask computed from the run", OutputUse::File});
  return out;
}

bool checkPlannedOutputs(const CommandLine& line, std::string& reason) {
  if (!line.outPath.empty() && !checkOutName(line.outPath, reason)) return false;
  std::vector<std::pair<std::string, FileKey>> inputs;
  for (const std::string& input : namedInputs(line))
    if (!input.empty()) inputs.emplace_back(input, keyOf(input));
  const std::vector<PlannedOutput> outputs = plannedOutputs(line);
  // Outputs seen so far, by resolved name and by identity, so that a long sweep stays cheap.
  std::map<std::string, std::size_t> byName;
  std::map<std::pair<dev_t, ino_t>, std::size_t> byIdentity;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const PlannedOutput& o = outputs[i];
    const FileKey key = keyOf(o.path);
    for (const auto& input : inputs) {
      if (o.path == input.first || sameKey(key, input.second)) {
        reason = cannotWrite(o.path, "it is an input of this run ('" + input.first + "')");
        return false;
      }
    }
    auto named = byName.find(key.name);
    // A file that does not exist yet can only clash by name.
    auto same = key.exists ? byIdentity.find({key.device, key.inode}) : byIdentity.end();
    if (named != byName.end() || same != byIdentity.end()) {
      // The name match is taken first because `same` may be the end iterator then. With --report
      // out/r.txt and --trace out/../out/r.txt, the trace finds the report's entry by name.
      const PlannedOutput& other = outputs[named != byName.end() ? named->second : same->second];
      reason = o.option + " and " + other.option + " both name '" + o.path +
               "'; each output needs its own file";
      return false;
    }
    // Recorded only after the lookups, or an output would clash with itself.
    byName[key.name] = i;
    if (key.exists) byIdentity[{key.device, key.inode}] = i;
    if (!checkOutputTarget(o.path, o.use, line.replaceReadOnly, reason)) return false;
  }
  return true;
}

}  // namespace mzhost

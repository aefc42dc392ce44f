// Loads a plug-in library into the host process the way the host application does: dlopen the
// file, read its seven exported identity and factory functions, create the plug-in object, then
// initPlugin and execute on request, and delete the object through its base class.
//
// LoadedPlugin::open fails (null, with a one-line reason that leaves the path to the caller)
// when the file cannot be opened or lacks one of the seven functions. The object is created on the
// first initPlugin or execute (or by create()). The destructor deletes the object and closes the
// library. The extras of the clustering plug-in (a fixed seed, the voxel table's path, the last
// run's summary) are looked up by name and are optional: their accessors report whether the
// plug-in has them. A path without a slash names a file in the working folder, as any path does
// (the loader's library search is never used).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugin_extensions.h"

class HCMZPluginInterface;

namespace mzhost {

// The texts of the identity functions; a null result reads as "" and is flagged.
struct PluginIdentity {
  std::string name, description, author, helpFile, version, guiScript;
  bool anyNull = false;
};

class LoadedPlugin {
 public:
  static std::unique_ptr<LoadedPlugin> open(const std::string& path, std::string& reason);
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  const std::string& path() const { return path_; }
  const PluginIdentity& identity() const { return identity_; }

  // createPlugin; false when it returned null. Creating again keeps the first object.
  bool create();
  bool initPlugin();
  bool execute();
  // Deletes the object now (the next call creates a new one).
  void destroy();

  // Any exported symbol of the plug-in, or null.
  void* symbol(const char* name) const;
  // The clustering plug-in's extras; false when the plug-in lacks them.
  bool setSeed(unsigned int seed) const;
  bool setVoxelTablePath(const std::string& path) const;
  bool lastRunSummary(ClusteringRunSummary& summary) const;  // false also when none ran
  // The fuzzifier (1 < m <= 3) or its estimate, and the number of starts (1 to 1000), for
  // every following run; false when the plug-in lacks them or refuses the value.
  bool setFuzzifier(double m) const;
  bool setFuzzifierAuto() const;
  bool setRestarts(int n) const;
  // How the PCA finds its components (kPcaSolverSvdcmp or kPcaSolverCovariance); false when
  // the plug-in lacks the choice.
  bool setPcaSolver(int solver) const;
  // Announces a sweep over first..last clusters (0, 0: none); false when the plug-in lacks it.
  bool announceSweep(int first, int last) const;
  // The worker threads of every following session (1 to 1024); false when refused.
  bool setThreads(int n) const;
  // The starts of the last run (empty when none ran or the plug-in does not say).
  std::vector<ClusteringStart> lastStarts() const;

 private:
  LoadedPlugin() = default;
  void* handle_ = nullptr;
  std::string path_;
  PluginIdentity identity_;
  HCMZPluginInterface* (*createPlugin_)() = nullptr;
  HCMZPluginInterface* plugin_ = nullptr;
};

// The plug-in built beside the running program: ../lib/libClusteringPlugin.so from the folder
// of /proc/self/exe; "" when the program's own path cannot be read.
std::string defaultPluginPath();

}  // namespace mzhost

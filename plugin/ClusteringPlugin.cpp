// The plug-in frame: the identity the host reads, the plug-in object and its lifecycle. The
// host function pointers and their binding by name live in host_bindings.cpp.
#include "ClusteringPlugin.h"

#include <cstdio>

#include "host_bindings.h"
#include "session.h"

// ---- Identity -----------------------------------------------------------------------------------

const char* PluginDescription =
    "This plugin performs a volume-based or cortex-based clustering of the voxels based on their "
    "time course, averaged or not. Please check the <a "
    "href=\"ClusteringPluginHelp/index.html\"><b> for a detailed guide.";

extern "C" {
const char* getPluginName() { return "Fuzzy Clustering of fMRI time series ..."; }
const char* getPluginDescription() { return PluginDescription; }
const char* getAuthor() { return "<i>The Fuzzy Clustering Plugin developers</i>."; }
const char* getHelpFile() { return ""; }
const char* getPluginVersion() { return "2.0"; }
const char* getGUIScript() { return ""; }
HCMZPluginInterface* createPlugin() { return new ClusteringPlugin(); }
}

// ---- Version check, lifecycle -------------------------------------------------------------------

bool checkVersionGreaterEqualVersion(int major, int minor, int patch, int requiredMajor,
                                     int requiredMinor, int requiredPatch) {
  if (major != requiredMajor) return major > requiredMajor;
  if (minor != requiredMinor) return minor > requiredMinor;
  return patch >= requiredPatch;
}

bool ClusteringPlugin::initPlugin() {
  if (!InitMZAccess()) return false;
  // A host that does not fill the triple reads as 0.0.0 and is refused.
  int major = 0, minor = 0, patch = 0;
  hostfn::mzGetVersionOfHalcyraMZ(&major, &minor, &patch);
  // Only the version query is checked at binding; the other calls here are skipped rather
  // than made through a null pointer when the host lacks them.
  if (!checkVersionGreaterEqualVersion(major, minor, patch, 2, 1, 0)) {
    if (hostfn::mzMessageBox != nullptr)
      hostfn::mzMessageBox(
          "Can not execute this plugin - HalcyraMZ version 2.1.0 or higher required.");
    return false;
  }
  if (hostfn::mzShowLogTab != nullptr) hostfn::mzShowLogTab();
  if (hostfn::mzLogText != nullptr) {
    hostfn::mzLogText(" ");
    hostfn::mzLogText("// Plugin>  Running Fuzzy Clustering Plugin...");
  }
  return true;
}

bool ClusteringPlugin::execute() {
  // A session calls its host functions without checking them; refuse to start rather than
  // call through a null pointer.
  if (const char* missing = hostfn::firstUnboundSessionFunction()) {
    if (hostfn::mzLogText != nullptr) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "// Plugin>  The host does not offer %s: the clustering cannot run.", missing);
      hostfn::mzLogText(line);
    }
    return false;
  }
  return runClusteringSession();
}

#include "plugin_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "HCMZPluginInterface.h"

namespace mzhost {

namespace {

using TextFunction = const char* (*)();

// A function pointer travels through dlsym as a data pointer; the platform guarantees the
// round trip.
template <class F>
F functionAt(void* address) {
  return reinterpret_cast<F>(address);
}

}  // namespace

std::unique_ptr<LoadedPlugin> LoadedPlugin::open(const std::string& path, std::string& reason) {
  // dlopen searches the library path for a name without a slash; the user means the file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // Clears any earlier error, so that the text read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the plug-in's symbols out of the lookups of libraries loaded later.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror names the file first; the caller names it already.
    const char* why = dlerror();
    std::string text = why != nullptr ? why : "not a shared library";
    // The 2 counts the colon and blank: for "./a.so" the first 8 characters go. A message that
    // starts otherwise stays whole.
    if (text.compare(0, file.size() + 2, file + ": ") == 0) text.erase(0, file.size() + 2);
    reason = text;
    return nullptr;
  }
  // Takes ownership before the lookups, so that each early return below releases the handle.
  std::unique_ptr<LoadedPlugin> plugin(new LoadedPlugin());
  plugin->handle_ = handle;
  plugin->path_ = path;

  struct Text {
    const char* symbol;
    std::string PluginIdentity::*field;
  };
  const Text texts[] = {
      {"getPluginName", &PluginIdentity::name},
      {"getPluginDescription", &PluginIdentity::description},
      {"getAuthor", &PluginIdentity::author},
      {"getHelpFile", &PluginIdentity::helpFile},
      {"getPluginVersion", &PluginIdentity::version},
      {"getGUIScript", &PluginIdentity::guiScript},
  };
  for (const Text& t : texts) {
    void* address = dlsym(handle, t.symbol);
    if (address == nullptr) {
      reason = std::string("not a plug-in: it has no ") + t.symbol;
      return nullptr;  // the destructor closes the library
    }
    const char* value = functionAt<TextFunction>(address)();
    if (value == nullptr) plugin->identity_.anyNull = true;
    plugin->identity_.*t.field = value != nullptr ? value : "";
  }
  void* create = dlsym(handle, "createPlugin");
  if (create == nullptr) {
    reason = "not a plug-in: it has no createPlugin";
    return nullptr;
  }
  plugin->createPlugin_ = functionAt<HCMZPluginInterface* (*)()>(create);
  return plugin;
}

LoadedPlugin::~LoadedPlugin() {
  // The object's destructor is code inside the library, so it must run before dlclose.
  destroy();
  if (handle_ != nullptr) dlclose(handle_);
}

bool LoadedPlugin::create() {
  // A null result is not remembered: the next call asks the factory again.
  if (plugin_ == nullptr) plugin_ = createPlugin_();
  return plugin_ != nullptr;
}

bool LoadedPlugin::initPlugin() { return create() && plugin_->initPlugin(); }

// Does not run initPlugin first; that order is left to the caller.
bool LoadedPlugin::execute() { return create() && plugin_->execute(); }

void LoadedPlugin::destroy() {
  delete plugin_;
  // Without this the destructor would delete the object a second time after an explicit destroy().
  plugin_ = nullptr;
}

void* LoadedPlugin::symbol(const char* name) const {
  return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

bool LoadedPlugin::setSeed(unsigned int seed) const {
  // The lookup checks only the name, so the type given here must match the plug-in's definition.
  auto f = functionAt<void (*)(unsigned int)>(symbol("setClusteringSeed"));
  if (f == nullptr) return false;
  f(seed);
  return true;
}

bool LoadedPlugin::setVoxelTablePath(const std::string& path) const {
  auto f = functionAt<void (*)(const char*)>(symbol("setClusteringVoxelTablePath"));
  if (f == nullptr) return false;
  f(path.c_str());
  return true;
}

bool LoadedPlugin::lastRunSummary(ClusteringRunSummary& summary) const {
  auto f = functionAt<int (*)(ClusteringRunSummary*)>(symbol("getLastClusteringRunSummary"));
  return f != nullptr && f(&summary) != 0;
}

bool LoadedPlugin::setFuzzifier(double m) const {
  auto f = functionAt<int (*)(double)>(symbol("setClusteringFuzzifier"));
  return f != nullptr && f(m) != 0;
}

bool LoadedPlugin::setFuzzifierAuto() const {
  auto f = functionAt<void (*)()>(symbol("setClusteringFuzzifierAuto"));
  if (f == nullptr) return false;
  f();
  return true;
}

bool LoadedPlugin::setThreads(int n) const {
  auto f = functionAt<int (*)(int)>(symbol("setClusteringThreads"));
  return f != nullptr && f(n) != 0;
}

bool LoadedPlugin::setRestarts(int n) const {
  auto f = functionAt<int (*)(int)>(symbol("setClusteringRestarts"));
  return f != nullptr && f(n) != 0;
}

bool LoadedPlugin::setPcaSolver(int solver) const {
  auto f = functionAt<int (*)(int)>(symbol("setClusteringPcaSolver"));
  return f != nullptr && f(solver) != 0;
}

bool LoadedPlugin::announceSweep(int first, int last) const {
  auto f = functionAt<int (*)(int, int)>(symbol("setClusteringSweep"));
  return f != nullptr && f(first, last) != 0;
}

std::vector<ClusteringStart> LoadedPlugin::lastStarts() const {
  auto f = functionAt<int (*)(ClusteringStart*, int)>(symbol("getLastClusteringStarts"));
  if (f == nullptr) return {};
  std::vector<ClusteringStart> starts(static_cast<std::size_t>(std::max(f(nullptr, 0), 0)));
  const int n = f(starts.data(), static_cast<int>(starts.size()));
  starts.resize(static_cast<std::size_t>(std::min<int>(n, static_cast<int>(starts.size()))));
  return starts;
}

// Set by the build from its install folders; a build that sets nothing has bin/ beside lib/.
#ifndef MZ_PLUGIN_DIR_FROM_PROGRAM
#define MZ_PLUGIN_DIR_FROM_PROGRAM "../lib"
#endif

std::string defaultPluginPath() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return "";
  // The installed layout first (the library folder as seen from the program's folder), then the
  // build tree's bin/ and lib/.
  const std::filesystem::path installed =
      self.parent_path() / MZ_PLUGIN_DIR_FROM_PROGRAM / "libClusteringPlugin.so";
  if (std::filesystem::exists(installed, error)) return installed.lexically_normal().string();
  return (self.parent_path().parent_path() / "lib" / "libClusteringPlugin.so").string();
}

}  // namespace mzhost

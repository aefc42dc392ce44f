// The plug-in loader, run the way mzhost runs: this program holds the host core and exports its
// host functions, but none of the plug-in's own code, so the library it loads is the only copy.
#include "plugin_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host_state.h"

TEST(PluginLoader, LoadsTheBuiltPluginAndStartsIt) {
  const std::string path = std::string(MZ_TEST_BUILD_DIR) + "/lib/libClusteringPlugin.so";
  std::string reason;
  std::unique_ptr<mzhost::LoadedPlugin> plugin = mzhost::LoadedPlugin::open(path, reason);
  ASSERT_NE(plugin, nullptr) << reason;
  EXPECT_EQ(plugin->identity().name, "Fuzzy Clustering of fMRI time series ...");
  EXPECT_EQ(plugin->identity().version, "2.0");
  EXPECT_EQ(plugin->identity().helpFile, "");
  EXPECT_EQ(plugin->identity().guiScript, "");
  EXPECT_FALSE(plugin->identity().anyNull);
  EXPECT_EQ(plugin->identity().description.rfind("This plugin performs", 0), 0u);

  mzhost::resetHostState();
  mzhost::HostState& host = mzhost::hostState();
  host.messageSink = nullptr;
  EXPECT_TRUE(plugin->initPlugin());
  EXPECT_EQ(host.logLines,
            (std::vector<std::string>{" ", "// Plugin>  Running Fuzzy Clustering Plugin..."}));
  EXPECT_TRUE(plugin->setSeed(7));
  EXPECT_NE(plugin->symbol("clearClusteringSeed"), nullptr);
  EXPECT_NE(plugin->symbol("setClusteringVoxelTablePath"), nullptr);
  EXPECT_NE(plugin->symbol("getLastClusteringRunSummary"), nullptr);
  plugin->destroy();

  host.version = mzhost::HostVersion{2, 0, 9};
  EXPECT_FALSE(plugin->initPlugin());
  EXPECT_EQ(host.messages.size(), 1u);
  mzhost::resetHostState();
}

TEST(PluginLoader, RefusesWhatIsNotAPlugin) {
  std::string reason;
  EXPECT_EQ(mzhost::LoadedPlugin::open("/nonexistent/libNothing.so", reason), nullptr);
  EXPECT_NE(reason.find("No such file"), std::string::npos) << reason;
  reason.clear();
  // A shared library that is not a plug-in: the C maths library this program runs with.
  Dl_info maths{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cos)), &maths), 0);
  EXPECT_EQ(mzhost::LoadedPlugin::open(maths.dli_fname, reason), nullptr);
  EXPECT_NE(reason.find("getPluginName"), std::string::npos) << reason;
}

// A name without a slash is a file in the working folder, never a search of the library path:
// "libm.so.6" is not found although the loader would find a library of that name.
TEST(PluginLoader, ANameWithoutASlashIsAFileHere) {
  std::string reason;
  EXPECT_EQ(mzhost::LoadedPlugin::open("libm.so.6", reason), nullptr);
  EXPECT_NE(reason.find("No such file"), std::string::npos) << reason;
  const std::string folder = std::filesystem::current_path().string();
  const std::string copy = "plugin_copy_for_loader_test.so";
  std::filesystem::copy_file(std::string(MZ_TEST_BUILD_DIR) + "/lib/libClusteringPlugin.so", copy,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_NE(mzhost::LoadedPlugin::open(copy, reason), nullptr) << reason << " in " << folder;
  std::filesystem::remove(copy);
}

TEST(PluginLoader, DefaultPathIsTheLibraryBesideTheProgram) {
  // Test programs are built into bin/ beside lib/, like mzhost.
  std::filesystem::path expected =
      std::filesystem::path(MZ_TEST_BUILD_DIR) / "lib" / "libClusteringPlugin.so";
  std::string path = mzhost::defaultPluginPath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::filesystem::equivalent(path, expected)) << path;
}

// The plug-in in a process that offers no host function at all: this program links the
// plug-in's objects but no host core and exports nothing, so the version query cannot be found.
#include <gtest/gtest.h>

#include "ClusteringPlugin.h"
#include "host_bindings.h"

TEST(PluginWithoutHost, InitPluginFailsWithoutAWord) {
  ClusteringPlugin plugin;
  EXPECT_FALSE(plugin.initPlugin());
  EXPECT_FALSE(InitMZAccess());
  // Nothing after the version query was looked up, so nothing could be shown or logged.
  for (std::size_t i = 0; i < hostfn::bindingTableSize(); i++)
    EXPECT_EQ(hostfn::bindingTableValue(i), nullptr) << hostfn::bindingTableName(i);
}

TEST(PluginWithoutHost, ExecuteRefusesWithoutCallingThroughNull) {
  ClusteringPlugin plugin;
  plugin.initPlugin();
  EXPECT_FALSE(plugin.execute());
  EXPECT_STREQ(hostfn::firstUnboundSessionFunction(), "mzGetCurrentVMR");
}

// The clustering session: one call of ClusteringPlugin::execute.
#pragma once

#include "plugin_extensions.h"

// Runs one clustering session through the bound host functions: voxel selection, time-course
// preparation, optional PCA, fuzzy c-means seeded with the calendar time (or the seed set by
// setClusteringSeed), and the cluster maps. Returns true when the maps were created (saved or
// not), false after any early exit. Every array it allocates is released before it returns.
bool runClusteringSession();

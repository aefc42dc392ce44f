// The session's last stage: the cluster maps in the host.
//
// Turns the cluster centres back into time courses over the L features (through the principal
// axes when PCA was applied), replaces the NR-VMPs of the current VMR by one map per cluster,
// "Cluster 1" to "Cluster C", holding ten times each used voxel's membership and 0 at every
// other grid voxel, attaches each centre time course, and offers to save the maps. A map for
// which the host returns no voxel array is skipped. Ends the session's log and returns true,
// whether the user saves the maps or not.
#pragma once

struct SessionState;

bool writeClusterMaps(SessionState& s);

// Placeholder until the clustering stages exist: a session ends at once.
#include "session.h"

bool runClusteringSession() { return false; }

void setClusteringSeed(unsigned int) {}
void clearClusteringSeed() {}
int getLastClusteringRunSummary(ClusteringRunSummary*) { return 0; }

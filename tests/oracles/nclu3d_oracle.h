// A plain transcription of nclu3D's seed-and-merge rule, kept as the reference that any faster
// labeller (a spatial index, union-find) must equal exactly: the same clusters, the same
// storage-order dependence, the same sizes in the result and the same kept count. It carries
// its own copies of the index-list helpers so that it does not change when they do.
#pragma once

int nclu3DOracle(float* map, int** coords, int n, float threshold, int minSize, int* result);

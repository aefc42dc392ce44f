// Spatial clusters of supra-threshold voxels in volume maps.
//
// Voxels are numbered 0..n-1; a map is a float vector from 0 with one value per voxel, and
// coords[v][0..2] are the integer grid coordinates x, y, z of voxel v, in any storage order.
// Two voxels touch when each coordinate differs by at most 1 (the 26-neighbourhood). Index
// lists are int arrays from the C heap (malloc) that the caller releases with free; an empty
// list comes back as a null pointer. Every heap request that fails ends the process through
// nrerror, naming the routine. Nothing else is validated: FindMinimum and FindMaximum need
// n >= 1, coordinate rows hold three ints and result vectors n entries.
#pragma once

// The smallest (largest) of v[0..n-1]; position receives the index of its first occurrence.
int FindMinimum(int* v, int n, int& position);
int FindMaximum(int* v, int n, int& position);

// A new heap list holding a[0..na-1], then b[0..nb-1], then c[0..nc-1]; a list of length 0 (or
// less) contributes nothing and may be null.
int* ConcatenateVector(int* a, int na, int* b, int nb, int* c, int nc);

// Heap list of the indices j = 0..n-1, ascending, whose value stands to the constant as mode
// asks: 0 below, 1 equal, any other value above. count receives the list's length. The int
// version compares each value converted to float.
int* CompareVec2Const(int mode, float* v, int n, float constant, int& count);
int* CompareiVec2Const(int mode, int* v, int n, float constant, int& count);

// Labels the voxels of map whose value is strictly above threshold into clusters of touching
// voxels and keeps those of at least minSize voxels. result[v] receives the size of the kept
// cluster voxel v lies in, and 0 for every other voxel; the return value is the number of kept
// clusters. With no supra-threshold voxel, 0 is returned and result is left untouched.
//
// The grouping depends on storage order: voxels become seeds in ascending order while they are
// still unlabelled, and only a seed's own neighbours join (or merge into) its label. Two groups
// touching only through a pair of voxels that were both labelled before either became a seed
// stay separate clusters.
int nclu3D(float* map, int** coords, int n, float threshold, int minSize, int* result);

// For each map i of maps[0..nmaps-1][0..n-1]: the share of its voxels with |value| above
// threshold that lie in kept clusters (nclu3D with threshold and minSize), the positive and the
// negative part of the map labelled separately; computed in double, stored in ratios[i]. A map
// without any supra-threshold voxel has nothing clustered and gets ratio 0.
void clustering(float** maps, int** coords, int nmaps, int n, float threshold, int minSize,
                float* ratios);

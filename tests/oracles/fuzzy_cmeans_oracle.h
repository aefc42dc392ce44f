// The plain, step-by-step reading of fuzzy c-means, kept apart from the library's fuzzyCMeans
// so that any faster form of it can be held to it bit for bit.
//
// Same contract as fuzzyCMeans: clusters the V rows of Y[1..V][1..K] into C clusters from
// random memberships drawn with srand(seed) and rand(), with the same limits where the rule
// has no value (distance ratios, a weightless cluster keeps its centre, rows that are not
// finite set aside), and fills `result` (memberships, centres, objective history, iteration
// count). Iterates at most maxIterations times (1..2500). Every loop runs in the order the
// method states, one array at a time.
#pragma once

#include "fuzzy_cmeans.h"

void fuzzyCMeansOracle(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                       FuzzyCMeansProgress progress = nullptr, void* context = nullptr,
                       int maxIterations = kFuzzyMaxIterations);
void fuzzyCMeansOracle(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                       FuzzyCMeansProgress progress, void* context, int maxIterations,
                       double fuzzifier);

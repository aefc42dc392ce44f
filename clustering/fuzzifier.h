// The fuzzifier of fuzzy c-means, and an estimate of the one that fits a data set.
//
// With many dimensions and the customary small fuzzifiers, fuzzy c-means often ends at the
// grand mean: every voxel holds 1/C of every cluster. estimateFuzzifier gives the estimate
// of Schwaemmle and Jensen (Bioinformatics 26, 2010) for N points in D dimensions,
//   m = 1 + (1418/N + 22.05) D^-2 + (12.33/N + 0.243) D^(-0.0406 ln N - 0.1134),
// the largest fuzzifier at which random data of that size still give a partition that is
// not uniform. N >= 1 and D >= 1; the result is above 1 and grows without bound as D falls
// (about 24 for D = 1), so callers that need a bounded value hold it to their range.
#pragma once

constexpr double kDefaultFuzzifier = 1.25;
constexpr double kLargestFuzzifier =
    3.0;  // the largest a user may choose; the estimate is held to it

double estimateFuzzifier(int N, int D);

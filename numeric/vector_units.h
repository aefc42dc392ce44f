// Which build of a routine that is built twice, for AVX2 and for any x86-64, runs here.
//
// wideVectorUnits() is true when the processor has AVX2 and the environment does not ask for
// the portable build: MZ_FORCE_PORTABLE set to anything but "" or "0" makes every such routine
// (svdcmp, four1, fuzzy c-means) take its portable build, so that the tests check that build
// on machines with AVX2 as well. Both builds give the same bits. Read once per process.
#pragma once

#include <cstdlib>
#include <cstring>

inline bool portableBuildRequested() {
  const char* value = std::getenv("MZ_FORCE_PORTABLE");
  return value && *value && std::strcmp(value, "0") != 0;
}

inline bool wideVectorUnits() {
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && !portableBuildRequested();
  }();
  return wide;
}

// Which build of a routine that is built twice, for AVX2 and for any processor, runs here.
//
// Only x86 processors have a second build: MZ_X86_VECTOR_UNITS is 1 there and 0 elsewhere
// (aarch64, for one), and code that names an x86 intrinsic or target("avx2") sits behind it.
// Elsewhere only the portable build exists, and it is what the MZ_FORCE_PORTABLE tests check
// on x86 as well.
//
// wideVectorUnits() is true when the processor has AVX2 and the environment does not ask for
// the portable build: MZ_FORCE_PORTABLE set to anything but "" or "0" makes every such routine
// (svdcmp, four1, fuzzy c-means) take its portable build, so that the tests check that build
// on machines with AVX2 as well. Both builds give the same bits. Read once per process.
#pragma once

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define MZ_X86_VECTOR_UNITS 1
#else
#define MZ_X86_VECTOR_UNITS 0
#endif

// Whether the environment variable `name` is set to anything but "" or "0".
inline bool environmentFlagSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && std::strcmp(value, "0") != 0;
}

inline bool portableBuildRequested() { return environmentFlagSet("MZ_FORCE_PORTABLE"); }

inline bool wideVectorUnits() {
#if MZ_X86_VECTOR_UNITS
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && !portableBuildRequested();
  }();
  return wide;
#else
  return false;
#endif
}

// Whether the processor has 512-bit vector units (AVX-512F) and MZ_FORCE_AVX2, set to anything
// but "" or "0", does not decline their build, so that the tests check the AVX2 build on such
// machines too. Asked only where wideVectorUnits() holds; read once per process.
inline bool widestVectorUnits() {
#if MZ_X86_VECTOR_UNITS
  static const bool widest = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && !environmentFlagSet("MZ_FORCE_AVX2");
  }();
  return widest;
#else
  return false;
#endif
}

// A hundred clustering sessions in a row in one host process: five kinds of session in turn
// (plain; masked with PCA by number; averaged with PCA by share; averaged and masked; one that
// ends early for want of trials). The heap in use after the last session must equal, up to a
// small bound, the heap after the first round, and every session must leave the same maps as
// the first session of its kind, bit for bit, since the seed is fixed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "array_owners.h"
#include "session.h"
#include "support/scripted_host.h"

#if defined(__SANITIZE_ADDRESS__)
#define MZ_SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MZ_SOAK_UNDER_ASAN 1
#endif
#endif
#ifdef MZ_SOAK_UNDER_ASAN
// From the sanitizer runtime's allocator interface (GCC ships the runtime, not the header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using mzhost::DialogAnswer;

constexpr int kNx = 6, kNy = 5, kNz = 4, kT = 40;
constexpr int kGrid = kNx * kNy * kNz;

// Bytes the heap holds for the program right now, and how far that count may drift between
// two moments with the same live blocks. AddressSanitizer's allocator counts exactly (its
// freed blocks wait in quarantine, so the resident size says little there). The C library
// counts the blocks in its per-thread caches as in use, so its count wanders by some
// kilobytes; a lost raw time-course matrix (some 15 kB here) per session still shows at once.
#ifdef MZ_SOAK_UNDER_ASAN
long long liveHeapBytes() {
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
}
constexpr long long kHeapDrift = 1024;
#else
long long liveHeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
}
constexpr long long kHeapDrift = 64 * 1024;
#endif

// The resident set size from /proc/self/status, in kB.
long long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long long value = -1;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      break;
    }
    status.ignore(1 << 12, '\n');
  }
  return value;
}

// Three groups of voxels on waves of three phases over their own baselines, a little
// deterministic jitter, and the plane x = 0 all zeros (never used).
std::vector<float> samples() {
  std::vector<float> s(static_cast<std::size_t>(kGrid) * kT, 0.0f);
  std::uint32_t state = 2024;
  for (int g = 0; g < kGrid; g++) {
    if (g % kNx == 0) continue;
    const int group = g % 3;
    for (int t = 0; t < kT; t++) {
      state = state * 1664525u + 1013904223u;
      const double jitter = ((state >> 8) / 16777216.0 - 0.5) * 0.5;
      s[static_cast<std::size_t>(g) * kT + t] =
          static_cast<float>(50 + 10 * group + 4 * std::sin(0.5 * t + 2.1 * group) + jitter);
    }
  }
  return s;
}

std::vector<unsigned char> mask() {
  std::vector<unsigned char> m(kGrid);
  for (int g = 0; g < kGrid; g++) m[g] = (g / kNx) % kNy != 0 ? 1 : 0;
  return m;
}

struct Kind {
  const char* name;
  bool masked, averaged, pca;
  int pcaMode;     // 1: by number, 2: by share
  int condition;   // with averaging
  bool completes;  // false: the chosen condition has no trial that fits
};

const Kind kKinds[] = {
    {"plain", false, false, false, 0, 0, true},
    {"masked, PCA by number", true, false, true, 1, 0, true},
    {"averaged, PCA by share", false, true, true, 2, 1, true},
    {"averaged and masked", true, true, false, 0, 2, true},
    {"no trial left", false, true, false, 0, 3, false},
};

void answer(scripted::ScriptedHost& host, const Kind& k) {
  host.state().dialogs.scripted().clear();
  host.answerFile("VTC file to split:", "run.vtc");
  if (k.masked) {
    host.answerYes("Perform Clustering on masked data?");
    host.answerFile("Mask file", "brain.msk");
  }
  if (k.averaged) {
    host.answerYes("Perform Event-related Averaging of time series?");
    host.answerInteger("Select time to start average in TRs to onset of condition (pre)", 2);
    host.answerInteger("Select time to stop average in TRs from onset of condition (post)", 5);
    host.answerFile("Provide a protocol file (in volume resolution):", "run.prt");
    host.answerConditionMenu(k.condition);
  }
  if (k.pca) {
    host.answerYes("Perform PCA before clustering?");
    host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
                DialogAnswer::integerValue(k.pcaMode));
    host.answerInteger("Select number of PCs to retain", 3);
    host.answerFloat("Select percentage of variance to retain", 95.0f);
  }
  host.answerInteger("Select number of Clusters", 3);
  host.answerFile("Enter Name For Saving Created Cluster File:", "maps.ica");
}

// Maps alike bit for bit: names, types, voxel values and time courses.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool sameMaps(const mzhost::NrVmpSet& a, const mzhost::NrVmpSet& b) {
  if (a.present != b.present || a.maps.size() != b.maps.size()) return false;
  for (std::size_t m = 0; m < a.maps.size(); m++) {
    const mzhost::NrVmp& x = a.maps[m];
    const mzhost::NrVmp& y = b.maps[m];
    if (x.name != y.name || x.type != y.type || !sameBits(x.voxels, y.voxels) ||
        !sameBits(x.timeCourse, y.timeCourse))
      return false;
  }
  return true;
}

}  // namespace

TEST(Soak, AHundredSessionsKeepTheHeapAndRepeatTheirMaps) {
  constexpr int kSessions = 100;
  constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];
  scripted::TempWorkDir folder;
  scripted::ScriptedHost host;
  host.setFloatVtc(kNx, kNy, kNz, kT, samples());
  host.setMask(mask());
  // Trials at 5, 15, 25 and 35 fit a window of 2 before and 5 after; condition 3's one trial
  // at volume 38 does not, and with no trial left that session ends early.
  host.setProtocol({{"A", {5, 25}}, {"B", {15, 35}}, {"C", {38}}});
  host.state().trace.setKeep(false);
  setClusteringSeed(99u);

  std::vector<mzhost::NrVmpSet> first(kKindCount);
  long long heapAfterFirstRound = 0, residentAfterFirstRound = 0;
  for (int n = 0; n < kSessions; n++) {
    const Kind& k = kKinds[n % kKindCount];
    answer(host, k);
    const scripted::SessionRun run = host.execute();
    ASSERT_EQ(run.result, k.completes) << "session " << n + 1 << ", " << k.name;
    ASSERT_EQ(liveSessionArrays(), 0) << "session " << n + 1 << ", " << k.name;
    if (n < kKindCount) {
      if (k.completes) {
        ASSERT_TRUE(run.maps.present) << k.name;
      }
      first[n] = run.maps;
    } else {
      ASSERT_TRUE(sameMaps(run.maps, first[n % kKindCount]))
          << "session " << n + 1 << ", " << k.name << ": its maps differ from the first";
    }
    // What the host records of every session (log lines, saved paths) is the test host's
    // own bookkeeping, kept for the tests: it is let go so that only the session counts.
    host.state().logLines.clear();
    host.state().logLines.shrink_to_fit();
    host.state().savedMapPaths.clear();
    host.state().savedMapPaths.shrink_to_fit();
    if (n == kKindCount - 1) {
      heapAfterFirstRound = liveHeapBytes();
      residentAfterFirstRound = residentKilobytes();
    }
  }
  clearClusteringSeed();

  const long long heapGrowth = liveHeapBytes() - heapAfterFirstRound;
  EXPECT_LE(heapGrowth, kHeapDrift) << "the heap grew by " << heapGrowth << " bytes";
#ifndef MZ_SOAK_UNDER_ASAN
  const long long residentGrowth = residentKilobytes() - residentAfterFirstRound;
  EXPECT_LE(residentGrowth, 1024) << "the resident size grew by " << residentGrowth << " kB";
#endif
}

// The course of a clustering session as the host sees it: every host call in its order, with
// the dialogs' texts, defaults and ranges, the log lines, the busy cursor and the early exits.
// Each expected trace is assembled from the steps of a session, one helper per step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "array_owners.h"
#include "session.h"
#include "support/scripted_host.h"

namespace {

using Lines = std::vector<std::string>;
using mzhost::DialogAnswer;

// The grid has 3 * 2 * 1 = 6 voxels. Some expectations spell this out instead of deriving it: the
// box text in createMaps, the six mask entries in MaskedSession and the count of 5 used voxels in
// the tests. Changing a size here means changing those too.
constexpr int kNx = 3, kNy = 2, kNz = 1, kGrid = kNx * kNy * kNz;

// Five voxels with distinct non-zero time courses and a last one of zeros, which is not used.
std::vector<float> floatSamples(int T) {
  // Zero-filled up front, because the loop below stops before the last voxel and so leaves its
  // whole time course at 0.
  std::vector<float> samples(static_cast<std::size_t>(kGrid) * T, 0.0f);
  // A voxel's T samples lie next to each other, at g * T + t. The factor g + 2 runs from 2 to 6
  // and so is never a multiple of 7, which would make a time course constant. For g = 3, t = 2 the
  // value is 10 + (2 * 5) % 7 + 5 = 18. The base of 10 keeps these samples away from 0.
  for (int g = 0; g < kGrid - 1; g++)
    for (int t = 0; t < T; t++)
      samples[g * T + t] = 10.0f + static_cast<float>((t * (g + 2)) % 7) + (g < 3 ? 0.0f : 5.0f);
  return samples;
}

void append(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }

// Steps 1-3 for a float VTC of T volumes linked from "run.vtc".
Lines linkVtc(int T) {
  // The order is fixed: the VMR, the file dialog, the link, the header, the data. The count is
  // over all samples, so T = 6 gives float[36]. Two early exits reuse this list, one cutting it to
  // its first two lines and one replacing its last, so its layout matters to them.
  return {"mzGetCurrentVMR() -> vmr",
          "mzGetOpenFileName(\"VTC file to split:\", \"example.vtc\", \"VTC files (*.VTC)\") -> 1 "
          "\"run.vtc\"",
          "mzLinkVTCToCurrentVMR(\"run.vtc\", 1) -> 1", "mzGetHeaderOfVTCOfCurrentVMR() -> 1",
          "mzGetVTCFloatDataOfCurrentVMR() -> float[" + std::to_string(kGrid * T) + "]"};
}

// Steps 4-5 without a mask.
Lines noMask() {
  // The busy cursor is shown before the question and stays on afterwards. The helper of the next
  // dialog therefore starts by stopping it.
  return {"mzShowBusyCursor()", "mzYesNoMessageBox(\"Perform Clustering on masked data?\") -> 0"};
}

// Steps 4-5 with the mask "brain.msk"; `loads` tells whether the host loads it.
Lines withMask(bool loads) {
  Lines lines = {
      "mzShowBusyCursor()", "mzYesNoMessageBox(\"Perform Clustering on masked data?\") -> 1",
      "mzGetOpenFileName(\"Mask file\", \"mask.msk\", \"MSK files (*.MSK)\") -> 1 \"brain.msk\""};
  // The mask bytes are fetched only after a successful load. After a failed one the session asks
  // for nothing more about the mask and goes on to count voxels.
  if (loads) {
    append(lines, {"mzLoadMaskToCurrentVMR(\"brain.msk\") -> 1",
                   "mzGetMaskOfCurrentVMR() -> bytes[" + std::to_string(kGrid) + "]"});
  } else {
    lines.push_back("mzLoadMaskToCurrentVMR(\"brain.msk\") -> 0");
  }
  return lines;
}

// V counts the voxels that are inside the mask, if there is one, and not all zeros. With no mask
// on the test grid that is 6 - 1 = 5.
Lines usedVoxels(int V) {
  return {"mzLogText(\"// Plugin>  Number of used VTC voxels: " + std::to_string(V) + "\")"};
}

// Steps 8-9 without averaging.
Lines noAveraging() {
  // The cursor is stopped for the dialog and shown again once it is answered, a pattern the later
  // steps share.
  return {"mzStopBusyCursor()",
          "mzYesNoMessageBox(\"Perform Event-related Averaging of time series?\") -> 0",
          "mzShowBusyCursor()"};
}

// Steps 8-9 with averaging up to the protocol dialog (pre 2, post 3).
Lines averagingWindow() {
  // The numbers after each prompt are default, minimum and maximum. The closing pair shows the
  // cursor after the window dialogs and stops it at once for the protocol dialog, so whatever
  // follows this helper starts with the cursor off.
  return {"mzStopBusyCursor()",
          "mzYesNoMessageBox(\"Perform Event-related Averaging of time series?\") -> 1",
          "mzGetIntegerInput(\"Select time to start average in TRs to onset of condition (pre)\", "
          "2, 1, 10) -> 2",
          "mzGetIntegerInput(\"Select time to stop average in TRs from onset of condition "
          "(post)\", 8, 1, 20) -> 3",
          "mzShowBusyCursor()",
          "mzStopBusyCursor()"};
}

// A cancelled dialog ends the session here. No further stop of the busy cursor is expected,
// because averagingWindow has already left it off.
Lines protocolDialog(bool chosen) {
  return {std::string("mzGetOpenFileName(\"Provide a protocol file (in volume resolution):\", "
                      "\"\", \"Protocol Files (*.prt)\") -> ") +
          (chosen ? "1 \"run.prt\"" : "0")};
}

// The protocol attached and condition 2 of "A" (starts 5, 15) and "B" (starts 10, 20) chosen.
Lines chooseConditionB() {
  // The menu counts conditions from 1 and the host call counts from 0, so answer 2 leads to
  // mzGetProtocolCondition(1). Each condition is read once to build the menu, and the chosen one
  // is read again after the answer. The menu needs no stop call before it, since the cursor is
  // still off from the protocol dialog.
  return {"mzSetVTCParametersOfCurrentVMR({ProtocolFile \"run.prt\"}) -> 1",
          "mzGetProtocol() -> 1 {NrOfConditions 2}",
          "mzGetProtocolCondition(0) -> 1 {\"A\", 2 intervals}",
          "mzGetProtocolCondition(1) -> 1 {\"B\", 2 intervals}",
          "mzGetIntegerInput(\"1: A<br>2: B<br>\\n\", 2, 1, 2) -> 2",
          "mzShowBusyCursor()",
          "mzGetProtocolCondition(1) -> 1 {\"B\", 2 intervals}"};
}

// The text as it appears in the trace, with its surrounding quotes and with line breaks written as
// a backslash and an n, hence the double escaping.
const char* kModeMenu =
    "\"Select how to reduce dimensions:\\n1 - Based on number of PCs\\n2 - Based on explained "
    "variance\"";

Lines noPca() {
  return {"mzStopBusyCursor()", "mzYesNoMessageBox(\"Perform PCA before clustering?\") -> 0",
          "mzShowBusyCursor()"};
}

// Step 10 with PCA up to the choice of K; mode 1 by number, 2 by share.
Lines pcaUpToChoice(int mode) {
  // The spatial mean is removed before the question about the mode, and the SVD runs after it. The
  // list ends with the cursor stopped for the dialog that chooses K. That dialog, the cursor call
  // after it and the log line differ by mode, so the tests append them.
  return {"mzStopBusyCursor()",
          "mzYesNoMessageBox(\"Perform PCA before clustering?\") -> 1",
          "mzShowBusyCursor()",
          "mzLogText(\"// Plugin>  Removing spatial mean... \")",
          "mzStopBusyCursor()",
          std::string("mzGetIntegerInput(") + kModeMenu + ", 2, 1, 2) -> " + std::to_string(mode),
          "mzShowBusyCursor()",
          "mzLogText(\"// Plugin>  Performing PCA using SVD... \")",
          "mzLogText(\"// Plugin>  Sorting PCs and projecting data... \")",
          "mzStopBusyCursor()"};
}

// The upper limit of the dialog is the number of used voxels, so a mask that lowers V also lowers
// the largest number of clusters on offer.
Lines clusters(int V, int C) {
  return {"mzStopBusyCursor()",
          "mzGetIntegerInput(\"Select number of Clusters\", 4, 1, " + std::to_string(V) + ") -> " +
              std::to_string(C),
          "mzShowBusyCursor()"};
}

// Step 12 up to the save dialog, for C maps of L time points over the test grid.
Lines createMaps(int C, int L) {
  // L is the length of the time course before PCA, not the reduced dimension: the averaged test
  // keeps 3 components and still expects maps with 6 time points. Old maps are deleted before the
  // new ones are created. The box is written out for the 3 x 2 x 1 grid.
  Lines lines = {"mzStopBusyCursor()",
                 "mzLogText(\"// Plugin>  Saving computed Clusters... \")",
                 "mzUpdateActiveWindow()",
                 "mzDeleteNRVMPsOfCurrentVMR() -> 1",
                 "mzCreateNRVMPsForCurrentVMR(" + std::to_string(C) + ", " + std::to_string(L) +
                     ", 0, {box 0 3 0 2 0 1 1}) -> 1",
                 "mzGetNRVMPsOfCurrentVMR() -> 1",
                 "mzSetNRVMPsParamsDisplayRange(0, 0, 0, 0) -> 1"};
  // Each map is fetched and given its parameters before the next one is touched, so the two calls
  // alternate: map 0, its parameters, map 1, its parameters.
  for (int c = 0; c < C; c++) {
    lines.push_back("mzGetNRVMPOfCurrentVMR(" + std::to_string(c) + ") -> float[" +
                    std::to_string(kGrid) + "]");
    lines.push_back("mzSetNRVMPParametersOfCurrentVMR(" + std::to_string(c) + ", {type 12}) -> 1");
  }
  return lines;
}

// Cancelling the dialog skips the save call and nothing else; the closing lines are the same. The
// cursor is stopped here once more, although createMaps began by stopping it.
Lines saveAndFinish(bool saved) {
  Lines lines = {std::string("mzGetSaveFileName(\"Enter Name For Saving Created Cluster File:\", "
                             "\"Clustering.ica\", \"ICA file (*.ica)\") -> ") +
                 (saved ? "1 \"maps.ica\"" : "0")};
  if (saved) lines.push_back("mzSaveNRVMPsOfCurrentVMR(\"maps.ica\") -> 1");
  append(lines,
         {"mzStopBusyCursor()", "mzLogText(\"// Plugin>  Fuzzy Clustering Plugin completed!\")",
          "mzLogText(\" \")"});
  return lines;
}

// Compares traces line by line; an expected line ending in '*' matches any line it begins.
void expectTrace(const Lines& got, const Lines& want) {
  // The common part is compared first, so that a missing or extra call shows up as the first line
  // that differs and not just as two unequal lengths.
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n; i++) {
    const std::string& w = want[i];
    // The star is for log lines that end in a computed number, such as the retained variance. A
    // line shorter than the expected prefix is a mismatch, since substr then returns the whole
    // shorter line.
    if (!w.empty() && w.back() == '*')
      ASSERT_EQ(got[i].substr(0, w.size() - 1), w.substr(0, w.size() - 1)) << "line " << i;
    else
      ASSERT_EQ(got[i], w) << "line " << i;
  }
  // The message is built only on failure. The lengths then differ, so one of the two traces has a
  // line at index n and the lookup stays in range. A failed ASSERT leaves this helper but not the
  // calling test, whose later checks still run.
  ASSERT_EQ(got.size(), want.size())
      << (got.size() > n ? "first extra line: " + got[n] : "first missing line: " + want[n]);
}

// What every session leaves, however it ends: the busy cursor stopped and no array held.
void expectTidy(scripted::ScriptedHost& host) {
  EXPECT_FALSE(host.state().busyCursorShown);
  EXPECT_EQ(liveSessionArrays(), 0);
}

// The answers most sessions share. Scripted answers are taken first come, first served, so a
// session that answers a dialog otherwise does so before calling this.
void answerCommonDialogs(scripted::ScriptedHost& host) {
  host.answerFile("VTC file to split:", "run.vtc");
  host.answerInteger("Select number of Clusters", 2);
  host.answerFile("Enter Name For Saving Created Cluster File:", "maps.ica");
}

// The name is relative, so the file is looked up in the current working directory.
bool fileExists(const char* name) { return std::ifstream(name).good(); }

// Fixture for sessions on a float VTC of 6 volumes with the common answers already scripted. These
// are first in line, so a test that wants another answer to one of those dialogs must clear the
// script before adding its own. A dialog without a scripted answer takes its default, and a yes/no
// question counts as no.
class SessionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    host.setFloatVtc(kNx, kNy, kNz, 6, floatSamples(6));
    answerCommonDialogs(host);
    // The fixed seed makes two sessions in one test comparable bit for bit. It outlives the host
    // object, so TearDown clears it to keep it from reaching other tests.
    setClusteringSeed(17u);
  }
  void TearDown() override { clearClusteringSeed(); }

  // Declared before the host, so the folder is set up first and outlives it.
  scripted::TempWorkDir folder;
  scripted::ScriptedHost host;
};

}  // namespace

// The sessions that run to the end, one row each: the answers and documents the host is given
// (after the common answers' defaults), the trace the steps assemble, and what else the row
// checks of the run and of the summary the plug-in keeps.
struct CompleteSession {
  const char* name;
  std::function<void(scripted::ScriptedHost&)> script;
  std::function<Lines()> trace;
  std::function<void(const scripted::SessionRun&, const ClusteringRunSummary&)> check;
};

// The steps of a session without averaging or PCA, around `maskSteps`, for `used` voxels.
Lines plainTrace(const Lines& maskSteps, int used, bool saved = true) {
  Lines want = linkVtc(6);
  append(want, maskSteps);
  append(want, usedVoxels(used));
  append(want, noAveraging());
  append(want, noPca());
  append(want, clusters(used, 2));
  append(want, createMaps(2, 6));
  append(want, saveAndFinish(saved));
  return want;
}

const CompleteSession kCompleteSessions[] = {
    {"PlainSessionWithoutMaskAveragingOrPca", [](scripted::ScriptedHost&) {},
     [] { return plainTrace(noMask(), 5); },
     [](const scripted::SessionRun& run, const ClusteringRunSummary& summary) {
       EXPECT_EQ(run.savedPaths, Lines{"maps.ica"});
       EXPECT_EQ(summary.usedVoxels, 5);
       EXPECT_EQ(summary.timePoints, 6);
       EXPECT_EQ(summary.features, 6);  // L = K = T without averaging and PCA
       EXPECT_EQ(summary.dimensions, 6);
       EXPECT_EQ(summary.clusters, 2);
       EXPECT_EQ(summary.pcaApplied, 0);
       EXPECT_GE(summary.iterations, 2);
     }},
    {"MaskedSession",
     [](scripted::ScriptedHost& host) {
       host.answerYes("Perform Clustering on masked data?");
       host.answerFile("Mask file", "brain.msk");
       host.setMask({1, 1, 0, 1, 1, 1});  // the last voxel is inside but all zeros
     },
     [] { return plainTrace(withMask(true), 4); },
     [](const scripted::SessionRun&, const ClusteringRunSummary& summary) {
       EXPECT_EQ(summary.usedVoxels, 4);
     }},
    {"AMaskThatDoesNotLoadIsLikeNoMask",
     [](scripted::ScriptedHost& host) {
       host.answerYes("Perform Clustering on masked data?");
       host.answerFile("Mask file", "brain.msk");
       host.failMask("unreadable");
     },
     [] { return plainTrace(withMask(false), 5); },
     [](const scripted::SessionRun& run, const ClusteringRunSummary&) {
       // The same maps as a session that was never asked for a mask.
       scripted::ScriptedHost unmasked;
       unmasked.setFloatVtc(kNx, kNy, kNz, 6, floatSamples(6));
       answerCommonDialogs(unmasked);
       const scripted::SessionRun plain = unmasked.execute();
       ASSERT_EQ(run.maps.maps.size(), plain.maps.maps.size());
       for (std::size_t m = 0; m < run.maps.maps.size(); m++)
         EXPECT_EQ(run.maps.maps[m].voxels, plain.maps.maps[m].voxels);
     }},
    {"AveragedSessionWithPcaByNumber",
     [](scripted::ScriptedHost& host) {
       host.setFloatVtc(kNx, kNy, kNz, 30, floatSamples(30));
       host.answerYes("Perform Event-related Averaging of time series?");
       host.answerInteger("Select time to start average in TRs to onset of condition (pre)", 2);
       host.answerInteger("Select time to stop average in TRs from onset of condition (post)", 3);
       host.answerFile("Provide a protocol file (in volume resolution):", "run.prt");
       host.setProtocol({{"A", {5, 15}}, {"B", {10, 20}}});
       host.answerYes("Perform PCA before clustering?");
       host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
                   DialogAnswer::integerValue(1));
       host.answerInteger("Select number of PCs to retain", 3);
     },
     [] {
       Lines want = linkVtc(30);
       append(want, noMask());
       append(want, usedVoxels(5));
       append(want, averagingWindow());
       append(want, protocolDialog(true));
       append(want, chooseConditionB());
       append(want, pcaUpToChoice(1));
       // L = pre + post + 1 = 6, so the default is 4.
       append(want,
              {"mzGetIntegerInput(\"Select number of PCs to retain\", 4, 1, 6) -> 3",
               "mzShowBusyCursor()", "mzLogText(\"// Plugin>  Percentage of variance retained: *"});
       append(want, clusters(5, 2));
       append(want, createMaps(2, 6));
       append(want, saveAndFinish(true));
       return want;
     },
     [](const scripted::SessionRun& run, const ClusteringRunSummary& summary) {
       EXPECT_STREQ(run.maps.protocolName.data(), "run.prt");
       EXPECT_STREQ(run.maps.vtcFileName.data(), "run.vtc");
       EXPECT_EQ(summary.features, 6);
       EXPECT_EQ(summary.dimensions, 3);
       EXPECT_EQ(summary.pcaApplied, 1);
     }},
    {"PcaByShare",
     [](scripted::ScriptedHost& host) {
       host.answerYes("Perform PCA before clustering?");
       host.answerFloat("Select percentage of variance to retain", 95.0f);
     },
     [] {
       Lines want = linkVtc(6);
       append(want, noMask());
       append(want, usedVoxels(5));
       append(want, noAveraging());
       append(want, pcaUpToChoice(2));
       append(want,
              {"mzGetFloatInput(\"Select percentage of variance to retain\", 90, 85, 100) -> 95",
               "mzShowBusyCursor()", "mzLogText(\"// Plugin>  Number of components retained: *"});
       append(want, clusters(5, 2));
       append(want, createMaps(2, 6));
       append(want, saveAndFinish(true));
       return want;
     },
     [](const scripted::SessionRun& run, const ClusteringRunSummary& summary) {
       ASSERT_EQ(run.log.size(), 8u);
       EXPECT_EQ(run.log[4], "// Plugin>  Number of components retained: " +
                                 std::to_string(summary.dimensions));
     }},
    {"ACancelledSaveStillSucceeds",
     [](scripted::ScriptedHost& host) {
       // Taken before the common answer to the same dialog.
       host.answer("Enter Name For Saving Created Cluster File:", DialogAnswer::cancel());
     },
     [] { return plainTrace(noMask(), 5, false); },
     [](const scripted::SessionRun& run, const ClusteringRunSummary&) {
       EXPECT_TRUE(run.savedPaths.empty());
       EXPECT_EQ(run.maps.maps.size(), 2u);  // the maps stay in the host
     }},
};

// A row is shown by its name.
void PrintTo(const CompleteSession& c, std::ostream* os) { *os << c.name; }

class CompleteSessions : public ::testing::TestWithParam<CompleteSession> {
 protected:
  void SetUp() override { setClusteringSeed(17u); }
  void TearDown() override { clearClusteringSeed(); }
  scripted::TempWorkDir folder;
};

TEST_P(CompleteSessions, TraceTheirStepsAndSucceed) {
  const CompleteSession& c = GetParam();
  scripted::ScriptedHost host;
  host.setFloatVtc(kNx, kNy, kNz, 6, floatSamples(6));
  c.script(host);
  answerCommonDialogs(host);
  const scripted::SessionRun run = host.execute();
  expectTrace(run.trace, c.trace());
  EXPECT_TRUE(run.result);
  expectTidy(host);
  ClusteringRunSummary summary;
  ASSERT_EQ(getLastClusteringRunSummary(&summary), 1);
  c.check(run, summary);
}

INSTANTIATE_TEST_SUITE_P(SessionFlow, CompleteSessions, ::testing::ValuesIn(kCompleteSessions),
                         [](const ::testing::TestParamInfo<CompleteSession>& row) {
                           return std::string(row.param.name);
                         });

// Every early exit: its trace, its log, false, and no voxel table file when it comes before
// the file is written.
TEST(SessionEarlyExit, EachEndsWithFalseAndItsOwnTrace) {
  // One row per exit. The function pointers take lambdas without captures, so a row cannot hold
  // state of its own. The trace is a function so that it is built when its row is run.
  struct Exit {
    const char* name;
    void (*prepare)(scripted::ScriptedHost&);
    Lines (*trace)();
    bool voxelTableWritten;
  };
  const Exit exits[] = {
      {"no VMR", [](scripted::ScriptedHost& h) { h.removeVmr(); },
       [] {
         return Lines{"mzGetCurrentVMR() -> null", "mzLogText(\"// Plugin>  Could not get VMR!\")"};
       },
       false},
      {"VTC dialog cancelled",
       [](scripted::ScriptedHost& h) { h.answer("VTC file to split:", DialogAnswer::cancel()); },
       [] {
         return Lines{"mzGetCurrentVMR() -> vmr",
                      "mzGetOpenFileName(\"VTC file to split:\", \"example.vtc\", \"VTC files "
                      "(*.VTC)\") -> 0"};
       },
       false},
      {"no VTC", [](scripted::ScriptedHost& h) { h.failVtc("unreadable"); },
       [] {
         Lines l = linkVtc(6);
         // Keeps the VMR and the file dialog. The link then fails, yet the header is still asked
         // for, and it is the failed header that ends the session.
         l.resize(2);
         append(l, {"mzLinkVTCToCurrentVMR(\"run.vtc\", 1) -> 0",
                    "mzGetHeaderOfVTCOfCurrentVMR() -> 0 {Status -1}",
                    "mzLogText(\"// Plugin>  Could not get VTC!\")"});
         return l;
       },
       false},
      {"a VTC without volumes",
       [](scripted::ScriptedHost& h) { h.setFloatVtc(kNx, kNy, kNz, 0, {}); },
       [] {
         Lines l = linkVtc(0);
         // The header is fine here, but the data pointer is null, so the expected float[0] line is
         // replaced. The log text is the same as for a VTC that cannot be linked.
         l.back() = "mzGetVTCFloatDataOfCurrentVMR() -> null";
         l.push_back("mzLogText(\"// Plugin>  Could not get VTC!\")");
         return l;
       },
       false},
      {"mask dialog cancelled",
       [](scripted::ScriptedHost& h) {
         h.answerYes("Perform Clustering on masked data?");
         h.answer("Mask file", DialogAnswer::cancel());
       },
       [] {
         // The cursor was shown before the mask question, so this exit has to stop it, unlike the
         // cancelled VTC dialog, which comes before any cursor call.
         Lines l = linkVtc(6);
         append(l, {"mzShowBusyCursor()",
                    "mzYesNoMessageBox(\"Perform Clustering on masked data?\") -> 1",
                    "mzGetOpenFileName(\"Mask file\", \"mask.msk\", \"MSK files (*.MSK)\") -> 0",
                    "mzStopBusyCursor()"});
         return l;
       },
       false},
      {"no used voxel",
       [](scripted::ScriptedHost& h) {
         h.setFloatVtc(kNx, kNy, kNz, 6, std::vector<float>(kGrid * 6, 0.0f));
       },
       [] {
         Lines l = linkVtc(6);
         append(l, noMask());
         // The count is logged even when it is 0, and the session ends before the averaging
         // question.
         append(l, usedVoxels(0));
         l.push_back("mzStopBusyCursor()");
         return l;
       },
       false},
      {"protocol dialog cancelled",
       [](scripted::ScriptedHost& h) {
         h.setFloatVtc(kNx, kNy, kNz, 30, floatSamples(30));
         h.answerYes("Perform Event-related Averaging of time series?");
         h.answerInteger("Select time to start average in TRs to onset of condition (pre)", 2);
         h.answerInteger("Select time to stop average in TRs from onset of condition (post)", 3);
       },
       [] {
         Lines l = linkVtc(30);
         append(l, noMask());
         append(l, usedVoxels(5));
         append(l, averagingWindow());
         append(l, protocolDialog(false));
         return l;
       },
       true},
      {"no trial left",
       [](scripted::ScriptedHost& h) {
         h.setFloatVtc(kNx, kNy, kNz, 30, floatSamples(30));
         h.answerYes("Perform Event-related Averaging of time series?");
         h.answerInteger("Select time to start average in TRs to onset of condition (pre)", 2);
         h.answerInteger("Select time to stop average in TRs from onset of condition (post)", 3);
         h.answerFile("Provide a protocol file (in volume resolution):", "run.prt");
         // The one trial of B starts at 2 and pre is 2, so its window would begin at 2 - 2 = 0 and
         // the trial is dropped, leaving nothing to average. A and C fill the menu but are not
         // chosen.
         h.setProtocol({{"A", {5, 15}}, {"B", {2}}, {"C", {29}}});
         h.answerConditionMenu(2);
       },
       [] {
         Lines l = linkVtc(30);
         append(l, noMask());
         append(l, usedVoxels(5));
         append(l, averagingWindow());
         append(l, protocolDialog(true));
         // Written out because chooseConditionB describes a protocol of two conditions. The cursor
         // is shown after the menu, so this exit stops it again.
         append(l, {"mzSetVTCParametersOfCurrentVMR({ProtocolFile \"run.prt\"}) -> 1",
                    "mzGetProtocol() -> 1 {NrOfConditions 3}",
                    "mzGetProtocolCondition(0) -> 1 {\"A\", 2 intervals}",
                    "mzGetProtocolCondition(1) -> 1 {\"B\", 1 intervals}",
                    "mzGetProtocolCondition(2) -> 1 {\"C\", 1 intervals}",
                    "mzGetIntegerInput(\"1: A<br>2: B<br>3: C<br>\\n\", 2, 1, 3) -> 2",
                    "mzShowBusyCursor()", "mzGetProtocolCondition(1) -> 1 {\"B\", 1 intervals}",
                    "mzLogText(\"//Plugin: discarding first trial (pre too long)\")",
                    "mzStopBusyCursor()"});
         return l;
       },
       true},
      {"protocol without conditions",
       [](scripted::ScriptedHost& h) {
         // The window dialogs are not scripted and take their defaults, 2 and 8. That is why the
         // trace below lists them itself and does not use averagingWindow, which expects 3 for the
         // second.
         h.setFloatVtc(kNx, kNy, kNz, 30, floatSamples(30));
         h.answerYes("Perform Event-related Averaging of time series?");
         h.answerFile("Provide a protocol file (in volume resolution):", "run.prt");
         h.setProtocol({});
       },
       [] {
         Lines l = linkVtc(30);
         append(l, noMask());
         append(l, usedVoxels(5));
         append(l, {"mzStopBusyCursor()",
                    "mzYesNoMessageBox(\"Perform Event-related Averaging of time series?\") -> 1",
                    "mzGetIntegerInput(\"Select time to start average in TRs to onset of "
                    "condition (pre)\", 2, 1, 10) -> 2",
                    "mzGetIntegerInput(\"Select time to stop average in TRs from onset of "
                    "condition (post)\", 8, 1, 20) -> 8",
                    "mzShowBusyCursor()", "mzStopBusyCursor()"});
         append(l, protocolDialog(true));
         // With no conditions there is no menu. The cursor is still off from the protocol dialog,
         // so the log line is the last call.
         append(l, {"mzSetVTCParametersOfCurrentVMR({ProtocolFile \"run.prt\"}) -> 1",
                    "mzGetProtocol() -> 1 {NrOfConditions 0}",
                    "mzLogText(\"// Plugin>  Protocol has no conditions!\")"});
         return l;
       },
       true},
  };
  scripted::TempWorkDir folder;
  for (const Exit& e : exits) {
    SCOPED_TRACE(e.name);
    // The rows share one folder, so a table written by an earlier row would otherwise be taken for
    // one written by this row.
    std::remove("Clustering.vox");
    // A new host for each row, so that no answers, protocol or VTC carry over.
    scripted::ScriptedHost h;
    h.setFloatVtc(kNx, kNy, kNz, 6, floatSamples(6));
    // Runs after the default VTC is set, so a row can replace it, and before the common answers,
    // so that the row's own answers come first.
    e.prepare(h);
    answerCommonDialogs(h);
    const scripted::SessionRun run = h.execute();
    expectTrace(run.trace, e.trace());
    EXPECT_FALSE(run.result);
    EXPECT_FALSE(run.maps.present);
    EXPECT_EQ(fileExists("Clustering.vox"), e.voxelTableWritten);
    expectTidy(h);
  }
}

TEST_F(SessionFlow, TwoSessionsRepeatEveryQuestionAndReplaceTheMaps) {
  const scripted::SessionRun first = host.execute();
  // The answers of the first session are still in place, and its cluster number 2 would come
  // before the 3. Clearing and then adding 3 ahead of the common answers makes 3 the first match.
  host.state().dialogs.scripted().clear();
  host.answerInteger("Select number of Clusters", 3);
  answerCommonDialogs(host);
  const scripted::SessionRun second = host.execute();
  ASSERT_TRUE(first.result);
  ASSERT_TRUE(second.result);
  EXPECT_EQ(first.maps.maps.size(), 2u);
  // Three maps and not 2 + 3 = 5: the second session deletes the old maps before it creates its
  // own.
  EXPECT_EQ(second.maps.maps.size(), 3u);
  Lines want = linkVtc(6);
  append(want, noMask());
  append(want, usedVoxels(5));
  append(want, noAveraging());
  append(want, noPca());
  append(want, clusters(5, 3));
  append(want, createMaps(3, 6));
  append(want, saveAndFinish(true));
  expectTrace(second.trace, want);
  expectTidy(host);
}

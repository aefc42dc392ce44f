// The stand-in host's core: how dialogs are answered, the trace of host calls and the documents
// behind the host functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_bindings.h"
#include "host_functions.h"
#include "host_records.h"
#include "host_state.h"
#include "support/scripted_host.h"

using mzhost::DialogAnswer;
using mzhost::DialogKind;

namespace {

// A 2 x 3 x 2 grid (bounding box from 0, resolution 1) with 4 float volumes.
mzhost::VtcDocument smallVtc() {
  // Only the end coordinates are set, so the starts and the resolution keep their defaults, and
  // the grid comes out as 2 * 3 * 2 = 12 voxels.
  mzhost::VtcHeaderFields f;
  f.nrOfVolumes = 4;
  f.xEnd = 2;
  f.yEnd = 3;
  f.zEnd = 2;
  f.protocolFile = "old.prt";
  mzhost::VtcDocument vtc;
  vtc.header = mzhost::makeVtcHeader(f);
  // Each sample holds its own index. With the volumes of a voxel lying next to each other, voxel v
  // at volume t reads v * 4 + t, which lets a test tell from a value where it was read.
  for (int i = 0; i < 12 * 4; i++) vtc.floatSamples.push_back(static_cast<float>(i));
  return vtc;
}

// Joins the warnings into one text that is streamed into a failing expectation, so a wrong warning
// count also shows what was said.
std::string warningsText(const mzhost::HostState& s) {
  std::string all;
  for (const std::string& w : s.warnings) all += w + "\n";
  return all;
}

}  // namespace

// ---- Dialog policy ------------------------------------------------------------------------------

// The sample arrays' allocator: small and large blocks (the latter on huge pages) keep what is
// written into them through growing, copying and shrinking.
TEST(HostSamples, SampleVectorsKeepTheirValuesAtEverySize) {
  // The sizes run from an empty vector to 5 * 2^20 = 5242880 floats, which is 20 MiB with 4-byte
  // floats, so both the small and the large path of the allocator are used.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{5} << 20}) {
    mzhost::SampleVector<float> samples;
    samples.resize(n);
    // The pattern repeats every 4099 elements, which is not a power of two, so a block displaced
    // by a page or another power of two would show up as wrong values. The numbers are small
    // enough for a float to hold exactly, so they can be compared with ==.
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i % 4099) - 7.5f;
    // One element beyond the resized length may force the vector to grow, and then the n earlier
    // values have to survive the move to new memory.
    samples.push_back(3.0f);
    const mzhost::SampleVector<float> copy = samples;
    ASSERT_EQ(copy.size(), n + 1);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(copy[i], static_cast<float>(i % 4099) - 7.5f) << n << " samples, at " << i;
    EXPECT_EQ(copy[n], 3.0f);
    // Halving and then shrinking may move the data to a smaller block. The copy made before still
    // has the full contents and serves as the reference. For n = 0 and n = 1 the half is 0, so the
    // loop below has nothing to compare.
    samples.resize(n / 2);
    samples.shrink_to_fit();
    for (std::size_t i = 0; i < n / 2; ++i) ASSERT_EQ(samples[i], copy[i]) << n << " samples";
  }
}

// With no rule added, a yes/no question gives 0, a number dialog gives the default passed as its
// second argument, and a file dialog counts as cancelled. None of this is worth a warning.
TEST(HostDialogs, UnansweredDialogsTakeTheirDefaults) {
  scripted::ScriptedHost host;
  EXPECT_EQ(mzYesNoMessageBox("Perform PCA before clustering?"), 0);
  EXPECT_EQ(mzGetIntegerInput("Select number of Clusters", 4, 1, 9), 4);
  EXPECT_EQ(mzGetFloatInput("Select percentage of variance to retain", 90.0f, 85.0f, 100.0f),
            90.0f);
  char path[kHostPathBufferSize];
  // The buffer is filled with a known byte so that a write by a cancelled dialog would be seen.
  std::memset(path, 'x', sizeof path);
  EXPECT_EQ(mzGetOpenFileName("VTC file to split:", "example.vtc", "VTC files (*.VTC)", path), 0);
  EXPECT_EQ(mzGetSaveFileName("Enter Name For Saving Created Cluster File:", "Clustering.ica",
                              "ICA file (*.ica)", path),
            0);
  EXPECT_EQ(path[0], 'x');  // a cancelled dialog leaves the buffer alone
  EXPECT_TRUE(host.state().warnings.empty()) << warningsText(host.state());
}

TEST(HostDialogs, ExactPromptsGetTheirAnswers) {
  scripted::ScriptedHost host;
  host.answerYes("Perform Clustering on masked data?");
  host.answerInteger("Select number of Clusters", 3);
  host.answerFloat("Select percentage of variance to retain", 95.5f);
  host.answerFile("VTC file to split:", "run1.vtc");
  // A cancel is an answer in its own right: the file dialog further down returns 0 for it and,
  // unlike an answer of the wrong kind, it leaves no warning.
  host.answer("Mask file", DialogAnswer::cancel());

  EXPECT_EQ(mzYesNoMessageBox("Perform Clustering on masked data?"), 1);
  // Prompts are compared in full, so the missing question mark is enough for the rule not to
  // apply, and the dialog falls back to its default of 0.
  EXPECT_EQ(mzYesNoMessageBox("Perform Clustering on masked data"), 0);  // not the same text
  EXPECT_EQ(mzGetIntegerInput("Select number of Clusters", 4, 1, 9), 3);
  EXPECT_EQ(mzGetFloatInput("Select percentage of variance to retain", 90, 85, 100), 95.5f);
  char path[kHostPathBufferSize] = "";
  EXPECT_EQ(mzGetOpenFileName("VTC file to split:", "example.vtc", "VTC files (*.VTC)", path), 1);
  EXPECT_STREQ(path, "run1.vtc");
  EXPECT_EQ(mzGetOpenFileName("Mask file", "mask.msk", "MSK files (*.MSK)", path), 0);
  EXPECT_TRUE(host.state().warnings.empty()) << warningsText(host.state());
}

TEST(HostDialogs, NumbersOutsideTheRangeBecomeTheNearestAllowedValue) {
  // One row is the scripted answer, the allowed range, the value the caller should get and whether
  // a warning is due. For example, 25 in the range 1 to 20 becomes 20 with a warning, while 10 in
  // the range 1 to 10 is on the inclusive limit and passes silently.
  struct Case {
    int answer, minimum, maximum, want;
    bool warned;
  };
  const Case ints[] = {
      {25, 1, 20, 20, true}, {0, 1, 10, 1, true},    {-7, 1, 2, 1, true},
      {5, 1, 10, 5, false},  {10, 1, 10, 10, false}, {1, 1, 1, 1, false},
  };
  for (const Case& c : ints) {
    // Each case gets its own host, because the expected warning count of 0 or 1 is for that case
    // alone.
    scripted::ScriptedHost host;
    host.answerInteger("pick", c.answer);
    EXPECT_EQ(mzGetIntegerInput("pick", 2, c.minimum, c.maximum), c.want) << c.answer;
    EXPECT_EQ(host.state().warnings.size(), c.warned ? 1u : 0u) << warningsText(host.state());
  }

  struct FloatCase {
    float answer, want;
    bool warned;
  };
  // The range in the call below is 85 to 100, so 120 comes down to 100 and 80 goes up to 85. The
  // lower limit itself is allowed and gives no warning.
  const FloatCase floats[] = {
      {120.0f, 100.0f, true}, {80.0f, 85.0f, true}, {85.0f, 85.0f, false}, {99.5f, 99.5f, false}};
  for (const FloatCase& c : floats) {
    scripted::ScriptedHost host;
    host.answerFloat("share", c.answer);
    EXPECT_EQ(mzGetFloatInput("share", 90, 85, 100), c.want) << c.answer;
    EXPECT_EQ(host.state().warnings.size(), c.warned ? 1u : 0u) << warningsText(host.state());
  }

  // A default outside its own range is not passed through either: 2L/3 is 0 for L = 1.
  scripted::ScriptedHost host;
  // The default 0 lies below the range 1 to 1, and nobody answers, so the default itself is moved
  // to 1. That counts as a correction and is warned about like an answer out of range.
  EXPECT_EQ(mzGetIntegerInput("Select number of PCs to retain", 0, 1, 1), 1);
  EXPECT_EQ(host.state().warnings.size(), 1u);
}

TEST(HostDialogs, RangeWarningGoesToStandardError) {
  mzhost::resetHostState();  // the default sinks: warnings on standard error
  // No ScriptedHost is used here, so the rule goes straight into the global host state.
  mzhost::hostState().dialogs.scripted().add("Select number of Clusters",
                                             DialogAnswer::integerValue(99));
  testing::internal::CaptureStderr();
  int value = mzGetIntegerInput("Select number of Clusters", 4, 1, 12);
  std::string err = testing::internal::GetCapturedStderr();
  // The reset comes before the expectations so that the rule for this prompt is gone from the
  // global state whatever they find.
  mzhost::resetHostState();
  EXPECT_EQ(value, 12);
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // text begins with the prefix.
  EXPECT_EQ(err.rfind("mzhost: warning: ", 0), 0u) << err;
  EXPECT_NE(err.find("99"), std::string::npos) << err;
  EXPECT_NE(err.find("Select number of Clusters"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
  // The first newline is also the last character, which means the warning is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// A text answer has no kind of its own. It is interpreted when a dialog asks, so the same sort of
// answer can serve as yes/no, integer, float or path, and text that does not parse gives the
// default and one warning.
TEST(HostDialogs, TextAnswersAreReadByTheDialogsKind) {
  scripted::ScriptedHost host;
  host.answer("q1", DialogAnswer::fromText("yes"));
  host.answer("q2", DialogAnswer::fromText(" N "));
  host.answer("q3", DialogAnswer::fromText("maybe"));
  host.answer("n1", DialogAnswer::fromText("7"));
  host.answer("n2", DialogAnswer::fromText("7.5"));
  host.answer("f1", DialogAnswer::fromText("85.25"));
  host.answer("f2", DialogAnswer::fromText("nan"));
  host.answer("file", DialogAnswer::fromText("data/run.vtc"));

  EXPECT_EQ(mzYesNoMessageBox("q1"), 1);
  EXPECT_EQ(mzYesNoMessageBox("q2"), 0);
  // The result 0 for " N " is also what an unanswered question gives. Only the absence of a
  // warning shows that the text was understood, despite the spaces and the capital letter.
  EXPECT_TRUE(host.state().warnings.empty());
  // "maybe" is neither yes nor no, so the default 0 is returned and the first warning appears.
  EXPECT_EQ(mzYesNoMessageBox("q3"), 0);
  EXPECT_EQ(host.state().warnings.size(), 1u);
  EXPECT_EQ(mzGetIntegerInput("n1", 2, 1, 10), 7);
  EXPECT_EQ(mzGetIntegerInput("n2", 2, 1, 10), 2);  // not an integer: the default
  EXPECT_EQ(host.state().warnings.size(), 2u);
  EXPECT_EQ(mzGetFloatInput("f1", 90, 85, 100), 85.25f);
  // "nan" is treated as unusable instead of being clamped: the result is the default 90, not one
  // of the limits 85 and 100.
  EXPECT_EQ(mzGetFloatInput("f2", 90, 85, 100), 90.0f);
  // The three warnings belong to "maybe", "7.5" for an integer and "nan". The answers that could
  // be read added none.
  EXPECT_EQ(host.state().warnings.size(), 3u);
  char path[kHostPathBufferSize];
  EXPECT_EQ(mzGetOpenFileName("file", "", "", path), 1);
  EXPECT_STREQ(path, "data/run.vtc");
}

// Typed answers are not converted. An integer dialog given a path, a file dialog given an integer
// and a yes/no question given a float each behave as if unanswered, with one warning apiece.
TEST(HostDialogs, AnswersOfTheWrongKindAreNotTaken) {
  scripted::ScriptedHost host;
  host.answer("Select number of Clusters", DialogAnswer::path("four"));
  host.answer("VTC file to split:", DialogAnswer::integerValue(3));
  host.answer("Perform PCA before clustering?", DialogAnswer::floatValue(1.0f));
  EXPECT_EQ(mzGetIntegerInput("Select number of Clusters", 4, 1, 9), 4);
  char path[kHostPathBufferSize];
  EXPECT_EQ(mzGetOpenFileName("VTC file to split:", "example.vtc", "", path), 0);
  EXPECT_EQ(mzYesNoMessageBox("Perform PCA before clustering?"), 0);
  EXPECT_EQ(host.state().warnings.size(), 3u) << warningsText(host.state());
}

TEST(HostDialogs, RulesWithUsesRunOutAndLaterSourcesFollow) {
  scripted::ScriptedHost host;
  // The last argument limits how often a rule may be used. Two rules for the same prompt with one
  // use each are taken in the order they were added: first 3, then 5, and after that the default
  // 4.
  host.answer("Select number of Clusters", DialogAnswer::integerValue(3), 1);
  host.answer("Select number of Clusters", DialogAnswer::integerValue(5), 1);
  EXPECT_EQ(mzGetIntegerInput("Select number of Clusters", 4, 1, 9), 3);
  EXPECT_EQ(mzGetIntegerInput("Select number of Clusters", 4, 1, 9), 5);
  EXPECT_EQ(mzGetIntegerInput("Select number of Clusters", 4, 1, 9), 4);

  // The condition menu is built from the names: a matcher answers it, and a callback source
  // added after the scripted answers sees only what they leave.
  host.answerConditionMenu(3);
  std::vector<std::string> asked;
  host.state().dialogs.addSource(std::make_shared<mzhost::CallbackAnswers>(
      [&asked](const mzhost::DialogRequest& r) -> std::optional<DialogAnswer> {
        // Recording each request that arrives here shows which dialogs the scripted answers left
        // open.
        asked.push_back(r.prompt);
        if (r.kind == DialogKind::Integer) return DialogAnswer::integerValue(r.intMaximum);
        // Returning no value passes the question on. As no other source follows, the yes/no dialog
        // below ends at its default 0.
        return std::nullopt;
      }));
  EXPECT_EQ(mzGetIntegerInput("1: A<br>2: B<br>3: C<br>\n", 2, 1, 3), 3);
  // No scripted rule fits this prompt, so the callback answers with the upper limit of the range,
  // 20, and not with the default 8.
  EXPECT_EQ(mzGetIntegerInput("Select time to stop average in TRs from onset of condition (post)",
                              8, 1, 20),
            20);
  EXPECT_EQ(mzYesNoMessageBox("Perform PCA before clustering?"), 0);
  // The condition menu is missing from the list because the scripted matcher had already answered
  // it. The order is that of the calls.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "Select time to stop average in TRs from onset of condition (post)",
                       "Perform PCA before clustering?"}));
}

TEST(HostDialogs, APathThatDoesNotFitTheBufferIsRefused) {
  scripted::ScriptedHost host;
  const std::string fits(kHostPathBufferSize - 1, 'a');  // 255 characters and the NUL
  const std::string tooLong(kHostPathBufferSize, 'b');
  host.answer("fits", DialogAnswer::path(fits));
  host.answer("too long", DialogAnswer::path(tooLong));

  // The 64 bytes beyond the promised size are a guard area: a write past the end of the path
  // buffer would change them.
  char buffer[kHostPathBufferSize + 64];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(mzGetOpenFileName("fits", "", "", buffer), 1);
  EXPECT_EQ(std::string(buffer), fits);
  // The 255 characters and the NUL fill indexes 0 to 255, so index 256 is the first byte that has
  // to stay untouched.
  EXPECT_EQ(buffer[kHostPathBufferSize], '#');
  EXPECT_TRUE(host.state().warnings.empty());

  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(mzGetSaveFileName("too long", "", "", buffer), 0);
  // The refused path leaves no trace in the buffer, not even a shortened beginning that a caller
  // could mistake for a file name.
  for (char c : buffer) ASSERT_EQ(c, '#');
  ASSERT_EQ(host.state().warnings.size(), 1u);
  // The warning names the size limit, so a user can see why the path was refused.
  EXPECT_NE(host.state().warnings[0].find("256"), std::string::npos) << host.state().warnings[0];

  EXPECT_EQ(mzGetOpenFileName("fits", "", "", nullptr), 0);  // no buffer: nothing written
}

// ---- Trace --------------------------------------------------------------------------------------

TEST(HostTrace, OneLinePerCallWithArgumentsAndResult) {
  scripted::ScriptedHost host;
  host.answerInteger("Select number of Clusters", 3);
  host.answerFile("VTC file to split:", "run.vtc");
  host.answerFloat("Select percentage of variance to retain", 95.5f);
  char path[kHostPathBufferSize];
  mzGetIntegerInput("Select number of Clusters", 4, 1, 12);
  mzShowBusyCursor();
  mzGetOpenFileName("VTC file to split:", "example.vtc", "VTC files (*.VTC)", path);
  // The text has a quote, a tab, a newline and a backslash. The trace has to escape all of them,
  // or the newline would split one call over two lines.
  mzLogText("say \"hi\"\tthen\nstop\\");
  mzGetFloatInput("Select percentage of variance to retain", 90, 85, 100);
  mzStopBusyCursor();
  // Null is accepted for the three size outputs when the caller wants only the VMR itself.
  mzGetCurrentVMR(nullptr, nullptr, nullptr);
  mzGetMaskOfCurrentVMR();
  mzLogText(nullptr);
  // The expected lines fix the trace format: a result follows an arrow, calls without a result
  // have no arrow, and a file dialog shows the chosen path after its return value, not the buffer
  // argument. Floats are printed without needless zeros, so 90.0 appears as 90.
  EXPECT_EQ(host.state().trace.lines(),
            (std::vector<std::string>{
                "mzGetIntegerInput(\"Select number of Clusters\", 4, 1, 12) -> 3",
                "mzShowBusyCursor()",
                "mzGetOpenFileName(\"VTC file to split:\", \"example.vtc\", \"VTC files (*.VTC)\") "
                "-> 1 \"run.vtc\"",
                "mzLogText(\"say \\\"hi\\\"\\tthen\\nstop\\\\\")",
                "mzGetFloatInput(\"Select percentage of variance to retain\", 90, 85, 100) -> 95.5",
                "mzStopBusyCursor()",
                "mzGetCurrentVMR() -> vmr",
                "mzGetMaskOfCurrentVMR() -> null",
                "mzLogText(null)",
            }));
  // The trace keeps null apart from an empty text, but the log stores a null text as an empty
  // line.
  EXPECT_EQ(host.state().logLines.back(), "");
}

TEST(HostTrace, LinesGoToAFileAsTheyHappen) {
  mzhost::resetHostState();
  // The temporary file removes itself when closed, so the test leaves nothing on disk.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  mzhost::hostState().trace.setFile(file);
  mzShowBusyCursor();
  mzLogText("\x01");
  EXPECT_TRUE(mzhost::hostState().trace.lines().empty());  // not kept unless asked
  // The state has to let go of the file before it is closed below, otherwise a later host call
  // could still write to it.
  mzhost::resetHostState();
  std::rewind(file);
  char text[256] = "";
  std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  // A control character without a short escape is written as \x and two hex digits, so the trace
  // file stays readable text.
  EXPECT_EQ(std::string(text, n), "mzShowBusyCursor()\nmzLogText(\"\\x01\")\n");
}

// ---- Documents ----------------------------------------------------------------------------------

TEST(HostDocuments, LinkedVtcGivesItsHeaderAndSamples) {
  scripted::ScriptedHost host;
  host.setVtc(smallVtc());
  int dims[3] = {0, 0, 0};
  EXPECT_NE(mzGetCurrentVMR(&dims[0], &dims[1], &dims[2]), nullptr);
  EXPECT_EQ(dims[0], 256);

  unsigned char header[vtc_header::kSize];
  // The call reports failure but still writes the record, with the status set to -1, so a caller
  // that looks only at the status also learns that no VTC is linked.
  EXPECT_EQ(mzGetHeaderOfVTCOfCurrentVMR(header), 0);  // nothing linked yet
  EXPECT_EQ(record::getInt32(header, vtc_header::Status), -1);

  EXPECT_EQ(mzLinkVTCToCurrentVMR("run.vtc", 1), 1);
  EXPECT_EQ(mzGetHeaderOfVTCOfCurrentVMR(header), 1);
  EXPECT_EQ(std::memcmp(header, smallVtc().header.data(), vtc_header::kSize), 0);
  EXPECT_EQ(record::getInt32(header, vtc_header::Status), 0);
  EXPECT_EQ(record::getInt32(header, vtc_header::NrOfVolumes), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(header + vtc_header::ProtocolFile), "old.prt");

  float* samples = mzGetVTCFloatDataOfCurrentVMR();
  ASSERT_NE(samples, nullptr);
  // 5 * 4 + 3 = 23, and the samples hold their own index, so the value proves that the four
  // volumes of one voxel lie side by side.
  EXPECT_EQ(samples[5 * 4 + 3], 23.0f);  // voxel 5, volume 3
  // A document has float or integer samples. The getter for the other type returns null, which
  // tells the caller which type is present.
  EXPECT_EQ(mzGetVTCIntDataOfCurrentVMR(), nullptr);
  // The document built above has no path, so this one comes from the link call.
  EXPECT_EQ(host.state().vtc->path, "run.vtc");
  EXPECT_EQ(host.state().vtc->grid, (mzhost::VoxelGrid{2, 3, 2}));
}

TEST(HostDocuments, RelinkingTheKeptRunLoadsItOnceAndGivesItsHeaderAsLoaded) {
  scripted::ScriptedHost host;
  int loads = 0;
  // This loader replaces the one for documents and counts its calls, which makes a silent reload
  // visible.
  host.state().loadVtc = [&loads](const std::string&, mzhost::VtcDocument& vtc, std::string&) {
    loads++;
    vtc = smallVtc();
    return true;
  };
  // The predicate decides per path whether linking the same run again may reuse the loaded
  // document. Here it allows that for run.vtc alone.
  host.state().relinkKeepsVtc = [](const std::string& path) { return path == "run.vtc"; };
  ASSERT_NE(mzGetCurrentVMR(nullptr, nullptr, nullptr), nullptr);
  ASSERT_EQ(mzLinkVTCToCurrentVMR("run.vtc", 1), 1);
  const float* samples = mzGetVTCFloatDataOfCurrentVMR();
  unsigned char header[vtc_header::kSize];
  ASSERT_EQ(mzGetHeaderOfVTCOfCurrentVMR(header), 1);
  // Clearing the protocol name changes the host's header once it is set, so the relink below has
  // something to restore.
  std::memset(header + vtc_header::ProtocolFile, 0, vtc_header::ProtocolFileSize);
  ASSERT_EQ(mzSetVTCParametersOfCurrentVMR(header), 1);  // the session detaches the protocol

  ASSERT_EQ(mzLinkVTCToCurrentVMR("run.vtc", 1), 1);
  EXPECT_EQ(loads, 1);
  // The same address shows that the samples were neither loaded again nor copied.
  EXPECT_EQ(mzGetVTCFloatDataOfCurrentVMR(), samples);
  ASSERT_EQ(mzGetHeaderOfVTCOfCurrentVMR(header), 1);
  // The whole header is back as the loader gave it, including "old.prt", so changes made through
  // the parameters do not outlive a relink.
  EXPECT_EQ(std::memcmp(header, smallVtc().header.data(), vtc_header::kSize), 0);
  EXPECT_EQ(host.state().vtc->grid, (mzhost::VoxelGrid{2, 3, 2}));

  ASSERT_EQ(mzLinkVTCToCurrentVMR("other.vtc", 1), 1);  // not kept: loaded
  ASSERT_EQ(mzLinkVTCToCurrentVMR("other.vtc", 1), 1);
  // One load for run.vtc and two for other.vtc make 3, as the predicate refuses to keep the
  // latter.
  EXPECT_EQ(loads, 3);
}

TEST(HostDocuments, IntSamplesAndTruncatedGrid) {
  scripted::ScriptedHost host;
  mzhost::VtcHeaderFields f;
  f.nrOfVolumes = 1;
  f.xStart = 10;
  f.xEnd = 251;  // (251 - 10) / 3 = 80
  f.yEnd = 3;
  f.zEnd = 3;
  // The extent on each axis is divided by the resolution and the remainder is dropped: 241 / 3
  // gives 80 with 1 left over, and 3 / 3 gives 1 for y and z.
  f.resolution = 3;
  f.dataType = 1;
  mzhost::VtcDocument vtc;
  vtc.header = mzhost::makeVtcHeader(f);
  // 80 * 1 * 1 voxels with one volume need exactly 80 samples. A count rounded up from the extent
  // would not match.
  vtc.intSamples.assign(80, -2);
  host.setVtc(vtc);
  ASSERT_EQ(mzLinkVTCToCurrentVMR("int.vtc", 1), 1);
  EXPECT_EQ(host.state().vtc->grid, (mzhost::VoxelGrid{80, 1, 1}));
  EXPECT_EQ(mzGetVTCFloatDataOfCurrentVMR(), nullptr);
  ASSERT_NE(mzGetVTCIntDataOfCurrentVMR(), nullptr);
  EXPECT_EQ(mzGetVTCIntDataOfCurrentVMR()[79], -2);
}

TEST(HostDocuments, VtcThatCannotBeLinkedLeavesNone) {
  scripted::ScriptedHost host;
  host.setVtc(smallVtc());
  ASSERT_EQ(mzLinkVTCToCurrentVMR("good.vtc", 1), 1);

  mzhost::VtcDocument shortVtc = smallVtc();
  shortVtc.floatSamples.pop_back();  // one sample short of 12 voxels x 4 volumes
  host.setVtc(shortVtc);
  EXPECT_EQ(mzLinkVTCToCurrentVMR("short.vtc", 1), 0);
  unsigned char header[vtc_header::kSize];
  // The failed link has also removed good.vtc, which was linked before. The caller sees no VTC at
  // all and cannot go on working with the previous run by mistake.
  EXPECT_EQ(mzGetHeaderOfVTCOfCurrentVMR(header), 0);
  EXPECT_EQ(record::getInt32(header, vtc_header::Status), -1);
  EXPECT_EQ(mzGetVTCFloatDataOfCurrentVMR(), nullptr);
  ASSERT_EQ(host.state().warnings.size(), 1u);
  EXPECT_NE(host.state().warnings[0].find("short.vtc"), std::string::npos);

  // The reason given here has to reach the user through the warning checked below.
  host.failVtc("not a NIfTI file");
  EXPECT_EQ(mzLinkVTCToCurrentVMR("bad.vtc", 1), 0);
  ASSERT_EQ(host.state().warnings.size(), 2u);
  EXPECT_NE(host.state().warnings[1].find("not a NIfTI file"), std::string::npos);

  host.setVtc(smallVtc());
  host.removeVmr();
  EXPECT_EQ(mzGetCurrentVMR(nullptr, nullptr, nullptr), nullptr);
  // The document itself is valid again, but without a current VMR there is nothing to link it to.
  EXPECT_EQ(mzLinkVTCToCurrentVMR("good.vtc", 1), 0);
  // The trace lists each attempt in call order, whether or not it succeeded.
  EXPECT_EQ(scripted::linkedPathsIn(host.state().trace.lines()),
            (std::vector<std::string>{"good.vtc", "short.vtc", "bad.vtc", "good.vtc"}));
}

TEST(HostDocuments, MaskMustMatchTheVtcGrid) {
  scripted::ScriptedHost host;
  host.setVtc(smallVtc());
  ASSERT_EQ(mzLinkVTCToCurrentVMR("run.vtc", 1), 1);
  EXPECT_EQ(mzGetMaskOfCurrentVMR(), nullptr);

  // The linked grid has 12 voxels, so 11 bytes are one short. The mask is refused with a warning
  // and none is set.
  host.setMask(std::vector<unsigned char>(11, 1));
  EXPECT_EQ(mzLoadMaskToCurrentVMR("small.msk"), 0);
  EXPECT_EQ(mzGetMaskOfCurrentVMR(), nullptr);
  EXPECT_EQ(host.state().warnings.size(), 1u);

  std::vector<unsigned char> bytes(12, 0);
  bytes[7] = 1;
  host.setMask(bytes);
  ASSERT_EQ(mzLoadMaskToCurrentVMR("brain.msk"), 1);
  unsigned char* mask = mzGetMaskOfCurrentVMR();
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask[7], 1);
  mask[7] = 0;  // the plug-in may clear bytes
  // The getter returns the host's own bytes and not a copy, so the change made through the pointer
  // is seen in the state.
  EXPECT_EQ(host.state().mask->bytes[7], 0);

  host.failMask("cannot open");
  // As with a VTC, a failed load also drops what was there: the mask from brain.msk is gone
  // afterwards.
  EXPECT_EQ(mzLoadMaskToCurrentVMR("gone.msk"), 0);
  EXPECT_EQ(mzGetMaskOfCurrentVMR(), nullptr);
}

TEST(HostDocuments, ProtocolIsAttachedThroughTheVtcParameters) {
  scripted::ScriptedHost host;
  host.setVtc(smallVtc());
  std::vector<std::string> asked;
  host.state().loadProtocol = [&asked](const std::string& path, mzhost::ProtocolDocument& out,
                                       std::string&) {
    asked.push_back(path);
    // The three conditions cover an ordinary one with two intervals, a name longer than its field
    // and one without intervals.
    out.conditions = {{"Rest", {1, 20}}, {std::string(300, 'n'), {5}}, {"Empty", {}}};
    return true;
  };
  ASSERT_EQ(mzLinkVTCToCurrentVMR("run.vtc", 1), 1);
  unsigned char protocol[protocol_record::kSize];
  // The header already names old.prt, yet linking alone does not load a protocol. The list of
  // requested paths further down confirms that only task.prt was asked for.
  EXPECT_EQ(mzGetProtocol(protocol), 0);
  EXPECT_EQ(record::getInt32(protocol, protocol_record::NrOfConditions), 0);

  unsigned char header[vtc_header::kSize];
  mzGetHeaderOfVTCOfCurrentVMR(header);
  std::snprintf(reinterpret_cast<char*>(header + vtc_header::ProtocolFile),
                vtc_header::ProtocolFileSize, "%s", "task.prt");
  record::setInt32(header, vtc_header::NrOfVolumes, 999);  // not the host's to change
  // Setting the parameters takes over the protocol file name and loads that protocol at once. The
  // altered volume count is ignored, as the header read back below shows 4 and not 999.
  EXPECT_EQ(mzSetVTCParametersOfCurrentVMR(header), 1);
  EXPECT_EQ(asked, std::vector<std::string>{"task.prt"});
  mzGetHeaderOfVTCOfCurrentVMR(header);
  EXPECT_STREQ(reinterpret_cast<char*>(header + vtc_header::ProtocolFile), "task.prt");
  EXPECT_EQ(record::getInt32(header, vtc_header::NrOfVolumes), 4);

  EXPECT_EQ(mzGetProtocol(protocol), 1);
  EXPECT_EQ(record::getInt32(protocol, protocol_record::NrOfConditions), 3);
  unsigned char condition[condition_record::kSize];
  ASSERT_EQ(mzGetProtocolCondition(0, condition), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(condition + condition_record::Name), "Rest");
  ASSERT_EQ(record::getInt32(condition, condition_record::NrOfIntervals), 2);
  const std::int32_t* starts =
      record::getPointer<std::int32_t>(condition, condition_record::IntervalStarts);
  ASSERT_NE(starts, nullptr);
  EXPECT_EQ(starts[0], 1);
  EXPECT_EQ(starts[1], 20);

  ASSERT_EQ(mzGetProtocolCondition(1, condition), 1);  // a long name is cut to fit
  // The name is cut one character below the field size so that the terminating NUL still fits.
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(condition + condition_record::Name)),
            condition_record::NameSize - 1);
  ASSERT_EQ(mzGetProtocolCondition(2, condition), 1);
  EXPECT_EQ(record::getInt32(condition, condition_record::NrOfIntervals), 0);
  // A condition without intervals gives a null pointer, so a caller has to go by the count before
  // reading any starts.
  EXPECT_EQ(record::getPointer<std::int32_t>(condition, condition_record::IntervalStarts), nullptr);
  // The valid indexes are 0 to 2, and these two lie just outside. The record is still reset to no
  // intervals and a null pointer, so nothing from the earlier condition stays in it.
  for (int index : {-1, 3}) {
    EXPECT_EQ(mzGetProtocolCondition(index, condition), 0);
    EXPECT_EQ(record::getInt32(condition, condition_record::NrOfIntervals), 0);
    EXPECT_EQ(record::getPointer<std::int32_t>(condition, condition_record::IntervalStarts),
              nullptr);
  }

  host.failProtocol("no such file");
  // The header still names task.prt, but its loader now fails. The protocol loaded before is
  // dropped as well, so the next query finds none.
  EXPECT_EQ(mzSetVTCParametersOfCurrentVMR(header), 0);
  EXPECT_EQ(mzGetProtocol(protocol), 0);
  EXPECT_EQ(host.state().warnings.size(), 1u);
}

TEST(HostDocuments, MapsFollowTheirRecords) {
  scripted::ScriptedHost host;
  unsigned char maps[maps_record::kSize] = {};
  const std::int32_t box[7] = {0, 4, 10, 13, 0, 2, 1};  // a 4 x 3 x 2 grid
  // The seven box fields are consecutive 4-byte integers starting at XStart: start and end for x,
  // y and z, then the resolution. The box therefore spans 4 - 0, 13 - 10 and 2 - 0.
  for (int i = 0; i < 7; i++) record::setInt32(maps, maps_record::XStart + 4 * i, box[i]);
  ASSERT_EQ(mzCreateNRVMPsForCurrentVMR(2, 5, 0, maps), 1);
  EXPECT_EQ(host.state().maps.grid, (mzhost::VoxelGrid{4, 3, 2}));

  // Overwriting the record with a marker byte makes sure that the values read next come from the
  // host and are not left over from the setup above.
  std::memset(maps, 0xAB, sizeof maps);
  ASSERT_EQ(mzGetNRVMPsOfCurrentVMR(maps), 1);
  EXPECT_EQ(record::getInt32(maps, maps_record::YStart), 10);
  EXPECT_EQ(record::getInt32(maps, maps_record::Resolution), 1);
  char* vtcName = record::getPointer<char>(maps, maps_record::VTCFileName);
  char* protocolName = record::getPointer<char>(maps, maps_record::ProtocolName);
  ASSERT_NE(vtcName, nullptr);
  ASSERT_NE(protocolName, nullptr);
  // Filling all but the last byte keeps the terminating NUL in place. The record holds pointers
  // into the host's buffers, so the text shows up in the state without a set call.
  std::memset(vtcName, 'v', maps_record::kVTCFileNameBufferSize - 1);
  std::memset(protocolName, 'p', maps_record::kProtocolNameBufferSize - 1);
  EXPECT_EQ(std::string(host.state().maps.vtcFileName.data()), std::string(255, 'v'));
  EXPECT_EQ(std::string(host.state().maps.protocolName.data()), std::string(260, 'p'));

  record::setFloat(maps, maps_record::DisplayRange1, 0.5f);
  // A float with all bits zero is 0.0f, so writing an integer zero into this float field is a
  // valid way to clear it.
  record::setInt32(maps, maps_record::DisplayRange4, 0);
  EXPECT_EQ(mzSetNRVMPsParamsDisplayRange(maps), 1);
  EXPECT_EQ(host.state().maps.displayRange[0], 0.5f);
  EXPECT_EQ(host.state().maps.displayRange[3], 0.0f);

  unsigned char map[map_record::kSize];
  float* voxels = mzGetNRVMPOfCurrentVMR(1, map);
  ASSERT_NE(voxels, nullptr);
  voxels[23] = 7.5f;  // the last of 24 voxels
  EXPECT_EQ(host.state().maps.maps[1].voxels[23], 7.5f);
  // The type is a plain value inside the record, so it reaches the host only through the set call
  // below. Voxels, name and time course are reached by pointer and change in the host directly.
  record::setInt32(map, map_record::Type, map_record::kClusterMapType);
  EXPECT_EQ(mzSetNRVMPParametersOfCurrentVMR(1, map), 1);
  EXPECT_EQ(host.state().maps.maps[1].type, 12);
  std::snprintf(record::getPointer<char>(map, map_record::Name), map_record::kNameBufferSize,
                "Cluster %i", 2);
  float* course = record::getPointer<float>(map, map_record::TimeCourse);
  ASSERT_NE(course, nullptr);
  course[4] = -1.0f;
  EXPECT_STREQ(host.state().maps.maps[1].name.data(), "Cluster 2");
  // Five time points were asked for at creation. They start at 0, and only the last one was
  // written.
  EXPECT_EQ(host.state().maps.maps[1].timeCourse, (std::vector<float>{0, 0, 0, 0, -1}));

  // With two maps the valid indexes are 0 and 1. For the others the name pointer is cleared too,
  // so a caller cannot write into the buffer of the map fetched before.
  for (int index : {-1, 2}) {
    EXPECT_EQ(mzGetNRVMPOfCurrentVMR(index, map), nullptr);
    EXPECT_EQ(record::getPointer<char>(map, map_record::Name), nullptr);
    EXPECT_EQ(mzSetNRVMPParametersOfCurrentVMR(index, map), 0);
  }

  EXPECT_EQ(mzDeleteNRVMPsOfCurrentVMR(), 1);
  EXPECT_FALSE(host.state().maps.present);
  EXPECT_EQ(mzGetNRVMPOfCurrentVMR(0, map), nullptr);
  // Without maps the record still leads to the host's buffers, never to null.
  EXPECT_EQ(mzGetNRVMPsOfCurrentVMR(maps), 0);
  EXPECT_NE(record::getPointer<char>(maps, maps_record::VTCFileName), nullptr);
}

TEST(HostDocuments, MapsWithoutTimeCourses) {
  scripted::ScriptedHost host;
  unsigned char maps[maps_record::kSize] = {};
  record::setInt32(maps, maps_record::XEnd, 2);
  record::setInt32(maps, maps_record::YEnd, 2);
  record::setInt32(maps, maps_record::ZEnd, 2);
  record::setInt32(maps, maps_record::Resolution, 1);
  unsigned char map[map_record::kSize];

  ASSERT_EQ(mzCreateNRVMPsForCurrentVMR(1, 0, 0, maps), 1);  // no time points
  ASSERT_NE(mzGetNRVMPOfCurrentVMR(0, map), nullptr);
  EXPECT_EQ(record::getPointer<float>(map, map_record::TimeCourse), nullptr);

  // This switch turns time courses off for the whole host: the map created next asks for 6 time
  // points and still has no course, while its 2 * 2 * 2 = 8 voxels are unaffected.
  host.state().mapTimeCourses = false;
  ASSERT_EQ(mzCreateNRVMPsForCurrentVMR(1, 6, 0, maps), 1);
  ASSERT_NE(mzGetNRVMPOfCurrentVMR(0, map), nullptr);
  EXPECT_EQ(record::getPointer<float>(map, map_record::TimeCourse), nullptr);
  EXPECT_EQ(host.state().maps.maps[0].voxels.size(), 8u);

  // A negative number of maps is refused with 0.
  EXPECT_EQ(mzCreateNRVMPsForCurrentVMR(-1, 6, 0, maps), 0);
}

TEST(HostDocuments, SavingGoesThroughTheSaver) {
  scripted::ScriptedHost host;
  // This refusal leaves the first of the two warnings counted further down.
  EXPECT_EQ(mzSaveNRVMPsOfCurrentVMR("early.ica"), 0);  // no maps yet
  unsigned char maps[maps_record::kSize] = {};
  ASSERT_EQ(mzCreateNRVMPsForCurrentVMR(1, 1, 0, maps), 1);
  EXPECT_EQ(mzSaveNRVMPsOfCurrentVMR("Clustering.ica"), 1);  // no saver: remembered only

  std::vector<std::string> written;
  host.state().saveMaps = [&written](const std::string& path, const mzhost::HostState& s,
                                     std::string& reason) {
    // One path plays the failing file. The saver reports failure through its return value and puts
    // the cause into the reason text.
    if (path == "readonly.ica") {
      reason = "permission denied";
      return false;
    }
    written.push_back(path + ":" + std::to_string(s.maps.maps.size()));
    return true;
  };
  EXPECT_EQ(mzSaveNRVMPsOfCurrentVMR("out.ica"), 1);
  EXPECT_EQ(mzSaveNRVMPsOfCurrentVMR("readonly.ica"), 0);
  EXPECT_EQ(written, std::vector<std::string>{"out.ica:1"});
  // Only saves that returned 1 are remembered. That includes the one made without a saver, but not
  // the early attempt or the read-only file.
  EXPECT_EQ(host.state().savedMapPaths, (std::vector<std::string>{"Clustering.ica", "out.ica"}));
  ASSERT_EQ(host.state().warnings.size(), 2u);
  EXPECT_NE(host.state().warnings[1].find("permission denied"), std::string::npos);

  // A program for which a failed save is fatal hears of it as an error, not as a warning.
  std::vector<std::string> errors, warned;
  host.state().saveErrorSink = [&errors](const std::string& text) { errors.push_back(text); };
  host.state().warningSink = [&warned](const std::string& text) { warned.push_back(text); };
  EXPECT_EQ(mzSaveNRVMPsOfCurrentVMR("readonly.ica"), 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("cannot save maps to 'readonly.ica': permission denied"),
            std::string::npos)
      << errors[0];
  // The error replaces the warning, so the same failure is not reported twice.
  EXPECT_TRUE(warned.empty());
}

TEST(HostDocuments, HookExceptionsDoNotReachThePlugin) {
  scripted::ScriptedHost host;
  // The return type has to be written out: the body only throws, so it would be deduced as void
  // and the lambda would not fit a hook that returns bool.
  host.state().loadVtc = [](const std::string&, mzhost::VtcDocument&, std::string&) -> bool {
    throw std::runtime_error("reader crashed");
  };
  EXPECT_EQ(mzLinkVTCToCurrentVMR("run.vtc", 1), 0);
  ASSERT_EQ(host.state().warnings.size(), 1u);
  // The exception becomes an ordinary failed link, and its message is kept in the warning.
  EXPECT_NE(host.state().warnings[0].find("reader crashed"), std::string::npos);
}

TEST(HostDocuments, MessagesLogAndCursorAreRecorded) {
  scripted::ScriptedHost host;
  std::vector<std::string> printed;
  host.state().logSink = [&printed](const std::string& line) { printed.push_back(line); };
  mzMessageBox("hello");
  mzLogText("// Plugin>  one");
  mzShowBusyCursor();
  mzShowBusyCursor();
  mzStopBusyCursor();
  mzUpdateActiveWindow();
  const mzhost::HostState& s = host.state();
  EXPECT_EQ(s.messages, std::vector<std::string>{"hello"});
  EXPECT_EQ(s.logLines, std::vector<std::string>{"// Plugin>  one"});
  EXPECT_EQ(printed, s.logLines);
  // The cursor is a flag and not a counter: one stop ends the busy state even after two shows. The
  // trace still counts each call.
  EXPECT_FALSE(s.busyCursorShown);
  EXPECT_EQ(scripted::callsIn(s.trace.lines(), "mzShowBusyCursor"), 2);
  EXPECT_EQ(scripted::callsIn(s.trace.lines(), "mzStopBusyCursor"), 1);
  EXPECT_EQ(scripted::callsIn(s.trace.lines(), "mzUpdateActiveWindow"), 1);

  int major = 0, minor = 0, patch = 0;
  host.setHostVersion(3, 4, 5);
  mzGetVersionOfHalcyraMZ(&major, &minor, &patch);
  // Combining the parts as 3 * 100 + 4 * 10 + 5 = 345 checks all three outputs, and their order,
  // in one comparison.
  EXPECT_EQ(major * 100 + minor * 10 + patch, 345);
}

TEST(HostDocuments, MessageBoxGoesToStandardError) {
  mzhost::resetHostState();
  testing::internal::CaptureStderr();
  mzMessageBox("Can not execute this plugin - HalcyraMZ version 2.1.0 or higher required.");
  std::string err = testing::internal::GetCapturedStderr();
  mzhost::resetHostState();
  EXPECT_NE(err.find("Can not execute this plugin - HalcyraMZ version 2.1.0 or higher required."),
            std::string::npos)
      << err;
}

// ---- A session the frame refuses ---------------------------------------------------------------

// With one session function unbound the frame refuses at once, whatever the session would do:
// one log line, one host call, no maps, and the plug-in starts again afterwards.
TEST(PluginFrame, ASessionWithAnUnboundHostFunctionEndsAtOnce) {
  scripted::ScriptedHost host;
  ASSERT_TRUE(host.initPlugin());
  hostfn::mzGetProtocol = nullptr;
  scripted::SessionRun run = host.execute();
  EXPECT_TRUE(run.initialised);
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.log.size(), 1u);    // not the two lines of initPlugin
  EXPECT_EQ(run.trace.size(), 1u);  // nor its calls
  EXPECT_EQ(host.state().logLines.size(), 3u);
  EXPECT_TRUE(run.maps.maps.empty());
  ASSERT_TRUE(host.initPlugin());
}

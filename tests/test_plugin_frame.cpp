// The plug-in frame as the host sees it: identity texts, the version check of initPlugin, the
// binding table, and execute's refusal to call an unbound host function.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClusteringPlugin.h"
#include "host_bindings.h"
#include "host_functions.h"
#include "support/scripted_host.h"

namespace {

// The refusal is compared as a whole, both in the message list and in the recorded call trace, so
// any rewording in the plug-in has to be repeated here to the letter.
const char kRefusal[] = "Can not execute this plugin - HalcyraMZ version 2.1.0 or higher required.";
// A successful start logs a line holding one space and then this one. The two spaces after
// "Plugin>" are part of the comparison.
const char kStartLine[] = "// Plugin>  Running Fuzzy Clustering Plugin...";

// The host functions in lookup order, as the host offers them.
const char* const kBindingTable[] = {
    "mzGetVersionOfHalcyraMZ",
    "mzGetHalcyraMZPath",
    "mzGetPluginsPath",
    "mzShowLogPane",
    "mzShowLogTab",
    "mzLogText",
    "mzMessageBox",
    "mzYesNoMessageBox",
    "mzGetIntegerInput",
    "mzGetFloatInput",
    "mzGetTextInput",
    "mzGetOpenFileName",
    "mzGetSaveFileName",
    "mzUpdateActiveWindow",
    "mzShowBusyCursor",
    "mzStopBusyCursor",
    "mzGetNumberOfDocsInWorkspace",
    "mzGetDocumentType",
    "mzGetDocumentTypeName",
    "mzGetIDOfCurrentDocument",
    "mzSetAsCurrentDocument",
    "mzCalculateIAMatrix",
    "mzGetTRFParametersFromVolumeToolsDlg",
    "mzGetHeaderOfCurrentFMR",
    "mzSetHeaderOfCurrentFMR",
    "mzGetSTCFloatDataOfCurrentFMR",
    "mzGetSTCIntDataOfCurrentFMR",
    "mzGetSTCDataOfCurrentFMR",
    "mzSaveFMR",
    "mzSaveFMRAndSTC",
    "mzGetScannerPositionHeaderOfCurrentFMR",
    "mzSetScannerPositionHeaderOfCurrentFMR",
    "mzGetHeaderOfCurrentDMR",
    "mzSetHeaderOfCurrentDMR",
    "mzGetDWIFloatDataOfCurrentDMR",
    "mzGetDWIIntDataOfCurrentDMR",
    "mzGetDWIDataOfCurrentDMR",
    "mzConvertDWIFormatOfCurrentDMR",
    "mzSaveDMR",
    "mzSaveDMRAndDWI",
    "mzGetCurrentVMR",
    "mzGetMainHeaderOfCurrentVMR",
    "mzSetMainHeaderOfCurrentVMR",
    "mzGetScannerPositionHeaderOfCurrentVMR",
    "mzSetScannerPositionHeaderOfCurrentVMR",
    "mzGetPastTransformationsHeaderOfCurrentVMR",
    "mzSetPastTransformationsHeaderOfCurrentVMR",
    "mzReframeCurrentVMR",
    "mzGetCrossPositionOfCurrentVMR",
    "mzGetNRVMPsOfCurrentVMR",
    "mzGetNRVMPOfCurrentVMR",
    "mzSetNRVMPParametersOfCurrentVMR",
    "mzLoadNRVMPsToCurrentVMR",
    "mzSaveNRVMPsOfCurrentVMR",
    "mzCreateNRVMPsForCurrentVMR",
    "mzDeleteNRVMPsOfCurrentVMR",
    "mzSetNRVMPsParamsDisplayRange",
    "mzGetARVMPsOfCurrentVMR",
    "mzGetARVMPOfCurrentVMR",
    "mzSetARVMPParametersOfCurrentVMR",
    "mzLoadARVMPsToCurrentVMR",
    "mzSaveARVMPsOfCurrentVMR",
    "mzCreateARVMPsForCurrentVMR",
    "mzDeleteARVMPsOfCurrentVMR",
    "mzLinkVTCToCurrentVMR",
    "mzCreateVTCForCurrentVMR",
    "mzGetHeaderOfVTCOfCurrentVMR",
    "mzSetHeaderOfVTCOfCurrentVMR",
    "mzGetVTCOfCurrentVMR",
    "mzGetVTCFloatDataOfCurrentVMR",
    "mzGetVTCIntDataOfCurrentVMR",
    "mzSetVTCParametersOfCurrentVMR",
    "mzSaveVTCOfCurrentVMR",
    "mzClearMultiVTCAnalysis",
    "mzAddVTCRefForMultiVTCAnalysis",
    "mzGetVoxelTimeCourseOfVTC",
    "mzGetVoxelTimeCourseOfVTCs",
    "mzGetVoxelCoordsTimeCourseOfVTC",
    "mzGetVoxelCoordsTimeCourseOfVTCs",
    "mzGetGLMOfCurrentVMR",
    "mzLoadMaskToCurrentVMR",
    "mzGetMaskOfCurrentVMR",
    "mzGetScene",
    "mzGetCurrentSRF",
    "mzReleaseSRFAccess",
    "mzSaveCurrentSRF",
    "mzSetCurrentSRF",
    "mzLinkMTCToCurrentSRF",
    "mzGetMTCOfCurrentSRF",
    "mzSetMTCParametersOfCurrentSRF",
    "mzCreateMTCForCurrentSRF",
    "mzSaveMTCOfCurrentSRF",
    "mzClearMultiMTCRefsOfCurrentSRF",
    "mzAddMultiMTCRefToCurrentSRF",
    "mzGetVertexTimeCourseOfMTC",
    "mzGetVertexTimeCourseOfAllMTCs",
    "mzGetSMPsOfCurrentSRF",
    "mzGetSMPOfCurrentSRF",
    "mzSetSMPParametersOfCurrentSRF",
    "mzLoadSMPsToCurrentSRF",
    "mzSaveSMPsOfCurrentSRF",
    "mzCreateSMPForCurrentSRF",
    "mzDeleteSMPsOfCurrentSRF",
    "mzOverlaySMPsOnSRF",
    "mzGetSSMOfCurrentSRF",
    "mzLoadSSMToCurrentSRF",
    "mzSaveSSMOfCurrentSRF",
    "mzCreateSSMForCurrentSRF",
    "mzDeleteSSMOfCurrentSRF",
    "mzClearProtocol",
    "mzLoadProtocol",
    "mzSaveProtocol",
    "mzGetProtocol",
    "mzSetProtocol",
    "mzGetProtocolCondition",
    "mzAddProtocolCondition",
    "mzAddProtocolConditionInterval",
    "mzClearDesignMatrix",
    "mzAddPredictor",
    "mzSetPredictorValuesFromCondition",
    "mzSetPredictorValuesFromConditionName",
    "mzApplyTwoGammaHRFToPredictor",
    "mzApplyTwoGammaHRFToPredictorWithName",
    "mzApplyBoyntonHRFToPredictor",
    "mzApplyBoyntonHRFToPredictorWithName",
    "mzGetPredictor",
    "mzGetPredictorByName",
    "mzLoadSingleStudyGLMDesignMatrix",
    "mzSaveSingleStudyGLMDesignMatrix",
    "mzLoadVOIs",
    "mzSaveVOIs",
    "mzGetVOIs",
    "mzGetVOI",
    "mzLoadPOIs",
    "mzSavePOIs",
    "mzGetPOIs",
    "mzGetPOI",
    "mzGetStringParameter",
    "mzGetIntParameter",
    "mzGetFloatParameter",
    "mzSetStringParameter",
    "mzSetIntParameter",
    "mzSetFloatParameter",
    "mzGetDlgStringParameter",
    "mzGetDlgIntegerParameter",
    "mzGetDlgFloatParameter",
    "mzSetDlgStringOutputParameter",
    "mzSetDlgIntegerOutputParameter",
    "mzSetDlgFloatOutputParameter",
    "mzLaunchICADialog",
};

}  // namespace

TEST(PluginFrame, IdentityTexts) {
  EXPECT_STREQ(getPluginName(), "Fuzzy Clustering of fMRI time series ...");
  EXPECT_STREQ(getPluginDescription(),
               "This plugin performs a volume-based or cortex-based clustering of the voxels "
               "based on their time course, averaged or not. Please check the <a "
               "href=\"ClusteringPluginHelp/index.html\"><b> for a detailed guide.");
  // EXPECT_STREQ above compares characters, while EXPECT_EQ on two C strings compares addresses.
  // The getter therefore has to hand out PluginDescription itself; a copy with equal text would
  // fail.
  EXPECT_EQ(getPluginDescription(), PluginDescription);
  EXPECT_STREQ(getPluginVersion(), "2.0");
  // The getter has to give an empty string and not null. The ASSERT ends the test at a null
  // pointer, before the text is compared.
  ASSERT_NE(getHelpFile(), nullptr);
  EXPECT_STREQ(getHelpFile(), "");
  ASSERT_NE(getGUIScript(), nullptr);
  EXPECT_STREQ(getGUIScript(), "");
  // The author text is pinned by its form only: an opening tag, a closing tag with a full stop,
  // and something between them. The bare frame "<i></i>." is 8 characters long, so 9 is the
  // shortest length that passes, and the last 5 characters must be "</i>.".
  std::string author = getAuthor();
  EXPECT_EQ(author.rfind("<i>", 0), 0u) << author;
  EXPECT_GT(author.size(), std::strlen("<i></i>."));
  EXPECT_EQ(author.substr(author.size() - 5), "</i>.") << author;
}

TEST(PluginFrame, CreatePluginGivesAClusteringPluginTheHostDeletes) {
  // The caller owns the object from createPlugin and deletes it through the interface type, which
  // is well defined only while that interface has a virtual destructor.
  std::unique_ptr<HCMZPluginInterface> plugin(createPlugin());
  ASSERT_NE(plugin, nullptr);
  EXPECT_NE(dynamic_cast<ClusteringPlugin*>(plugin.get()), nullptr);
}

TEST(PluginFrame, VersionComparison) {
  struct Case {
    int major, minor, patch;
    bool accepted;
  };
  // Against the required 2.1.0: the first number that differs decides.
  const Case cases[] = {
      {2, 1, 0, true},  {2, 0, 9, false},  {2, 2, 0, true},   {3, 0, 0, true},    {2, 1, 7, true},
      {1, 9, 9, false}, {2, 1, -1, false}, {3, -5, -5, true}, {1, 99, 99, false}, {0, 0, 0, false},
  };
  // Later numbers count only while the earlier ones are equal. 3.-5.-5 passes because 3 > 2
  // settles it, 1.99.99 fails because 1 < 2, and 2.1.-1 gets as far as the patch number, where -1
  // < 0 refuses it.
  for (const Case& c : cases)
    EXPECT_EQ(checkVersionGreaterEqualVersion(c.major, c.minor, c.patch, 2, 1, 0), c.accepted)
        << c.major << "." << c.minor << "." << c.patch;
  // Negative numbers have no special meaning, even in the required version. Equal versions are
  // accepted, and -2.5.5 is below -1.0.0 because -2 < -1 decides before the fives are looked at.
  EXPECT_TRUE(checkVersionGreaterEqualVersion(-1, 0, 0, -1, 0, 0));
  EXPECT_FALSE(checkVersionGreaterEqualVersion(-2, 5, 5, -1, 0, 0));
}

TEST(PluginFrame, InitPluginAcceptsHostsFrom210) {
  struct Case {
    int major, minor, patch;
    bool accepted;
  };
  const Case cases[] = {
      {2, 1, 0, true}, {2, 0, 9, false}, {2, 2, 0, true},
      {3, 0, 0, true}, {2, 1, 7, true},  {1, 9, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                 std::to_string(c.patch));
    // Messages and log lines pile up in the host's state, so each case gets a new host. Otherwise
    // the exact lists below would also hold the output of earlier cases.
    scripted::ScriptedHost host;
    // The version has to be set before initPlugin, which asks the host for it as its first call.
    host.setHostVersion(c.major, c.minor, c.patch);
    EXPECT_EQ(host.initPlugin(), c.accepted);
    const mzhost::HostState& s = host.state();
    if (c.accepted) {
      EXPECT_TRUE(s.messages.empty());
      EXPECT_TRUE(s.logTabShown);
      EXPECT_EQ(s.logLines, (std::vector<std::string>{" ", kStartLine}));
    } else {
      // A refused start shows exactly one message box and leaves the log alone: the tab is not
      // opened and not even the blank line is written.
      EXPECT_EQ(s.messages, std::vector<std::string>{kRefusal});
      EXPECT_FALSE(s.logTabShown);
      EXPECT_TRUE(s.logLines.empty());
    }
  }
}

TEST(PluginFrame, InitPluginCallsTheHostInOrder) {
  scripted::ScriptedHost host;
  ASSERT_TRUE(host.initPlugin());
  // No version was set here, so the trace also shows the scripted host's default, 2.1.0, which is
  // the lowest version accepted. The version is asked for before anything is shown or logged.
  EXPECT_EQ(host.state().trace.lines(),
            (std::vector<std::string>{"mzGetVersionOfHalcyraMZ() -> 2.1.0", "mzShowLogTab()",
                                      "mzLogText(\" \")",
                                      std::string("mzLogText(\"") + kStartLine + "\")"}));

  scripted::ScriptedHost old;
  old.setHostVersion(2, 0, 9);
  ASSERT_FALSE(old.initPlugin());
  // The refusal ends the start: after the message box no further host call is recorded.
  EXPECT_EQ(old.state().trace.lines(),
            (std::vector<std::string>{"mzGetVersionOfHalcyraMZ() -> 2.0.9",
                                      std::string("mzMessageBox(\"") + kRefusal + "\")"}));
}

TEST(PluginFrame, SecondInitPluginLogsItsStartAgain) {
  scripted::ScriptedHost host;
  ASSERT_TRUE(host.initPlugin());
  ASSERT_TRUE(host.initPlugin());
  EXPECT_EQ(host.state().logLines, (std::vector<std::string>{" ", kStartLine, " ", kStartLine}));
  // A second plug-in object shares the same bindings and starts the same way.
  ClusteringPlugin other;
  // This call goes straight to the plug-in object and not through the scripted host, yet its lines
  // reach the same host state. Three starts of two lines each make the 6 expected below.
  EXPECT_TRUE(other.initPlugin());
  EXPECT_EQ(host.state().logLines.size(), 6u);
}

TEST(PluginFrame, BindingTableHas150EntriesInLookupOrder) {
  const std::size_t expected = sizeof kBindingTable / sizeof kBindingTable[0];
  // This pins the length of the list above, so that an entry dropped from both the list and the
  // real table cannot go unnoticed.
  ASSERT_EQ(expected, 150u);
  // This has to be an ASSERT: the loop indexes both tables with one bound, and the call after it
  // relies on that bound being one past the last entry.
  ASSERT_EQ(hostfn::bindingTableSize(), expected);
  for (std::size_t i = 0; i < expected; i++)
    EXPECT_STREQ(hostfn::bindingTableName(i), kBindingTable[i]) << "entry " << i + 1;
  // An index one past the end gives null, so the lookup checks its range.
  EXPECT_EQ(hostfn::bindingTableName(expected), nullptr);
}

TEST(PluginFrame, InitMZAccessBindsEveryEntryToItsNamesake) {
  ASSERT_TRUE(InitMZAccess());
  // This program offers the 29 host functions the plug-in calls and no other: each pointer
  // holds exactly what the process has under its own name, null included.
  void* self = dlopen(nullptr, RTLD_LAZY);
  int found = 0;
  for (std::size_t i = 0; i < hostfn::bindingTableSize(); i++) {
    // The handle from dlopen(nullptr) covers the program itself and the libraries loaded with it,
    // and dlsym gives null for a name it cannot find. Functions defined in the executable are
    // found only if it exports them as dynamic symbols.
    void* address = dlsym(self, hostfn::bindingTableName(i));
    EXPECT_EQ(hostfn::bindingTableValue(i), address) << hostfn::bindingTableName(i);
    if (address != nullptr) found++;
  }
  // Without this count the loop would also pass if every lookup gave null on both sides.
  EXPECT_GE(found, 29);
  // The typed pointers lead to the host's own definitions.
  EXPECT_EQ(hostfn::mzGetVersionOfHalcyraMZ, &mzGetVersionOfHalcyraMZ);
  // The two sides share a name but differ in kind: hostfn:: holds a pointer variable, and the
  // unqualified name is the function itself. A table entry stored into the wrong variable would
  // show here.
  EXPECT_EQ(hostfn::mzLogText, &mzLogText);
  EXPECT_EQ(hostfn::mzShowBusyCursor, &mzShowBusyCursor);
  EXPECT_EQ(hostfn::mzStopBusyCursor, &mzStopBusyCursor);
  EXPECT_EQ(hostfn::mzGetNRVMPOfCurrentVMR, &mzGetNRVMPOfCurrentVMR);
  EXPECT_EQ(hostfn::mzGetNRVMPsOfCurrentVMR, &mzGetNRVMPsOfCurrentVMR);
  EXPECT_EQ(hostfn::mzSaveNRVMPsOfCurrentVMR, &mzSaveNRVMPsOfCurrentVMR);
  // Null means that no function a session needs is unbound. Table entries outside that set may
  // still be null.
  EXPECT_EQ(hostfn::firstUnboundSessionFunction(), nullptr);
}

TEST(PluginFrame, ExecuteRefusesWhileASessionFunctionIsUnbound) {
  scripted::ScriptedHost host;
  ASSERT_TRUE(host.initPlugin());
  // The pointer is cleared after initPlugin because binding would fill it again. It is shared by
  // the whole process, so it stays null until the next binding.
  hostfn::mzGetMaskOfCurrentVMR = nullptr;
  EXPECT_STREQ(hostfn::firstUnboundSessionFunction(), "mzGetMaskOfCurrentVMR");

  // The run holds only what execute itself caused. The two lines logged by initPlugin are not in
  // it, which is why a single log line is expected.
  scripted::SessionRun run = host.execute();
  EXPECT_FALSE(run.result);
  // The size is asserted before log[0] is read, since indexing an empty vector is undefined.
  ASSERT_EQ(run.log.size(), 1u);
  EXPECT_EQ(run.log[0].rfind("// Plugin>  ", 0), 0u) << run.log[0];
  // Only the prefix and the name of the unbound function are required, so the rest of the sentence
  // may change freely.
  EXPECT_NE(run.log[0].find("mzGetMaskOfCurrentVMR"), std::string::npos) << run.log[0];
  // Nothing but that one line: the session did not start.
  ASSERT_EQ(run.trace.size(), 1u);
  EXPECT_EQ(run.trace[0].rfind("mzLogText(", 0), 0u);

  // Without the log itself there is nothing to say.
  hostfn::mzLogText = nullptr;
  // The mask function is still unbound, so execute has to refuse again, this time without calling
  // through the null log pointer. The false result is then the only sign of the refusal.
  run = host.execute();
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.log.empty());
  EXPECT_TRUE(run.trace.empty());

  // Binding again mends both.
  ASSERT_TRUE(host.initPlugin());
  EXPECT_EQ(hostfn::firstUnboundSessionFunction(), nullptr);
}

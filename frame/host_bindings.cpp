// The host function pointers of the plug-in and their binding by name: every pointer the
// session calls the host through, the table of all 150 host functions in lookup order, and
// InitMZAccess, which fills the pointers from the running process.
#include "host_bindings.h"

#include <dlfcn.h>

// ---- Host function pointers ---------------------------------------------------------------------
// Each pointer bears its host function's name. They are hidden (the typed ones, shared with the
// session) or internal (the others), so that no pointer is ever exported under a host function's
// name.

namespace hostfn {
MZ_HIDDEN mzGetVersionOfHalcyraMZ_t* mzGetVersionOfHalcyraMZ = nullptr;
MZ_HIDDEN mzShowLogTab_t* mzShowLogTab = nullptr;
MZ_HIDDEN mzLogText_t* mzLogText = nullptr;
MZ_HIDDEN mzMessageBox_t* mzMessageBox = nullptr;
MZ_HIDDEN mzYesNoMessageBox_t* mzYesNoMessageBox = nullptr;
MZ_HIDDEN mzGetIntegerInput_t* mzGetIntegerInput = nullptr;
MZ_HIDDEN mzGetFloatInput_t* mzGetFloatInput = nullptr;
MZ_HIDDEN mzGetOpenFileName_t* mzGetOpenFileName = nullptr;
MZ_HIDDEN mzGetSaveFileName_t* mzGetSaveFileName = nullptr;
MZ_HIDDEN mzUpdateActiveWindow_t* mzUpdateActiveWindow = nullptr;
MZ_HIDDEN mzShowBusyCursor_t* mzShowBusyCursor = nullptr;
MZ_HIDDEN mzStopBusyCursor_t* mzStopBusyCursor = nullptr;
MZ_HIDDEN mzGetCurrentVMR_t* mzGetCurrentVMR = nullptr;
MZ_HIDDEN mzGetNRVMPsOfCurrentVMR_t* mzGetNRVMPsOfCurrentVMR = nullptr;
MZ_HIDDEN mzGetNRVMPOfCurrentVMR_t* mzGetNRVMPOfCurrentVMR = nullptr;
MZ_HIDDEN mzSetNRVMPParametersOfCurrentVMR_t* mzSetNRVMPParametersOfCurrentVMR = nullptr;
MZ_HIDDEN mzSaveNRVMPsOfCurrentVMR_t* mzSaveNRVMPsOfCurrentVMR = nullptr;
MZ_HIDDEN mzCreateNRVMPsForCurrentVMR_t* mzCreateNRVMPsForCurrentVMR = nullptr;
MZ_HIDDEN mzDeleteNRVMPsOfCurrentVMR_t* mzDeleteNRVMPsOfCurrentVMR = nullptr;
MZ_HIDDEN mzSetNRVMPsParamsDisplayRange_t* mzSetNRVMPsParamsDisplayRange = nullptr;
MZ_HIDDEN mzLinkVTCToCurrentVMR_t* mzLinkVTCToCurrentVMR = nullptr;
MZ_HIDDEN mzGetHeaderOfVTCOfCurrentVMR_t* mzGetHeaderOfVTCOfCurrentVMR = nullptr;
MZ_HIDDEN mzGetVTCFloatDataOfCurrentVMR_t* mzGetVTCFloatDataOfCurrentVMR = nullptr;
MZ_HIDDEN mzGetVTCIntDataOfCurrentVMR_t* mzGetVTCIntDataOfCurrentVMR = nullptr;
MZ_HIDDEN mzSetVTCParametersOfCurrentVMR_t* mzSetVTCParametersOfCurrentVMR = nullptr;
MZ_HIDDEN mzLoadMaskToCurrentVMR_t* mzLoadMaskToCurrentVMR = nullptr;
MZ_HIDDEN mzGetMaskOfCurrentVMR_t* mzGetMaskOfCurrentVMR = nullptr;
MZ_HIDDEN mzGetProtocol_t* mzGetProtocol = nullptr;
MZ_HIDDEN mzGetProtocolCondition_t* mzGetProtocolCondition = nullptr;

// Bound like the others and never called.
namespace {
mzUnusedHostFunction_t* mzGetHalcyraMZPath = nullptr;
mzUnusedHostFunction_t* mzGetPluginsPath = nullptr;
mzUnusedHostFunction_t* mzShowLogPane = nullptr;
mzUnusedHostFunction_t* mzGetTextInput = nullptr;
mzUnusedHostFunction_t* mzGetNumberOfDocsInWorkspace = nullptr;
mzUnusedHostFunction_t* mzGetDocumentType = nullptr;
mzUnusedHostFunction_t* mzGetDocumentTypeName = nullptr;
mzUnusedHostFunction_t* mzGetIDOfCurrentDocument = nullptr;
mzUnusedHostFunction_t* mzSetAsCurrentDocument = nullptr;
mzUnusedHostFunction_t* mzCalculateIAMatrix = nullptr;
mzUnusedHostFunction_t* mzGetTRFParametersFromVolumeToolsDlg = nullptr;
mzUnusedHostFunction_t* mzGetHeaderOfCurrentFMR = nullptr;
mzUnusedHostFunction_t* mzSetHeaderOfCurrentFMR = nullptr;
mzUnusedHostFunction_t* mzGetSTCFloatDataOfCurrentFMR = nullptr;
mzUnusedHostFunction_t* mzGetSTCIntDataOfCurrentFMR = nullptr;
mzUnusedHostFunction_t* mzGetSTCDataOfCurrentFMR = nullptr;
mzUnusedHostFunction_t* mzSaveFMR = nullptr;
mzUnusedHostFunction_t* mzSaveFMRAndSTC = nullptr;
mzUnusedHostFunction_t* mzGetScannerPositionHeaderOfCurrentFMR = nullptr;
mzUnusedHostFunction_t* mzSetScannerPositionHeaderOfCurrentFMR = nullptr;
mzUnusedHostFunction_t* mzGetHeaderOfCurrentDMR = nullptr;
mzUnusedHostFunction_t* mzSetHeaderOfCurrentDMR = nullptr;
mzUnusedHostFunction_t* mzGetDWIFloatDataOfCurrentDMR = nullptr;
mzUnusedHostFunction_t* mzGetDWIIntDataOfCurrentDMR = nullptr;
mzUnusedHostFunction_t* mzGetDWIDataOfCurrentDMR = nullptr;
mzUnusedHostFunction_t* mzConvertDWIFormatOfCurrentDMR = nullptr;
mzUnusedHostFunction_t* mzSaveDMR = nullptr;
mzUnusedHostFunction_t* mzSaveDMRAndDWI = nullptr;
mzUnusedHostFunction_t* mzGetMainHeaderOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzSetMainHeaderOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzGetScannerPositionHeaderOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzSetScannerPositionHeaderOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzGetPastTransformationsHeaderOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzSetPastTransformationsHeaderOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzReframeCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzGetCrossPositionOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzLoadNRVMPsToCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzGetARVMPsOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzGetARVMPOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzSetARVMPParametersOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzLoadARVMPsToCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzSaveARVMPsOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzCreateARVMPsForCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzDeleteARVMPsOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzCreateVTCForCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzSetHeaderOfVTCOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzGetVTCOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzSaveVTCOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzClearMultiVTCAnalysis = nullptr;
mzUnusedHostFunction_t* mzAddVTCRefForMultiVTCAnalysis = nullptr;
mzUnusedHostFunction_t* mzGetVoxelTimeCourseOfVTC = nullptr;
mzUnusedHostFunction_t* mzGetVoxelTimeCourseOfVTCs = nullptr;
mzUnusedHostFunction_t* mzGetVoxelCoordsTimeCourseOfVTC = nullptr;
mzUnusedHostFunction_t* mzGetVoxelCoordsTimeCourseOfVTCs = nullptr;
mzUnusedHostFunction_t* mzGetGLMOfCurrentVMR = nullptr;
mzUnusedHostFunction_t* mzGetScene = nullptr;
mzUnusedHostFunction_t* mzGetCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzReleaseSRFAccess = nullptr;
mzUnusedHostFunction_t* mzSaveCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzSetCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzLinkMTCToCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzGetMTCOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzSetMTCParametersOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzCreateMTCForCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzSaveMTCOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzClearMultiMTCRefsOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzAddMultiMTCRefToCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzGetVertexTimeCourseOfMTC = nullptr;
mzUnusedHostFunction_t* mzGetVertexTimeCourseOfAllMTCs = nullptr;
mzUnusedHostFunction_t* mzGetSMPsOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzGetSMPOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzSetSMPParametersOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzLoadSMPsToCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzSaveSMPsOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzCreateSMPForCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzDeleteSMPsOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzOverlaySMPsOnSRF = nullptr;
mzUnusedHostFunction_t* mzGetSSMOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzLoadSSMToCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzSaveSSMOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzCreateSSMForCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzDeleteSSMOfCurrentSRF = nullptr;
mzUnusedHostFunction_t* mzClearProtocol = nullptr;
mzUnusedHostFunction_t* mzLoadProtocol = nullptr;
mzUnusedHostFunction_t* mzSaveProtocol = nullptr;
mzUnusedHostFunction_t* mzSetProtocol = nullptr;
mzUnusedHostFunction_t* mzAddProtocolCondition = nullptr;
mzUnusedHostFunction_t* mzAddProtocolConditionInterval = nullptr;
mzUnusedHostFunction_t* mzClearDesignMatrix = nullptr;
mzUnusedHostFunction_t* mzAddPredictor = nullptr;
mzUnusedHostFunction_t* mzSetPredictorValuesFromCondition = nullptr;
mzUnusedHostFunction_t* mzSetPredictorValuesFromConditionName = nullptr;
mzUnusedHostFunction_t* mzApplyTwoGammaHRFToPredictor = nullptr;
mzUnusedHostFunction_t* mzApplyTwoGammaHRFToPredictorWithName = nullptr;
mzUnusedHostFunction_t* mzApplyBoyntonHRFToPredictor = nullptr;
mzUnusedHostFunction_t* mzApplyBoyntonHRFToPredictorWithName = nullptr;
mzUnusedHostFunction_t* mzGetPredictor = nullptr;
mzUnusedHostFunction_t* mzGetPredictorByName = nullptr;
mzUnusedHostFunction_t* mzLoadSingleStudyGLMDesignMatrix = nullptr;
mzUnusedHostFunction_t* mzSaveSingleStudyGLMDesignMatrix = nullptr;
mzUnusedHostFunction_t* mzLoadVOIs = nullptr;
mzUnusedHostFunction_t* mzSaveVOIs = nullptr;
mzUnusedHostFunction_t* mzGetVOIs = nullptr;
mzUnusedHostFunction_t* mzGetVOI = nullptr;
mzUnusedHostFunction_t* mzLoadPOIs = nullptr;
mzUnusedHostFunction_t* mzSavePOIs = nullptr;
mzUnusedHostFunction_t* mzGetPOIs = nullptr;
mzUnusedHostFunction_t* mzGetPOI = nullptr;
mzUnusedHostFunction_t* mzGetStringParameter = nullptr;
mzUnusedHostFunction_t* mzGetIntParameter = nullptr;
mzUnusedHostFunction_t* mzGetFloatParameter = nullptr;
mzUnusedHostFunction_t* mzSetStringParameter = nullptr;
mzUnusedHostFunction_t* mzSetIntParameter = nullptr;
mzUnusedHostFunction_t* mzSetFloatParameter = nullptr;
mzUnusedHostFunction_t* mzGetDlgStringParameter = nullptr;
mzUnusedHostFunction_t* mzGetDlgIntegerParameter = nullptr;
mzUnusedHostFunction_t* mzGetDlgFloatParameter = nullptr;
mzUnusedHostFunction_t* mzSetDlgStringOutputParameter = nullptr;
mzUnusedHostFunction_t* mzSetDlgIntegerOutputParameter = nullptr;
mzUnusedHostFunction_t* mzSetDlgFloatOutputParameter = nullptr;
mzUnusedHostFunction_t* mzLaunchICADialog = nullptr;
}  // namespace
}  // namespace hostfn

// ---- Binding table ------------------------------------------------------------------------------

namespace {

// One entry per host function, in lookup order: its name, how to store a lookup result in its
// pointer, and how to read the pointer back.
struct Binding {
  const char* name;
  void (*store)(void* address);
  const void* (*value)();
};

// A function pointer travels through dlsym as a data pointer; the platform guarantees the
// round trip.
// clang-format off
#define MZ_BINDING(name, type)                                                             \
  Binding{#name, [](void* address) { hostfn::name = reinterpret_cast<type*>(address); }, \
          []() { return reinterpret_cast<const void*>(hostfn::name); }}
// clang-format on
#define MZ_TYPED(name) MZ_BINDING(name, name##_t)
#define MZ_UNTYPED(name) MZ_BINDING(name, mzUnusedHostFunction_t)

const Binding kBindings[] = {
    // Application, log and dialogs (from entry 1).
    MZ_TYPED(mzGetVersionOfHalcyraMZ),
    MZ_UNTYPED(mzGetHalcyraMZPath),
    MZ_UNTYPED(mzGetPluginsPath),
    MZ_UNTYPED(mzShowLogPane),
    MZ_TYPED(mzShowLogTab),
    MZ_TYPED(mzLogText),
    MZ_TYPED(mzMessageBox),
    MZ_TYPED(mzYesNoMessageBox),
    MZ_TYPED(mzGetIntegerInput),
    MZ_TYPED(mzGetFloatInput),
    MZ_UNTYPED(mzGetTextInput),
    MZ_TYPED(mzGetOpenFileName),
    MZ_TYPED(mzGetSaveFileName),
    MZ_TYPED(mzUpdateActiveWindow),
    MZ_TYPED(mzShowBusyCursor),
    MZ_TYPED(mzStopBusyCursor),
    // Workspace documents (from entry 17).
    MZ_UNTYPED(mzGetNumberOfDocsInWorkspace),
    MZ_UNTYPED(mzGetDocumentType),
    MZ_UNTYPED(mzGetDocumentTypeName),
    MZ_UNTYPED(mzGetIDOfCurrentDocument),
    MZ_UNTYPED(mzSetAsCurrentDocument),
    // Volume tools (from entry 22).
    MZ_UNTYPED(mzCalculateIAMatrix),
    MZ_UNTYPED(mzGetTRFParametersFromVolumeToolsDlg),
    // FMR documents (from entry 24).
    MZ_UNTYPED(mzGetHeaderOfCurrentFMR),
    MZ_UNTYPED(mzSetHeaderOfCurrentFMR),
    MZ_UNTYPED(mzGetSTCFloatDataOfCurrentFMR),
    MZ_UNTYPED(mzGetSTCIntDataOfCurrentFMR),
    MZ_UNTYPED(mzGetSTCDataOfCurrentFMR),
    MZ_UNTYPED(mzSaveFMR),
    MZ_UNTYPED(mzSaveFMRAndSTC),
    MZ_UNTYPED(mzGetScannerPositionHeaderOfCurrentFMR),
    MZ_UNTYPED(mzSetScannerPositionHeaderOfCurrentFMR),
    // DMR documents (from entry 33).
    MZ_UNTYPED(mzGetHeaderOfCurrentDMR),
    MZ_UNTYPED(mzSetHeaderOfCurrentDMR),
    MZ_UNTYPED(mzGetDWIFloatDataOfCurrentDMR),
    MZ_UNTYPED(mzGetDWIIntDataOfCurrentDMR),
    MZ_UNTYPED(mzGetDWIDataOfCurrentDMR),
    MZ_UNTYPED(mzConvertDWIFormatOfCurrentDMR),
    MZ_UNTYPED(mzSaveDMR),
    MZ_UNTYPED(mzSaveDMRAndDWI),
    // VMR documents (from entry 41).
    MZ_TYPED(mzGetCurrentVMR),
    MZ_UNTYPED(mzGetMainHeaderOfCurrentVMR),
    MZ_UNTYPED(mzSetMainHeaderOfCurrentVMR),
    MZ_UNTYPED(mzGetScannerPositionHeaderOfCurrentVMR),
    MZ_UNTYPED(mzSetScannerPositionHeaderOfCurrentVMR),
    MZ_UNTYPED(mzGetPastTransformationsHeaderOfCurrentVMR),
    MZ_UNTYPED(mzSetPastTransformationsHeaderOfCurrentVMR),
    MZ_UNTYPED(mzReframeCurrentVMR),
    MZ_UNTYPED(mzGetCrossPositionOfCurrentVMR),
    // NR-VMPs (from entry 50).
    MZ_TYPED(mzGetNRVMPsOfCurrentVMR),
    MZ_TYPED(mzGetNRVMPOfCurrentVMR),
    MZ_TYPED(mzSetNRVMPParametersOfCurrentVMR),
    MZ_UNTYPED(mzLoadNRVMPsToCurrentVMR),
    MZ_TYPED(mzSaveNRVMPsOfCurrentVMR),
    MZ_TYPED(mzCreateNRVMPsForCurrentVMR),
    MZ_TYPED(mzDeleteNRVMPsOfCurrentVMR),
    MZ_TYPED(mzSetNRVMPsParamsDisplayRange),
    // AR-VMPs (from entry 58).
    MZ_UNTYPED(mzGetARVMPsOfCurrentVMR),
    MZ_UNTYPED(mzGetARVMPOfCurrentVMR),
    MZ_UNTYPED(mzSetARVMPParametersOfCurrentVMR),
    MZ_UNTYPED(mzLoadARVMPsToCurrentVMR),
    MZ_UNTYPED(mzSaveARVMPsOfCurrentVMR),
    MZ_UNTYPED(mzCreateARVMPsForCurrentVMR),
    MZ_UNTYPED(mzDeleteARVMPsOfCurrentVMR),
    // VTCs (from entry 65).
    MZ_TYPED(mzLinkVTCToCurrentVMR),
    MZ_UNTYPED(mzCreateVTCForCurrentVMR),
    MZ_TYPED(mzGetHeaderOfVTCOfCurrentVMR),
    MZ_UNTYPED(mzSetHeaderOfVTCOfCurrentVMR),
    MZ_UNTYPED(mzGetVTCOfCurrentVMR),
    MZ_TYPED(mzGetVTCFloatDataOfCurrentVMR),
    MZ_TYPED(mzGetVTCIntDataOfCurrentVMR),
    MZ_TYPED(mzSetVTCParametersOfCurrentVMR),
    MZ_UNTYPED(mzSaveVTCOfCurrentVMR),
    MZ_UNTYPED(mzClearMultiVTCAnalysis),
    MZ_UNTYPED(mzAddVTCRefForMultiVTCAnalysis),
    MZ_UNTYPED(mzGetVoxelTimeCourseOfVTC),
    MZ_UNTYPED(mzGetVoxelTimeCourseOfVTCs),
    MZ_UNTYPED(mzGetVoxelCoordsTimeCourseOfVTC),
    MZ_UNTYPED(mzGetVoxelCoordsTimeCourseOfVTCs),
    // GLM and mask (from entry 80).
    MZ_UNTYPED(mzGetGLMOfCurrentVMR),
    MZ_TYPED(mzLoadMaskToCurrentVMR),
    MZ_TYPED(mzGetMaskOfCurrentVMR),
    // Scene and SRF (from entry 83).
    MZ_UNTYPED(mzGetScene),
    MZ_UNTYPED(mzGetCurrentSRF),
    MZ_UNTYPED(mzReleaseSRFAccess),
    MZ_UNTYPED(mzSaveCurrentSRF),
    MZ_UNTYPED(mzSetCurrentSRF),
    // MTCs (from entry 88).
    MZ_UNTYPED(mzLinkMTCToCurrentSRF),
    MZ_UNTYPED(mzGetMTCOfCurrentSRF),
    MZ_UNTYPED(mzSetMTCParametersOfCurrentSRF),
    MZ_UNTYPED(mzCreateMTCForCurrentSRF),
    MZ_UNTYPED(mzSaveMTCOfCurrentSRF),
    MZ_UNTYPED(mzClearMultiMTCRefsOfCurrentSRF),
    MZ_UNTYPED(mzAddMultiMTCRefToCurrentSRF),
    MZ_UNTYPED(mzGetVertexTimeCourseOfMTC),
    MZ_UNTYPED(mzGetVertexTimeCourseOfAllMTCs),
    // SMPs (from entry 97).
    MZ_UNTYPED(mzGetSMPsOfCurrentSRF),
    MZ_UNTYPED(mzGetSMPOfCurrentSRF),
    MZ_UNTYPED(mzSetSMPParametersOfCurrentSRF),
    MZ_UNTYPED(mzLoadSMPsToCurrentSRF),
    MZ_UNTYPED(mzSaveSMPsOfCurrentSRF),
    MZ_UNTYPED(mzCreateSMPForCurrentSRF),
    MZ_UNTYPED(mzDeleteSMPsOfCurrentSRF),
    MZ_UNTYPED(mzOverlaySMPsOnSRF),
    // SSMs (from entry 105).
    MZ_UNTYPED(mzGetSSMOfCurrentSRF),
    MZ_UNTYPED(mzLoadSSMToCurrentSRF),
    MZ_UNTYPED(mzSaveSSMOfCurrentSRF),
    MZ_UNTYPED(mzCreateSSMForCurrentSRF),
    MZ_UNTYPED(mzDeleteSSMOfCurrentSRF),
    // Protocol (from entry 110).
    MZ_UNTYPED(mzClearProtocol),
    MZ_UNTYPED(mzLoadProtocol),
    MZ_UNTYPED(mzSaveProtocol),
    MZ_TYPED(mzGetProtocol),
    MZ_UNTYPED(mzSetProtocol),
    MZ_TYPED(mzGetProtocolCondition),
    MZ_UNTYPED(mzAddProtocolCondition),
    MZ_UNTYPED(mzAddProtocolConditionInterval),
    // Design matrix (from entry 118).
    MZ_UNTYPED(mzClearDesignMatrix),
    MZ_UNTYPED(mzAddPredictor),
    MZ_UNTYPED(mzSetPredictorValuesFromCondition),
    MZ_UNTYPED(mzSetPredictorValuesFromConditionName),
    MZ_UNTYPED(mzApplyTwoGammaHRFToPredictor),
    MZ_UNTYPED(mzApplyTwoGammaHRFToPredictorWithName),
    MZ_UNTYPED(mzApplyBoyntonHRFToPredictor),
    MZ_UNTYPED(mzApplyBoyntonHRFToPredictorWithName),
    MZ_UNTYPED(mzGetPredictor),
    MZ_UNTYPED(mzGetPredictorByName),
    MZ_UNTYPED(mzLoadSingleStudyGLMDesignMatrix),
    MZ_UNTYPED(mzSaveSingleStudyGLMDesignMatrix),
    // VOIs and POIs (from entry 130).
    MZ_UNTYPED(mzLoadVOIs),
    MZ_UNTYPED(mzSaveVOIs),
    MZ_UNTYPED(mzGetVOIs),
    MZ_UNTYPED(mzGetVOI),
    MZ_UNTYPED(mzLoadPOIs),
    MZ_UNTYPED(mzSavePOIs),
    MZ_UNTYPED(mzGetPOIs),
    MZ_UNTYPED(mzGetPOI),
    // Parameters and dialogs (from entry 138).
    MZ_UNTYPED(mzGetStringParameter),
    MZ_UNTYPED(mzGetIntParameter),
    MZ_UNTYPED(mzGetFloatParameter),
    MZ_UNTYPED(mzSetStringParameter),
    MZ_UNTYPED(mzSetIntParameter),
    MZ_UNTYPED(mzSetFloatParameter),
    MZ_UNTYPED(mzGetDlgStringParameter),
    MZ_UNTYPED(mzGetDlgIntegerParameter),
    MZ_UNTYPED(mzGetDlgFloatParameter),
    MZ_UNTYPED(mzSetDlgStringOutputParameter),
    MZ_UNTYPED(mzSetDlgIntegerOutputParameter),
    MZ_UNTYPED(mzSetDlgFloatOutputParameter),
    MZ_UNTYPED(mzLaunchICADialog),
};

#undef MZ_TYPED
#undef MZ_UNTYPED
#undef MZ_BINDING

constexpr std::size_t kBindingCount = sizeof kBindings / sizeof kBindings[0];
static_assert(kBindingCount == 150, "the host offers 150 functions to bind");

// The host functions a clustering session calls, in the order a session first reaches them.
// The version query, the message box and the log tab belong to initPlugin alone.
struct SessionFunction {
  const char* name;
  bool (*bound)();
};
#define MZ_SESSION(name)                            \
  SessionFunction {                                 \
#name, []() { return hostfn::name != nullptr; } \
  }
const SessionFunction kSessionFunctions[] = {
    MZ_SESSION(mzGetCurrentVMR),
    MZ_SESSION(mzLogText),
    MZ_SESSION(mzGetOpenFileName),
    MZ_SESSION(mzLinkVTCToCurrentVMR),
    MZ_SESSION(mzGetHeaderOfVTCOfCurrentVMR),
    MZ_SESSION(mzGetVTCFloatDataOfCurrentVMR),
    MZ_SESSION(mzGetVTCIntDataOfCurrentVMR),
    MZ_SESSION(mzShowBusyCursor),
    MZ_SESSION(mzYesNoMessageBox),
    MZ_SESSION(mzLoadMaskToCurrentVMR),
    MZ_SESSION(mzGetMaskOfCurrentVMR),
    MZ_SESSION(mzStopBusyCursor),
    MZ_SESSION(mzGetIntegerInput),
    MZ_SESSION(mzSetVTCParametersOfCurrentVMR),
    MZ_SESSION(mzGetProtocol),
    MZ_SESSION(mzGetProtocolCondition),
    MZ_SESSION(mzGetFloatInput),
    MZ_SESSION(mzUpdateActiveWindow),
    MZ_SESSION(mzDeleteNRVMPsOfCurrentVMR),
    MZ_SESSION(mzCreateNRVMPsForCurrentVMR),
    MZ_SESSION(mzGetNRVMPsOfCurrentVMR),
    MZ_SESSION(mzSetNRVMPsParamsDisplayRange),
    MZ_SESSION(mzGetNRVMPOfCurrentVMR),
    MZ_SESSION(mzSetNRVMPParametersOfCurrentVMR),
    MZ_SESSION(mzGetSaveFileName),
    MZ_SESSION(mzSaveNRVMPsOfCurrentVMR),
};
#undef MZ_SESSION

}  // namespace

namespace hostfn {

const char* firstUnboundSessionFunction() {
  for (const SessionFunction& f : kSessionFunctions)
    if (!f.bound()) return f.name;
  return nullptr;
}

std::size_t bindingTableSize() { return kBindingCount; }

const char* bindingTableName(std::size_t index) {
  return index < kBindingCount ? kBindings[index].name : nullptr;
}

const void* bindingTableValue(std::size_t index) {
  return index < kBindingCount ? kBindings[index].value() : nullptr;
}

}  // namespace hostfn

// ---- Binding ------------------------------------------------------------------------------------

bool InitMZAccess() {
  // The handle on the running process is kept for the life of the process.
  void* process = dlopen(nullptr, RTLD_LAZY);
  if (process == nullptr) return false;
  void* versionQuery = dlsym(process, kBindings[0].name);
  kBindings[0].store(versionQuery);
  if (versionQuery == nullptr) return false;
  for (std::size_t i = 1; i < kBindingCount; i++)
    kBindings[i].store(dlsym(process, kBindings[i].name));
  return true;
}

// The pointers through which the plug-in calls the host, bound by name in InitMZAccess.
//
// Each pointer bears the name of the host function it receives. They live in a namespace and
// have hidden visibility, so the dynamic linker never confuses the pointer `mzLogText` with the
// host's function `mzLogText`. Null until bound, and null again for a function the host lacks.
#pragma once

#include <cstddef>

#include "host_api.h"

#define MZ_HIDDEN __attribute__((visibility("hidden")))

namespace hostfn {
extern MZ_HIDDEN mzGetVersionOfHalcyraMZ_t* mzGetVersionOfHalcyraMZ;
extern MZ_HIDDEN mzMessageBox_t* mzMessageBox;
extern MZ_HIDDEN mzShowLogTab_t* mzShowLogTab;
extern MZ_HIDDEN mzLogText_t* mzLogText;
extern MZ_HIDDEN mzYesNoMessageBox_t* mzYesNoMessageBox;
extern MZ_HIDDEN mzGetIntegerInput_t* mzGetIntegerInput;
extern MZ_HIDDEN mzGetFloatInput_t* mzGetFloatInput;
extern MZ_HIDDEN mzGetOpenFileName_t* mzGetOpenFileName;
extern MZ_HIDDEN mzGetSaveFileName_t* mzGetSaveFileName;
extern MZ_HIDDEN mzShowBusyCursor_t* mzShowBusyCursor;
extern MZ_HIDDEN mzStopBusyCursor_t* mzStopBusyCursor;
extern MZ_HIDDEN mzUpdateActiveWindow_t* mzUpdateActiveWindow;
extern MZ_HIDDEN mzGetCurrentVMR_t* mzGetCurrentVMR;
extern MZ_HIDDEN mzLinkVTCToCurrentVMR_t* mzLinkVTCToCurrentVMR;
extern MZ_HIDDEN mzGetHeaderOfVTCOfCurrentVMR_t* mzGetHeaderOfVTCOfCurrentVMR;
extern MZ_HIDDEN mzGetVTCFloatDataOfCurrentVMR_t* mzGetVTCFloatDataOfCurrentVMR;
extern MZ_HIDDEN mzGetVTCIntDataOfCurrentVMR_t* mzGetVTCIntDataOfCurrentVMR;
extern MZ_HIDDEN mzSetVTCParametersOfCurrentVMR_t* mzSetVTCParametersOfCurrentVMR;
extern MZ_HIDDEN mzLoadMaskToCurrentVMR_t* mzLoadMaskToCurrentVMR;
extern MZ_HIDDEN mzGetMaskOfCurrentVMR_t* mzGetMaskOfCurrentVMR;
extern MZ_HIDDEN mzGetProtocol_t* mzGetProtocol;
extern MZ_HIDDEN mzGetProtocolCondition_t* mzGetProtocolCondition;
extern MZ_HIDDEN mzDeleteNRVMPsOfCurrentVMR_t* mzDeleteNRVMPsOfCurrentVMR;
extern MZ_HIDDEN mzCreateNRVMPsForCurrentVMR_t* mzCreateNRVMPsForCurrentVMR;
extern MZ_HIDDEN mzGetNRVMPsOfCurrentVMR_t* mzGetNRVMPsOfCurrentVMR;
extern MZ_HIDDEN mzSetNRVMPsParamsDisplayRange_t* mzSetNRVMPsParamsDisplayRange;
extern MZ_HIDDEN mzGetNRVMPOfCurrentVMR_t* mzGetNRVMPOfCurrentVMR;
extern MZ_HIDDEN mzSetNRVMPParametersOfCurrentVMR_t* mzSetNRVMPParametersOfCurrentVMR;
extern MZ_HIDDEN mzSaveNRVMPsOfCurrentVMR_t* mzSaveNRVMPsOfCurrentVMR;

// The first host function a session calls that is not bound, or null when all are.
MZ_HIDDEN const char* firstUnboundSessionFunction();

// The binding table, in lookup order, for checks: its size (150), the host function name of
// entry `index` (from 0; null past the end) and the value its pointer holds now.
MZ_HIDDEN std::size_t bindingTableSize();
MZ_HIDDEN const char* bindingTableName(std::size_t index);
MZ_HIDDEN const void* bindingTableValue(std::size_t index);

}  // namespace hostfn

// Looks the 150 host functions up by name in the running process into the pointers above.
// False when the process cannot be opened or lacks mzGetVersionOfHalcyraMZ (nothing after it is
// looked up); otherwise every pointer holds its lookup, null or not.
bool InitMZAccess();

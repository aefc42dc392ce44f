// The host functions of the stand-in host, defined extern "C" over hostState() (host_state.h).
//
// The plug-in never includes this: it finds them by name with dlsym, which needs the program
// that plays host to export them (ENABLE_EXPORTS) and to link the host core whole. Tests may
// call them directly. Each call is recorded in hostState().trace when the trace is active.
// Every text argument may be null (read as ""); every out-parameter may be null (not written).
#pragma once

#include "host_api.h"

extern "C" {
extern mzGetVersionOfHalcyraMZ_t mzGetVersionOfHalcyraMZ;
extern mzMessageBox_t mzMessageBox;
extern mzShowLogTab_t mzShowLogTab;
extern mzLogText_t mzLogText;
extern mzYesNoMessageBox_t mzYesNoMessageBox;
extern mzGetIntegerInput_t mzGetIntegerInput;
extern mzGetFloatInput_t mzGetFloatInput;
extern mzGetOpenFileName_t mzGetOpenFileName;
extern mzGetSaveFileName_t mzGetSaveFileName;
extern mzShowBusyCursor_t mzShowBusyCursor;
extern mzStopBusyCursor_t mzStopBusyCursor;
extern mzUpdateActiveWindow_t mzUpdateActiveWindow;
extern mzGetCurrentVMR_t mzGetCurrentVMR;
extern mzLinkVTCToCurrentVMR_t mzLinkVTCToCurrentVMR;
extern mzGetHeaderOfVTCOfCurrentVMR_t mzGetHeaderOfVTCOfCurrentVMR;
extern mzSetVTCParametersOfCurrentVMR_t mzSetVTCParametersOfCurrentVMR;
extern mzGetVTCFloatDataOfCurrentVMR_t mzGetVTCFloatDataOfCurrentVMR;
extern mzGetVTCIntDataOfCurrentVMR_t mzGetVTCIntDataOfCurrentVMR;
extern mzLoadMaskToCurrentVMR_t mzLoadMaskToCurrentVMR;
extern mzGetMaskOfCurrentVMR_t mzGetMaskOfCurrentVMR;
extern mzGetProtocol_t mzGetProtocol;
extern mzGetProtocolCondition_t mzGetProtocolCondition;
extern mzDeleteNRVMPsOfCurrentVMR_t mzDeleteNRVMPsOfCurrentVMR;
extern mzCreateNRVMPsForCurrentVMR_t mzCreateNRVMPsForCurrentVMR;
extern mzGetNRVMPsOfCurrentVMR_t mzGetNRVMPsOfCurrentVMR;
extern mzSetNRVMPsParamsDisplayRange_t mzSetNRVMPsParamsDisplayRange;
extern mzGetNRVMPOfCurrentVMR_t mzGetNRVMPOfCurrentVMR;
extern mzSetNRVMPParametersOfCurrentVMR_t mzSetNRVMPParametersOfCurrentVMR;
extern mzSaveNRVMPsOfCurrentVMR_t mzSaveNRVMPsOfCurrentVMR;
}

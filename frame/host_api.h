// The host functions the plug-in calls, as C function types.
//
// The host defines each of them `extern "C"` under the name in the comment (the host side
// declares them with `extern "C" mzLogText_t mzLogText;` so the compiler checks the
// definition against this header). The plug-in receives them by name at initialisation into
// pointers of type `NAME_t*` (frame/host_bindings.h). Texts are NUL-terminated; a file dialog
// writes the chosen path into a caller buffer of at least kHostPathBufferSize bytes. Records
// are byte buffers whose layouts are in host_records.h. An int result is non-zero for success
// or yes.
#pragma once

#include <cstddef>

// Smallest path buffer a caller hands to a file dialog; the host never writes more.
constexpr std::size_t kHostPathBufferSize = 256;

extern "C" {

// Application, log and dialogs.
typedef void mzGetVersionOfHalcyraMZ_t(int* major, int* minor, int* patch);
typedef void mzMessageBox_t(const char* text);
typedef void mzShowLogTab_t();
typedef void mzLogText_t(const char* text);
typedef int mzYesNoMessageBox_t(const char* question);
typedef int mzGetIntegerInput_t(const char* prompt, int defaultValue, int minimum, int maximum);
typedef float mzGetFloatInput_t(const char* prompt, float defaultValue, float minimum,
                                float maximum);
// Returns non-zero when a file was chosen; then `path` holds it (at most 255 characters).
typedef int mzGetOpenFileName_t(const char* title, const char* defaultName, const char* filter,
                                char* path);
typedef int mzGetSaveFileName_t(const char* title, const char* defaultName, const char* filter,
                                char* path);
typedef void mzShowBusyCursor_t();
typedef void mzStopBusyCursor_t();
typedef void mzUpdateActiveWindow_t();

// VMR and VTC. The three int out-parameters of mzGetCurrentVMR are filled but not used.
typedef void* mzGetCurrentVMR_t(int* dimX, int* dimY, int* dimZ);
typedef int mzLinkVTCToCurrentVMR_t(const char* vtcPath, int flag);
// Fills a VTC header record (vtc_header::kSize bytes); Status -1 when no VTC is linked.
typedef int mzGetHeaderOfVTCOfCurrentVMR_t(unsigned char* header);
typedef int mzSetVTCParametersOfCurrentVMR_t(unsigned char* header);
// Samples voxel-major: sample t of grid voxel g at g * NrOfVolumes + t. Owned by the host.
typedef float* mzGetVTCFloatDataOfCurrentVMR_t();
typedef short* mzGetVTCIntDataOfCurrentVMR_t();

// Mask: one byte per grid voxel, non-zero inside; writable, owned by the host.
typedef int mzLoadMaskToCurrentVMR_t(const char* maskPath);
typedef unsigned char* mzGetMaskOfCurrentVMR_t();

// Protocol of the linked VTC.
typedef int mzGetProtocol_t(unsigned char* protocolRecord);
typedef int mzGetProtocolCondition_t(int conditionIndex, unsigned char* conditionRecord);

// NR-VMPs of the current VMR.
typedef int mzDeleteNRVMPsOfCurrentVMR_t();
typedef int mzCreateNRVMPsForCurrentVMR_t(int nrOfMaps, int timePointsPerMap, int flag,
                                          unsigned char* mapsRecord);
typedef int mzGetNRVMPsOfCurrentVMR_t(unsigned char* mapsRecord);
typedef int mzSetNRVMPsParamsDisplayRange_t(unsigned char* mapsRecord);
// Returns the map's voxel array (one float per grid voxel), or null when there is no such map.
typedef float* mzGetNRVMPOfCurrentVMR_t(int mapIndex, unsigned char* mapRecord);
typedef int mzSetNRVMPParametersOfCurrentVMR_t(int mapIndex, unsigned char* mapRecord);
typedef int mzSaveNRVMPsOfCurrentVMR_t(const char* path);

// Every other host function is bound and never called; any function type serves for them.
typedef void mzUnusedHostFunction_t();

}  // extern "C"

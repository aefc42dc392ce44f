// The host functions, once: all 150 in the order the plug-in looks them up, each marked TYPED
// (the session calls it, through a pointer of its own type, NAME_t in host_api.h) or UNTYPED
// (bound like the others and never called). Every list of host functions is made from this one:
// the pointers, their declarations and the binding table (host_bindings.*).
//
//   #define MZ_HOST_FUNCTIONS(TYPED, UNTYPED) ...: TYPED(name, 0) and UNTYPED(name) are macros the
//   user supplies; pass MZ_HOST_FUNCTION_IGNORE for the kind a list leaves out.
#pragma once

#define MZ_HOST_FUNCTION_IGNORE(name)
#define MZ_HOST_FUNCTION_IGNORE_TYPED(name, session)

// clang-format off
#define MZ_HOST_FUNCTIONS(TYPED, UNTYPED) \
  /* Application, log and dialogs (from entry 1). */     \
  TYPED(mzGetVersionOfHalcyraMZ, 0)                         \
  UNTYPED(mzGetHalcyraMZPath)                            \
  UNTYPED(mzGetPluginsPath)                              \
  UNTYPED(mzShowLogPane)                                 \
  TYPED(mzShowLogTab, 0)                                    \
  TYPED(mzLogText, 2)                                       \
  TYPED(mzMessageBox, 0)                                    \
  TYPED(mzYesNoMessageBox, 9)                               \
  TYPED(mzGetIntegerInput, 13)                               \
  TYPED(mzGetFloatInput, 17)                                 \
  UNTYPED(mzGetTextInput)                                \
  TYPED(mzGetOpenFileName, 3)                               \
  TYPED(mzGetSaveFileName, 25)                               \
  TYPED(mzUpdateActiveWindow, 18)                            \
  TYPED(mzShowBusyCursor, 8)                                \
  TYPED(mzStopBusyCursor, 12)                                \
  /* Workspace documents (from entry 17). */             \
  UNTYPED(mzGetNumberOfDocsInWorkspace)                  \
  UNTYPED(mzGetDocumentType)                             \
  UNTYPED(mzGetDocumentTypeName)                         \
  UNTYPED(mzGetIDOfCurrentDocument)                      \
  UNTYPED(mzSetAsCurrentDocument)                        \
  /* Volume tools (from entry 22). */                    \
  UNTYPED(mzCalculateIAMatrix)                           \
  UNTYPED(mzGetTRFParametersFromVolumeToolsDlg)          \
  /* FMR documents (from entry 24). */                   \
  UNTYPED(mzGetHeaderOfCurrentFMR)                       \
  UNTYPED(mzSetHeaderOfCurrentFMR)                       \
  UNTYPED(mzGetSTCFloatDataOfCurrentFMR)                 \
  UNTYPED(mzGetSTCIntDataOfCurrentFMR)                   \
  UNTYPED(mzGetSTCDataOfCurrentFMR)                      \
  UNTYPED(mzSaveFMR)                                     \
  UNTYPED(mzSaveFMRAndSTC)                               \
  UNTYPED(mzGetScannerPositionHeaderOfCurrentFMR)        \
  UNTYPED(mzSetScannerPositionHeaderOfCurrentFMR)        \
  /* DMR documents (from entry 33). */                   \
  UNTYPED(mzGetHeaderOfCurrentDMR)                       \
  UNTYPED(mzSetHeaderOfCurrentDMR)                       \
  UNTYPED(mzGetDWIFloatDataOfCurrentDMR)                 \
  UNTYPED(mzGetDWIIntDataOfCurrentDMR)                   \
  UNTYPED(mzGetDWIDataOfCurrentDMR)                      \
  UNTYPED(mzConvertDWIFormatOfCurrentDMR)                \
  UNTYPED(mzSaveDMR)                                     \
  UNTYPED(mzSaveDMRAndDWI)                               \
  /* VMR documents (from entry 41). */                   \
  TYPED(mzGetCurrentVMR, 1)                                 \
  UNTYPED(mzGetMainHeaderOfCurrentVMR)                   \
  UNTYPED(mzSetMainHeaderOfCurrentVMR)                   \
  UNTYPED(mzGetScannerPositionHeaderOfCurrentVMR)        \
  UNTYPED(mzSetScannerPositionHeaderOfCurrentVMR)        \
  UNTYPED(mzGetPastTransformationsHeaderOfCurrentVMR)    \
  UNTYPED(mzSetPastTransformationsHeaderOfCurrentVMR)    \
  UNTYPED(mzReframeCurrentVMR)                           \
  UNTYPED(mzGetCrossPositionOfCurrentVMR)                \
  /* NR-VMPs (from entry 50). */                         \
  TYPED(mzGetNRVMPsOfCurrentVMR, 21)                         \
  TYPED(mzGetNRVMPOfCurrentVMR, 23)                          \
  TYPED(mzSetNRVMPParametersOfCurrentVMR, 24)                \
  UNTYPED(mzLoadNRVMPsToCurrentVMR)                      \
  TYPED(mzSaveNRVMPsOfCurrentVMR, 26)                        \
  TYPED(mzCreateNRVMPsForCurrentVMR, 20)                     \
  TYPED(mzDeleteNRVMPsOfCurrentVMR, 19)                      \
  TYPED(mzSetNRVMPsParamsDisplayRange, 22)                   \
  /* AR-VMPs (from entry 58). */                         \
  UNTYPED(mzGetARVMPsOfCurrentVMR)                       \
  UNTYPED(mzGetARVMPOfCurrentVMR)                        \
  UNTYPED(mzSetARVMPParametersOfCurrentVMR)              \
  UNTYPED(mzLoadARVMPsToCurrentVMR)                      \
  UNTYPED(mzSaveARVMPsOfCurrentVMR)                      \
  UNTYPED(mzCreateARVMPsForCurrentVMR)                   \
  UNTYPED(mzDeleteARVMPsOfCurrentVMR)                    \
  /* VTCs (from entry 65). */                            \
  TYPED(mzLinkVTCToCurrentVMR, 4)                           \
  UNTYPED(mzCreateVTCForCurrentVMR)                      \
  TYPED(mzGetHeaderOfVTCOfCurrentVMR, 5)                    \
  UNTYPED(mzSetHeaderOfVTCOfCurrentVMR)                  \
  UNTYPED(mzGetVTCOfCurrentVMR)                          \
  TYPED(mzGetVTCFloatDataOfCurrentVMR, 6)                   \
  TYPED(mzGetVTCIntDataOfCurrentVMR, 7)                     \
  TYPED(mzSetVTCParametersOfCurrentVMR, 14)                  \
  UNTYPED(mzSaveVTCOfCurrentVMR)                         \
  UNTYPED(mzClearMultiVTCAnalysis)                       \
  UNTYPED(mzAddVTCRefForMultiVTCAnalysis)                \
  UNTYPED(mzGetVoxelTimeCourseOfVTC)                     \
  UNTYPED(mzGetVoxelTimeCourseOfVTCs)                    \
  UNTYPED(mzGetVoxelCoordsTimeCourseOfVTC)               \
  UNTYPED(mzGetVoxelCoordsTimeCourseOfVTCs)              \
  /* GLM and mask (from entry 80). */                    \
  UNTYPED(mzGetGLMOfCurrentVMR)                          \
  TYPED(mzLoadMaskToCurrentVMR, 10)                          \
  TYPED(mzGetMaskOfCurrentVMR, 11)                           \
  /* Scene and SRF (from entry 83). */                   \
  UNTYPED(mzGetScene)                                    \
  UNTYPED(mzGetCurrentSRF)                               \
  UNTYPED(mzReleaseSRFAccess)                            \
  UNTYPED(mzSaveCurrentSRF)                              \
  UNTYPED(mzSetCurrentSRF)                               \
  /* MTCs (from entry 88). */                            \
  UNTYPED(mzLinkMTCToCurrentSRF)                         \
  UNTYPED(mzGetMTCOfCurrentSRF)                          \
  UNTYPED(mzSetMTCParametersOfCurrentSRF)                \
  UNTYPED(mzCreateMTCForCurrentSRF)                      \
  UNTYPED(mzSaveMTCOfCurrentSRF)                         \
  UNTYPED(mzClearMultiMTCRefsOfCurrentSRF)               \
  UNTYPED(mzAddMultiMTCRefToCurrentSRF)                  \
  UNTYPED(mzGetVertexTimeCourseOfMTC)                    \
  UNTYPED(mzGetVertexTimeCourseOfAllMTCs)                \
  /* SMPs (from entry 97). */                            \
  UNTYPED(mzGetSMPsOfCurrentSRF)                         \
  UNTYPED(mzGetSMPOfCurrentSRF)                          \
  UNTYPED(mzSetSMPParametersOfCurrentSRF)                \
  UNTYPED(mzLoadSMPsToCurrentSRF)                        \
  UNTYPED(mzSaveSMPsOfCurrentSRF)                        \
  UNTYPED(mzCreateSMPForCurrentSRF)                      \
  UNTYPED(mzDeleteSMPsOfCurrentSRF)                      \
  UNTYPED(mzOverlaySMPsOnSRF)                            \
  /* SSMs (from entry 105). */                           \
  UNTYPED(mzGetSSMOfCurrentSRF)                          \
  UNTYPED(mzLoadSSMToCurrentSRF)                         \
  UNTYPED(mzSaveSSMOfCurrentSRF)                         \
  UNTYPED(mzCreateSSMForCurrentSRF)                      \
  UNTYPED(mzDeleteSSMOfCurrentSRF)                       \
  /* Protocol (from entry 110). */                       \
  UNTYPED(mzClearProtocol)                               \
  UNTYPED(mzLoadProtocol)                                \
  UNTYPED(mzSaveProtocol)                                \
  TYPED(mzGetProtocol, 15)                                   \
  UNTYPED(mzSetProtocol)                                 \
  TYPED(mzGetProtocolCondition, 16)                          \
  UNTYPED(mzAddProtocolCondition)                        \
  UNTYPED(mzAddProtocolConditionInterval)                \
  /* Design matrix (from entry 118). */                  \
  UNTYPED(mzClearDesignMatrix)                           \
  UNTYPED(mzAddPredictor)                                \
  UNTYPED(mzSetPredictorValuesFromCondition)             \
  UNTYPED(mzSetPredictorValuesFromConditionName)         \
  UNTYPED(mzApplyTwoGammaHRFToPredictor)                 \
  UNTYPED(mzApplyTwoGammaHRFToPredictorWithName)         \
  UNTYPED(mzApplyBoyntonHRFToPredictor)                  \
  UNTYPED(mzApplyBoyntonHRFToPredictorWithName)          \
  UNTYPED(mzGetPredictor)                                \
  UNTYPED(mzGetPredictorByName)                          \
  UNTYPED(mzLoadSingleStudyGLMDesignMatrix)              \
  UNTYPED(mzSaveSingleStudyGLMDesignMatrix)              \
  /* VOIs and POIs (from entry 130). */                  \
  UNTYPED(mzLoadVOIs)                                    \
  UNTYPED(mzSaveVOIs)                                    \
  UNTYPED(mzGetVOIs)                                     \
  UNTYPED(mzGetVOI)                                      \
  UNTYPED(mzLoadPOIs)                                    \
  UNTYPED(mzSavePOIs)                                    \
  UNTYPED(mzGetPOIs)                                     \
  UNTYPED(mzGetPOI)                                      \
  /* Parameters and dialogs (from entry 138). */         \
  UNTYPED(mzGetStringParameter)                          \
  UNTYPED(mzGetIntParameter)                             \
  UNTYPED(mzGetFloatParameter)                           \
  UNTYPED(mzSetStringParameter)                          \
  UNTYPED(mzSetIntParameter)                             \
  UNTYPED(mzSetFloatParameter)                           \
  UNTYPED(mzGetDlgStringParameter)                       \
  UNTYPED(mzGetDlgIntegerParameter)                      \
  UNTYPED(mzGetDlgFloatParameter)                        \
  UNTYPED(mzSetDlgStringOutputParameter)                 \
  UNTYPED(mzSetDlgIntegerOutputParameter)                \
  UNTYPED(mzSetDlgFloatOutputParameter)                  \
  UNTYPED(mzLaunchICADialog)
// clang-format on

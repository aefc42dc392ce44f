// The TR of a run, for onsets in seconds: the first of these that gives one.
//   1. `given`, the TR the user gave (--tr).
//   2. The run's BIDS sidecar (`sidecarPath`: the one a BIDS look-up found, by default the run's
//      name with .json in place of .nii or .nii.gz, bold.json beside bold.nii.gz), its top-level
//      "RepetitionTime" in seconds. A sidecar without that key is passed over with a warning. One
//      that cannot give a TR (not JSON, a value that is not a number, or outside 0 to 100 s)
//      gives none: the run has a sidecar that says something else than the header, and neither
//      is guessed between; `problem` names the sidecar. One that disagrees with the header is
//      used, with a warning.
//   3. The header's TR (nifti_io.h: its time unit applied, seconds assumed when it has none,
//      with a warning). A TR above 100 s with the unit "s" is a TR in milliseconds that says it
//      is in seconds: it is refused rather than guessed.
// Returns the TR in seconds, or 0 with `problem` set to what is missing, phrased to follow
// "its onsets are in seconds and ": "'bold.nii' gives no TR; give --tr SECONDS". Warnings are
// whole lines for the host to show.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nifti_io.h"

namespace mzhost {

// `source`, when given, is told where the TR came from ("--tr", "the sidecar 'bold.json'", "the
// header of 'bold.nii'"), for the run's record.
double runRepetitionTime(const std::string& runPath, const ImageSpace& run,
                         std::optional<double> given, std::vector<std::string>& warnings,
                         std::string& problem, const std::string& sidecarPath = "",
                         std::string* source = nullptr);

// The sidecar's name for a run's: "" when the run's name ends in none of .nii, .nii.gz,
// .dtseries.nii and .func.gii.
std::string sidecarPathOf(const std::string& runPath);

}  // namespace mzhost

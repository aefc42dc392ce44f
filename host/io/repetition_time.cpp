#include "repetition_time.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "input_file.h"
#include "json_read.h"

namespace mzhost {

namespace {

// The header stores its TR as a float: a sidecar's value agrees with it when they differ by no
// more than that rounding and the rounding of the unit's conversion.
constexpr double kAgreement = 1e-5;

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", value);
  return text;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// RepetitionTime of the sidecar `path`: the TR in seconds, 0 when the sidecar does not exist,
// -1 with `warning` when it has no RepetitionTime, or -2 with `problem` (phrased to follow "its
// onsets are in seconds and ") when it cannot give a TR.
double sidecarTr(const std::string& path, std::string& warning, std::string& problem) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return 0;
  std::optional<double> tr;
  std::string why;
  if (!sidecarRepetitionTime(path, tr, why)) {
    const std::string prefix = cannotRead(path, "");
    if (why.compare(0, prefix.size(), prefix) == 0) why = why.substr(prefix.size());
    problem = "'" + path + "' cannot be read (" + why + "); give --tr SECONDS";
    return -2;
  }
  if (!tr) {
    warning = cannotRead(path, "no \"RepetitionTime\"; its TR is passed over");
    return -1;
  }
  if (!(*tr > 0) || *tr > kLongestTrSeconds) {
    problem = "'" + path + "' gives a RepetitionTime of " + seconds(*tr) + ", outside 0 to " +
              seconds(kLongestTrSeconds) + "; give --tr SECONDS";
    return -2;
  }
  return *tr;
}

}  // namespace

std::string sidecarPathOf(const std::string& runPath) {
  // A surface run's sidecar drops its whole ending too: sub-01_bold.json for
  // sub-01_bold.dtseries.nii and sub-01_hemi-L_bold.func.gii alike.
  for (const char* ending : {".dtseries.nii", ".func.gii", ".nii.gz", ".nii"})
    if (endsWith(runPath, ending))
      return runPath.substr(0, runPath.size() - std::char_traits<char>::length(ending)) + ".json";
  return "";
}

double runRepetitionTime(const std::string& runPath, const ImageSpace& run,
                         std::optional<double> given, std::vector<std::string>& warnings,
                         std::string& problem, const std::string& sidecarPath,
                         std::string* source) {
  std::string ignored;
  std::string& from = source != nullptr ? *source : ignored;
  from = "--tr";
  if (given) return *given;
  const std::string sidecar = sidecarPath.empty() ? sidecarPathOf(runPath) : sidecarPath;
  if (!sidecar.empty()) {
    std::string warning;
    const double tr = sidecarTr(sidecar, warning, problem);
    if (tr > 0) {
      if (run.trSeconds > 0 && std::fabs(tr - run.trSeconds) > kAgreement * tr)
        warnings.push_back("'" + sidecar + "' gives a TR of " + seconds(tr) + ", the header of '" +
                           runPath + "' " + seconds(run.trSeconds) + "; the sidecar's is used");
      from = "the sidecar '" + sidecar + "'";
      return tr;
    }
    if (tr == -2) return 0;
    if (tr == -1) warnings.push_back(warning);
  }
  if (run.trTooLong) {
    problem = "'" + runPath + "' gives a TR of " + seconds(run.trSeconds) + ", more than " +
              seconds(kLongestTrSeconds) + " (milliseconds stored as seconds?); give --tr SECONDS";
    return 0;
  }
  if (run.trSeconds <= 0) {
    problem = "'" + runPath + "' gives no TR; give --tr SECONDS";
    return 0;
  }
  from = "the header of '" + runPath + "'" +
         (run.trUnitAssumed ? " (no time unit: seconds assumed)" : "");
  if (run.trUnitAssumed)
    warnings.push_back("'" + runPath + "' gives no time unit; its TR is taken as " +
                       std::to_string(run.trSeconds) + " s (give --tr to change it)");
  return run.trSeconds;
}

}  // namespace mzhost

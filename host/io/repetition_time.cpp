#include "repetition_time.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "input_file.h"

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
// or -1 with `problem` when it exists and cannot give one.
double sidecarRepetitionTime(const std::string& path, std::string& problem) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return 0;
  std::string text;
  if (!readTextFile(path, text, problem)) return -1;
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    problem = cannotRead(path, "not a JSON object");
    return -1;
  }
  const auto found = document.find("RepetitionTime");
  if (found == document.end()) {
    problem = cannotRead(path, "no RepetitionTime");
    return -1;
  }
  if (!found->is_number()) {
    problem = cannotRead(path, "its RepetitionTime is not a number");
    return -1;
  }
  const double tr = found->get<double>();
  if (!std::isfinite(tr) || tr <= 0 || tr > kLongestTrSeconds) {
    problem = cannotRead(path, "its RepetitionTime " + seconds(tr) + " is not a TR in seconds");
    return -1;
  }
  return tr;
}

}  // namespace

std::string sidecarPathOf(const std::string& runPath) {
  for (const char* ending : {".nii.gz", ".nii"})
    if (endsWith(runPath, ending))
      return runPath.substr(0, runPath.size() - std::char_traits<char>::length(ending)) + ".json";
  return "";
}

double runRepetitionTime(const std::string& runPath, const ImageSpace& run,
                         std::optional<double> given, std::vector<std::string>& warnings,
                         std::string& problem) {
  if (given) return *given;
  const std::string sidecar = sidecarPathOf(runPath);
  if (!sidecar.empty()) {
    std::string why;
    const double tr = sidecarRepetitionTime(sidecar, why);
    if (tr > 0) {
      if (run.trSeconds > 0 && std::fabs(tr - run.trSeconds) > kAgreement * tr)
        warnings.push_back("'" + sidecar + "' gives a TR of " + seconds(tr) + ", the header of '" +
                           runPath + "' " + seconds(run.trSeconds) + "; the sidecar's is used");
      return tr;
    }
    if (tr < 0) warnings.push_back(why + "; its TR is passed over");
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
  if (run.trUnitAssumed)
    warnings.push_back("'" + runPath + "' gives no time unit; its TR is taken as " +
                       std::to_string(run.trSeconds) + " s (give --tr to change it)");
  return run.trSeconds;
}

}  // namespace mzhost

#include "json_read.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "input_file.h"

namespace mzhost {

namespace {

constexpr std::size_t kLargestJson = std::size_t{16} << 20;

}  // namespace

// Read as every text input is (input_file.h): a regular file only, so that a pipe cannot block.
bool readJsonFile(const std::string& path, nlohmann::json& value, std::string& reason) {
  std::string text;
  if (!readTextFile(path, text, reason)) return false;
  if (text.size() > kLargestJson) {
    reason = cannotRead(path, "larger than 16 MiB, too large for a sidecar");
    return false;
  }
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw, which
  // the next test turns into a reason.
  value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    reason = cannotRead(path, "not valid JSON");
    return false;
  }
  if (!value.is_object()) {
    reason = cannotRead(path, "its top level is not a JSON object");
    return false;
  }
  return true;
}

bool sidecarRepetitionTime(const std::string& path, std::optional<double>& seconds,
                           std::string& reason) {
  seconds.reset();
  nlohmann::json sidecar;
  if (!readJsonFile(path, sidecar, reason)) return false;
  const auto found = sidecar.find("RepetitionTime");
  if (found == sidecar.end()) return true;
  // The type is tested first because get<double>() throws on a string or an array. An integer such
  // as 2 passes and is read as 2.0.
  if (!found->is_number() || !std::isfinite(found->get<double>()) || found->get<double>() <= 0) {
    reason = cannotRead(path, "\"RepetitionTime\" is not a positive number of seconds");
    return false;
  }
  seconds = found->get<double>();
  return true;
}

}  // namespace mzhost

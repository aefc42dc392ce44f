#include "json_read.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace mzhost {

namespace {

constexpr long kLargestJson = 16L << 20;

std::string cannotRead(const std::string& path, const std::string& problem) {
  return "cannot read '" + path + "': " + problem;
}

}  // namespace

bool readJsonFile(const std::string& path, nlohmann::json& value, std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    reason = cannotRead(path, std::strerror(errno));
    return false;
  }
  std::string text;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
    if (static_cast<long>(text.size()) > kLargestJson) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    reason = cannotRead(path, "reading failed");
    return false;
  }
  if (static_cast<long>(text.size()) > kLargestJson) {
    reason = cannotRead(path, "larger than 16 MiB, too large for a sidecar");
    return false;
  }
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
  if (!found->is_number() || !std::isfinite(found->get<double>()) || found->get<double>() <= 0) {
    reason = cannotRead(path, "\"RepetitionTime\" is not a positive number of seconds");
    return false;
  }
  seconds = found->get<double>();
  return true;
}

}  // namespace mzhost

// Reading small JSON files: BIDS sidecars beside a run and the sidecars mzhost writes itself.
//
// readJsonFile parses the whole file (at most 16 MiB) with nlohmann's JSON library; it returns
// false with `reason` one line naming the file and the problem (unreadable, too large, not
// JSON, or not an object at the top). sidecarRepetitionTime reads "RepetitionTime" from a
// BIDS sidecar: nothing when the key is absent; false when it is there but not a positive
// finite number of seconds.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace mzhost {

bool readJsonFile(const std::string& path, nlohmann::json& value, std::string& reason);

bool sidecarRepetitionTime(const std::string& path, std::optional<double>& seconds,
                           std::string& reason);

}  // namespace mzhost

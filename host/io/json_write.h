// Writing JSON: every JSON file and member of mzhost is an nlohmann::ordered_json (members in the
// order they were set) turned into text here, so that no JSON is built by hand.
//
// jsonFileText gives the text of a file: two-space indentation, a final newline, and a string
// that is not UTF-8 written with the replacement character (the exact bytes of such a path are
// kept by the sidecar in hexadecimal). jsonNumber is a number, or null when it is not finite;
// jsonRounded the same to `digits` significant digits (for figures a reader compares by eye);
// jsonPathOrNull a path, or null when it is empty.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace mzhost {

std::string jsonFileText(const nlohmann::ordered_json& value);
nlohmann::ordered_json jsonNumber(double value);
nlohmann::ordered_json jsonRounded(double value, int digits);
nlohmann::ordered_json jsonPathOrNull(const std::string& path);

}  // namespace mzhost

// Small text helpers shared by the host's readers of typed and scripted answers: trimmed drops
// spaces, tabs and line ends at both ends; lowered maps ASCII capitals to small letters (other
// bytes, UTF-8 included, stay as they are).
#pragma once

#include <string>

namespace mzhost {

inline std::string trimmed(const std::string& s) {
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const std::size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

inline std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace mzhost

// Small text helpers shared by the host's readers of typed and scripted answers: trimmed drops
// spaces, tabs and line ends at both ends; lowered maps ASCII capitals to small letters (other
// bytes, UTF-8 included, stay as they are); plainTextOfHtml turns a short HTML text (the
// plug-in's description) into plain text: <br> and </p> become line ends, a link becomes
// its address, other tags go, the
// five named entities and &nbsp; become their characters, runs of blanks become one.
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

inline std::string plainTextOfHtml(const std::string& html) {
  std::string out;
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '<') {
      const std::size_t end = html.find('>', i);
      if (end == std::string::npos) break;
      const std::string tag = lowered(html.substr(i + 1, end - i - 1));
      if (tag.rfind("br", 0) == 0 || tag == "/p" || tag == "p" || tag == "/li") out += '\n';
      if (tag == "li") out += "- ";
      // A link shows where it leads (its text may be empty).
      const std::size_t href = tag.rfind("a ", 0) == 0 ? tag.find("href=\"") : std::string::npos;
      if (href != std::string::npos) {
        const std::size_t from = i + 1 + href + 6;
        out += html.substr(from, html.find('"', from) - from);
      }
      i = end;
    } else if (c == '&') {
      static const char* const names[][2] = {{"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
                                             {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
      bool named = false;
      for (const auto& n : names) {
        const std::string entity = n[0];
        if (html.compare(i, entity.size(), entity) == 0) {
          if (n[1][0] != ' ' || (!out.empty() && out.back() != ' ' && out.back() != '\n'))
            out += n[1];
          i += entity.size() - 1;
          named = true;
          break;
        }
      }
      if (!named) out += c;
    } else if ((c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
    } else {
      out += c;
    }
  }
  // No blank before a line end, and none at either end.
  std::string tidy;
  for (char c : out) {
    if (c == '\n')
      while (!tidy.empty() && tidy.back() == ' ') tidy.pop_back();
    if (c == ' ' && !tidy.empty() && tidy.back() == '\n') continue;
    tidy += c;
  }
  return trimmed(tidy);
}

}  // namespace mzhost

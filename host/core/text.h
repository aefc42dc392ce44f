// Small text helpers shared by the host's readers of typed and scripted answers: trimmed drops
// spaces, tabs and line ends at both ends; lowered maps ASCII capitals to small letters (other
// bytes, UTF-8 included, stay as they are); plainTextOfHtml turns a short HTML text (the
// plug-in's description) into plain text: <br> and </p> become line ends, a link becomes
// its address, other tags go, the
// five named entities and &nbsp; become their characters, runs of blanks become one;
// appendEscapedByte writes one byte as it stands inside a double-quoted string (the trace's
// and the JSON sidecar's quoting differ only in how a control byte is spelled); significant
// writes a number with a given count of significant digits, as the host's messages show it.
#pragma once

#include <cstdio>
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

// `value` with `digits` significant digits (1 to 17), as printf's %.*g writes it: "2",
// "0.0125", "1e+06".
inline std::string significant(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// Appends byte c as it stands inside a double-quoted string: backslash, quote, line end and
// tab as \\ \" \n \t, a carriage return as \r where `namedReturn`, any other control byte
// (below 0x20, or 0x7f) through the printf format `controlFormat` (such as "\\x%02x"), and
// every other byte as itself.
inline void appendEscapedByte(std::string& out, unsigned char c, bool namedReturn,
                              const char* controlFormat) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c == '\r' && namedReturn) {
    out += "\\r";
  } else if (c < 0x20 || c == 0x7f) {
    char code[8];
    std::snprintf(code, sizeof code, controlFormat, c);
    out += code;
  } else {
    out += static_cast<char>(c);
  }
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

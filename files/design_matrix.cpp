// Writer and reader of design matrix files. The writer prints in the general notation, the
// reader takes fixed fields of one digit and six decimals, so only values that print that way
// survive a round trip; the format is kept because other programs read and write it.
#include "fuzzy_clustering/design_matrix.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <locale>
#include <string>

namespace {

// Position of the predictor count on the third line, right after "NrOfPredictors:  ".
const std::size_t kCountColumn = 17;
// Width of one positive field: a digit, the point, six decimals and the separator.
const std::size_t kFieldWidth = 9;

// Character p of the line; positions past its end read as '0', so that a short line never
// shows what an earlier, longer line left behind.
char characterAt(const std::string& line, std::size_t p) { return p < line.size() ? line[p] : '0'; }

int digitAt(const std::string& line, std::size_t p) { return characterAt(line, p) - '0'; }

// The next line without its line feed, and without a carriage return before it so that files
// written with CR LF line ends read alike.
bool readLine(std::ifstream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The fixed field that starts at `pos`; moves pos to the start of the next field.
float readField(const std::string& line, std::size_t& pos) {
  float sign = 1.0f;
  if (characterAt(line, pos) < '0') {
    sign = -1.0f;
    pos++;
  }
  float value = 0.0f + static_cast<float>(digitAt(line, pos));
  float power = 1.0f;
  for (int k = 1; k <= 6; k++) {
    power *= 10.0f;
    value += static_cast<float>(digitAt(line, pos + 1 + k)) * (1.0f / power);
  }
  pos += kFieldWidth;
  return sign * value;
}

}  // namespace

void WriteFloatMatrix2Rtc(char* fileName, float** m, int N, int P) {
  std::ofstream out(fileName, std::ios::out | std::ios::trunc);
  if (!out) return;
  // The notation must not follow a locale the host may have set (decimal commas, grouping).
  out.imbue(std::locale::classic());
  out << "FileVersion:     2" << std::endl;
  out << "Type:            DesignMatrix" << std::endl;
  out << "NrOfPredictors:  " << P << std::endl;
  out << "NrOfDataPoints:  " << N << std::endl;
  out << '\n';
  for (int k = 1; k <= P; k++) out << "\"TC" << k << "\" ";
  out << std::endl;
  for (int r = 0; r < N; r++) {
    for (int j = 0; j < P; j++) out << std::setw(5) << static_cast<double>(m[r][j]) << ' ';
    out << std::endl;
  }
}

bool ReadFloatMatrixFromRtc(char* fileName, float** m, int R, int C) {
  std::ifstream in(fileName);
  if (!in) return false;

  std::string line;
  readLine(in, line);  // file version
  readLine(in, line);  // type
  if (!readLine(in, line) || line.size() <= kCountColumn) return false;
  const char count = line[kCountColumn];
  if (count < '0' || count > '9') return false;
  const int predictors = count - '0';
  for (int k = 0; k < 3; k++) readLine(in, line);  // data point count, empty line, names

  const int taken = std::max(0, std::min(predictors, C));
  bool complete = true;
  for (int r = 0; r < R; r++) {
    if (complete && !readLine(in, line)) complete = false;
    int j = 0;
    if (complete) {
      std::size_t pos = 0;
      for (; j < taken; j++) m[r][j] = readField(line, pos);
    }
    for (; j < C; j++) m[r][j] = 0.0f;
  }
  return complete;
}

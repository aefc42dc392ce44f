// Writers of plain matrix and vector text files; they differ only in shape and index base.
#include "fuzzy_clustering/matrix_files.h"

#include <fstream>
#include <iomanip>
#include <locale>

namespace {

// A new file for text output in the classic locale, so that a locale the host may have set
// (decimal commas, digit grouping) never changes the notation.
std::ofstream openForWriting(char* fileName) {
  std::ofstream out(fileName, std::ios::out | std::ios::trunc);
  out.imbue(std::locale::classic());
  return out;
}

// One value in the common notation; the width applies to one insertion only, so it is set
// before every value.
void writeValue(std::ofstream& out, float value) {
  out << std::setw(5) << static_cast<double>(value);
}

void writeMatrix(char* fileName, float** m, int first, int rows, int columns) {
  std::ofstream out = openForWriting(fileName);
  if (!out) return;
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < columns; c++) {
      writeValue(out, m[first + r][first + c]);
      out << ' ';
    }
    out << std::endl;
  }
}

void writeVector(char* fileName, float* v, int first, int n) {
  std::ofstream out = openForWriting(fileName);
  if (!out) return;
  for (int i = 0; i < n; i++) {
    writeValue(out, v[first + i]);
    out << std::endl;
  }
}

}  // namespace

void WriteFloatMatrix2Txt(char* fileName, float** m, int R, int C) {
  writeMatrix(fileName, m, 1, R, C);
}

void WriteFloatMatrix2File(char* fileName, float** m, int R, int C) {
  writeMatrix(fileName, m, 0, R, C);
}

void WriteFloatVector2FileOneBased(char* fileName, float* v, int n) {
  writeVector(fileName, v, 1, n);
}

void WriteFloatVector2File(char* fileName, float* v, int n) { writeVector(fileName, v, 0, n); }

void WriteFloatVector2Txt(char* fileName, float* v, int n) { writeVector(fileName, v, 1, n); }

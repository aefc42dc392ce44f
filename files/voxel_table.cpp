// The voxel table file, written line by line with a flush at each line end so that a reader
// sees whole lines while the session goes on.
#include "fuzzy_clustering/voxel_table.h"

#include <cstdio>

void WriteVoxMatrix2File(char* fileName, int** m, int nRows, int nCols) {
  std::FILE* file = std::fopen(fileName, "w");
  if (!file) return;
  for (int i = 1; i <= nRows; i++) {
    if (i == 1) {
      std::fprintf(file, "%6d ", m[1][1]);
    } else {
      for (int j = 1; j <= nCols; j++) std::fprintf(file, "%5d ", m[i][j]);
    }
    std::fputc('\n', file);
    std::fflush(file);
  }
  std::fclose(file);
}

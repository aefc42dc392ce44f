// The voxel table file: a count line and the 1-based grid coordinates of each used voxel.
#pragma once

// Writes m[1][1] in a field of 6 and a blank on the first line, then each row i = 2..nRows as
// its nCols elements in fields of 5, each followed by a blank. Every line is flushed as it
// ends. A file that cannot be opened is silently not written.
void WriteVoxMatrix2File(char* fileName, int** m, int nRows, int nCols);

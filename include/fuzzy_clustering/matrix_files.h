// Plain matrix and vector text files, without a header. Every value is the float widened to
// double in the general notation with a minimum width of 5 and six significant digits (1 as
// "    1", 1234567 as "1.23457e+06"). A matrix file has one line per row, each value followed
// by one blank; a vector file one value per line. Each writer creates or replaces its file,
// flushes every line as it ends, and silently writes nothing when the file cannot be opened.
// A count of zero or below writes an empty file (a matrix with rows but no columns writes
// empty lines). The caller owns the arrays.
#pragma once

// Rows 1..R and columns 1..C of a 1-based matrix.
void WriteFloatMatrix2Txt(char* fileName, float** m, int R, int C);
// Rows 0..R-1 and columns 0..C-1 of a 0-based matrix.
void WriteFloatMatrix2File(char* fileName, float** m, int R, int C);
// Elements 1..n of a 1-based vector.
void WriteFloatVector2FileOneBased(char* fileName, float* v, int n);
// Elements 0..n-1 of a 0-based vector.
void WriteFloatVector2File(char* fileName, float* v, int n);
// Elements 1..n of a 1-based vector; the same file as WriteFloatVector2FileOneBased.
void WriteFloatVector2Txt(char* fileName, float* v, int n);

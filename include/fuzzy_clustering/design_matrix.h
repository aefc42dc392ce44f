// Design matrix files: a short header naming the type "DesignMatrix", the predictor count and
// the data point count, a line of predictor names "TC1" .. "TCP", then one line per data point.
// The matrix on both sides is a row-pointer float matrix addressed from row 0 and column 0,
// owned by the caller.
#pragma once

// Writes rows 0..N-1 and columns 0..P-1 of m, each value widened to double in the general
// notation with a minimum width of 5 and six significant digits, followed by one blank. Creates
// or replaces the file; every line but the empty fifth is flushed as it ends. A file that
// cannot be opened is silently not written.
void WriteFloatMatrix2Rtc(char* fileName, float** m, int N, int P);

// Reads R data lines into rows 0..R-1 and columns 0..C-1 of m. The predictor count is the one
// digit at position 17 of the third line; each value is a fixed field: a sign character only
// when negative (any character below '0'), one integer digit, one place for the point, six
// decimals and a separator, so -1.250000 and 0.500000 followed by a blank are read, to single
// precision. Of each line, min(count, C) values are taken and the rest of columns 0..C-1 is
// set to zero; nothing beyond column C-1 is written. A field cut off by the line's end reads
// the missing characters as the digit 0, so a missing field is 0.
//
// Returns true when all R data lines were there. Returns false, with m untouched, when the file
// cannot be opened or the count character is missing or not a digit; returns false, with the
// rows read filled and every later row zero in columns 0..C-1, when the file ends before R data
// lines.
bool ReadFloatMatrixFromRtc(char* fileName, float** m, int R, int C);

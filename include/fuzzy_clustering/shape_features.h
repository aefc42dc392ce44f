// Rescalings and shape descriptors of time courses.
//
// Two layouts of a set of series are used, both row-pointer float matrices addressed from 0:
// row-wise (X[i][t] is value t of series i: skew, kurt, entropy) and column-wise (X[t][i]:
// ICA_tscale, ICA_rank_tc, IC_autocorr). Per-series results go to caller-owned float vectors
// from index 0, one element per series. Mean and standard deviation are those of avevar
// (variance divisor length - 1, single-precision square root). The caller owns every array;
// scratch storage comes from the offset-indexed allocators (an exhausted heap ends the process)
// and is released before return. Nothing is validated: degenerate input (a constant series, a
// maximum of 0, a single value) yields the infinities and NaNs that float arithmetic gives.
// Running extremes start at element 0 and move only on a strictly smaller (larger) element.
#pragma once

// y[t] = |ln x[t]|, then shifted so that its minimum is 0 and scaled so that its maximum is 1.
// x and y from 0, n values; n <= 0 does nothing.
void norm_log1(float* x, int n, float* y);
// As norm_log1 with y[t] = |e^x[t]|.
void norm_exp(float* x, int n, float* y);
// y[t] = ln|x[t]| - ln(min |x|) in double precision, then scaled so that its maximum is 1.
void norm_log2(float* x, int n, float* y);

// Band matrix b of n rows by 5 columns: each row of b is divided in place by its largest band,
// then out[i][k] = b[i][k] / (largest b[.][k] over the rows). n <= 0 writes nothing.
void norm_bands(float** b, int n, float** out);

// a[0..n-1] into ascending order by exchanges of neighbours; p[t] receives the position before
// the sort of the value now at t. Equal values keep their order of entry.
void bubbleSortInd(float* a, int* p, int n);

// Pearson correlation of x[1..n] and y[1..n] into *r; 0 when either series is constant or
// n = 0.
void pearsn2(float* x, float* y, unsigned long n, float* r);

// Each column i of X (L values) rescaled in place to 0..1: minus its minimum, over its maximum.
void ICA_tscale(float** X, int L, int N);

// For each of the NB columns of B (L values): the largest |correlation| with one of the NA
// columns of A into best[i], that reference's number counted from 1 into number[i] (the lowest
// number on a tie; 1 when none exceeds 0), and the column's standard deviation into sd[i].
void ICA_rank_tc(float** A, float** B, int NA, int L, int NB, float* best, float* number,
                 float* sd);

// Skewness of each of the N rows of X (L values): mean of the cubed deviations over sigma^3.
void skew(float** X, int N, int L, float* out);
// Excess kurtosis of each row: the mean of the fourth powers of the z-values, minus 3.
void kurt(float** X, int N, int L, float* out);
// -sum of v * log2 v over the positive values v of each row, taken as they are (not rescaled
// to sum to 1); a row without positive values gives -0.
void entropy(float** X, int N, int L, float* out);

// Lag-one autocorrelation of each column of X (L values) from its z-values: the sum of
// z[t] * z[t + 1] over the sum of z[t]^2, both over t = 0..L-2; absAc[i] = |ac[i]|.
void IC_autocorr(float** X, int L, int N, float* ac, float* absAc);

// Double-precision building blocks of a PCA through the cross-product matrix: the cross product
// of a float matrix with itself, and the eigen-decomposition of a symmetric matrix.
//
// Both split their work across the worker team (thread_pool.h) so that every element sees the
// same operations in the same order at any thread count: the results are the same bits on one
// thread and on many, and on the portable and the wide build alike.
#pragma once

// c[i][j] = sum over rows r = 1..m of (double) x[r][i] * (double) x[r][j], for i, j = 1..n.
// The rows are taken in fixed chunks of kCrossProductChunk from row 1: each element adds the
// products of one chunk from 0 in row order, then that chunk's sum to its running total, chunk
// after chunk. The chunks depend on nothing but m. x is 1..m x 1..n, c 1..n x 1..n (filled
// whole; it is symmetric bit for bit).
constexpr int kCrossProductChunk = 256;
void crossProduct(float** x, int m, int n, double** c);

// Eigen-decomposition of the symmetric n x n matrix a[1..n][1..n] (both triangles given): on
// return d[1..n] holds the eigenvalues, unsorted, and column j of a the unit eigenvector of
// d[j]. Householder reduction to tridiagonal form, then implicitly shifted QL iterations, each
// at most 60 times per eigenvalue. Returns false when an eigenvalue needed more; the others are
// still found and the result is carried on.
bool symmetricEigen(double** a, int n, double* d);

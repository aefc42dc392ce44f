// Singular value decomposition by Householder bidiagonalisation and implicitly shifted QR.
#pragma once

// Raised by svdcmp when a singular value needed its 100th QR iteration; cleared by every call.
extern bool NoConvergenceInSVD;

// Decomposes a[1..m][1..n] = U * diag(w) * V^T in single precision. On return `a` holds U
// (m x n), w[1..n] the singular values (unsorted, non-negative after convergence) and
// v[1..n][1..n] V itself (not its transpose). A magnitude below 1e-6 counts as negligible.
// Never ends the process; non-convergence is told only by NoConvergenceInSVD.
void svdcmp(float** a, int m, int n, float* w, float** v);

// sqrt(a^2 + b^2) without destructive overflow or underflow.
float pythag(float a, float b);

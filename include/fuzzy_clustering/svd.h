// Singular value decomposition by Householder bidiagonalisation and implicitly shifted QR.
#pragma once

// Raised by svdcmp when a singular value needed its 100th QR iteration; cleared on entry to
// every call and left as it is until the next. Process-wide: one decomposition at a time.
extern bool NoConvergenceInSVD;

// Decomposes a[1..m][1..n] = U * diag(w) * V^T in single precision, for any m and n. On return
// `a` holds U (m x n), w[1..n] the singular values (unsorted, non-negative after convergence)
// and v[1..n][1..n] V itself (not its transpose); column j of U and of v belongs to w[j]. The
// caller owns all three; the routine allocates only its own work vector. A magnitude below 1e-6
// counts as negligible (an absolute threshold, not relative to the matrix). Never ends the
// process: after a failed decomposition the flag is set and a value may be negative.
void svdcmp(float** a, int m, int n, float* w, float** v);

// sqrt(a^2 + b^2) without destructive overflow or underflow; always non-negative.
float pythag(float a, float b);

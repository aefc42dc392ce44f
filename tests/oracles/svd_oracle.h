// The plain, step-by-step reading of the singular value decomposition, kept apart from the
// library's svdcmp so that any faster form of svdcmp can be held to it bit for bit.
//
// Same contract as svdcmp: a[1..m][1..n] becomes U, w[1..n] the singular values, v[1..n][1..n]
// V itself. Like svdcmp it clears NoConvergenceInSVD on entry and raises it when a singular
// value needs its 100th QR iteration, so the flags of the two can be compared too. It uses its
// own copy of the hypotenuse, never the library's pythag.
#pragma once

void svdcmpOracle(float** a, int m, int n, float* w, float** v);

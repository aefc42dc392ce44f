// In-place radix-2 fast Fourier transforms over 1-based float arrays. Complex values are
// interleaved (real, imaginary) pairs. The forward direction has the positive exponent; no
// transform normalises.
#pragma once

// N complex values in data[1..2N]; s = +1 forward, -1 inverse (times N after forward).
void four1(float* data, unsigned long N, int s);
// n real values in data[1..n]; s = 1 forward, any other value inverse.
void realft(float* data, unsigned long n, int s);
// An ndim-dimensional complex array of dims[1] x ... x dims[ndim] values in data[1..].
void fourn(float* data, unsigned long* dims, int ndim, int s);
// Real data[1..N1][1..N2][1..N3], Nyquist plane in nyquist[1..N1][1..2*N2]; s = 1 forward,
// s = -1 inverse.
void rlft3(float*** data, float** nyquist, unsigned long N1, unsigned long N2, unsigned long N3,
           int s);

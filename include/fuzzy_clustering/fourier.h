// In-place radix-2 fast Fourier transforms over 1-based float arrays. Complex values are
// interleaved (real, imaginary) pairs: value j sits in data[2j + 1], data[2j + 2]. The forward
// direction has the positive exponent, X[k] = sum_j x[j] exp(+2 pi i j k / N); no transform
// normalises, so inverse after forward gives the data times the factor stated per routine.
// The caller owns every array. four1 (and so realft) works from a table of its twiddle factors,
// 16 N bytes: for s = +1 or -1 and N up to 2^16 one table per sign and thread, kept for later
// calls until the thread ends (1 MiB each at most); otherwise one for the call (on the stack up
// to N = 1024). Where none can be had it works without, with the same result. Nothing else is
// allocated, and calls on different threads share nothing.
//
// Lengths must be powers of two (1, 2, 4, ...; realft and the last length of rlft3 at least 2).
// Any other length, zero included, ends the process through nrerror before the data are
// touched, the same fatal report as an exhausted heap: the index arithmetic would otherwise
// address memory outside the array.
#pragma once

// N complex values in data[1..2N]; s = +1 forward, -1 inverse (times N after forward).
void four1(float* data, unsigned long N, int s);
// n real values in data[1..n]; s = 1 forward, any other value inverse (times n / 2 after
// forward). Forward output: data[1] = X[0], data[2] = X[n/2] (both real), then the real and
// imaginary parts of X[1..n/2 - 1] in data[3..n].
void realft(float* data, unsigned long n, int s);
// An ndim-dimensional complex array of dims[1] x ... x dims[ndim] values in data[1..], row-major
// (last index fastest); times dims[1] * ... * dims[ndim] after forward. The butterfly products
// are formed in float, so ndim = 1 matches four1 only to rounding.
void fourn(float* data, unsigned long* dims, int ndim, int s);
// Real data[1..N1][1..N2][1..N3], Nyquist plane in nyquist[1..N1][1..2*N2]; s = 1 forward,
// s = -1 inverse (times N1 * N2 * N3 / 2 after forward); any other s only recombines. Forward
// output: data[i1][i2][2k - 1], data[i1][i2][2k] hold frequency (i1 - 1, i2 - 1, k - 1) for
// k = 1..N3/2, nyquist[i1][2 i2 - 1], nyquist[i1][2 i2] frequency (i1 - 1, i2 - 1, N3/2).
// The data must be one contiguous block of N1 * N2 * N3 floats (as an f3tensor is); otherwise
// the process exits with status 1 at once, without a message.
void rlft3(float*** data, float** nyquist, unsigned long N1, unsigned long N2, unsigned long N3,
           int s);

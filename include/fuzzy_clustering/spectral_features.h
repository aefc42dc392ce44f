// Frequency content and value distribution of time courses: a symmetric Hamming window, the
// modified periodogram of one segment, Welch's averaged one-sided power spectrum, the share of
// each spectrum's power in up to five low-frequency bands, the nearest-frequency search that
// places the band edges, and per-series histograms as relative frequencies.
//
// Series sets are row-wise float matrices from 0 (X[i][t]); windows, segments and periodograms
// are 1-based float vectors; a frequency axis is a float vector from 0 of nf ascending values,
// f[m] = m * fs / nfft, with nf = nfft / 2 + 1 (even nfft) or (nfft + 1) / 2 (odd nfft).
// Transform lengths must be powers of two (the transform refuses others through nrerror). The
// caller owns every array; scratch storage is released before return, and an exhausted heap
// ends the process. Not checked: a segment fits in nfft and the K segments fit in the series;
// spectra rows hold nf values and band rows 5. Degenerate input (a constant series, a window or
// spectrum of zero energy) yields the infinities and NaNs that float arithmetic gives.
#pragma once

// w[1..N] = 0.54 - 0.46 cos(2 pi (n - 1) / (N - 1)); the first half is computed and mirrored,
// so the window is exactly symmetric. N = 1 gives NaN (0 / 0 in the phase).
void hamming(int N, float* w);

// Modified periodogram of x[1..L] under the window w[1..L], zero-padded to nfft points:
// P[k] = |DFT of x * w at frequency k - 1|^2 / sum(w^2), for all k = 1..nfft (the mirrored upper
// half included).
void period(float* x, float* w, int L, int nfft, float* P);

// Welch spectrum of each row of X (L values, z-normalised first): K Hamming-windowed segments of
// M values starting M - D apart, their periodograms averaged and made one-sided, scaled by 1/fs
// (S[i][0..nf-1], the values between the first and the last doubled). Also fills the frequency
// axis f[0..nf-1], even when N <= 0.
void power(float** X, int N, int L, int M, int D, int K, int nfft, float* f, float fs, float** S);

// Share of each spectrum's power (S, N rows of nf values over the axis f) in the bands split at
// 0.008, 0.02, 0.05 and 0.1, into out[i][0..4]. An axis ending above 0.1 uses five bands, one
// ending at 0.05 or above four, any other three; the last band used reaches to the end of the
// axis, and unused bands get 0. An edge splits the axis at the frequency nearest to it (see
// search_val), which opens the band above; an edge that no frequency exceeds leaves every
// remaining frequency in the band below it.
void pow_contrib(float** S, int N, int nf, float* f, float** out);

// Index of the value of the ascending f[0..n-1] nearest to v, into r[s]: with j the first index
// from 1 on where f[j] > v, r[s] is j when f[j] is strictly nearer than f[j - 1], else j - 1
// (a tie goes to the lower index). When f[0] already exceeds v, f[0] is the nearest and r[s] is 0.
// When no value exceeds v (or n <= 0), r[s] is not written.
void search_val(float* f, float v, int n, int s, int* r);

// Histogram of each row of X (L values) over B equal bins from its minimum to its maximum, as
// relative frequencies out[i][0..B-1]. A value on an inner edge falls in the lower bin; the last
// bin takes every value above the last inner edge, so each row sums to 1 up to rounding. The
// input is not modified. B <= 0 writes nothing; L <= 0 (no values) gives NaN in every bin.
void histogram(float** X, int N, int L, int B, float** out);

// Special functions and conversions between test statistics and p-values, in single precision
// with chosen steps in double. Pure functions: no state, nothing allocated that outlives a
// call, safe on any thread. Arguments are not validated except where a routine says so; the
// incomplete gamma functions end the process through nrerror on bad arguments or when their
// iteration does not converge, every other routine returns a value, possibly inf or NaN.
#pragma once

// ln Gamma(x) for x > 0 by a six-term Lanczos series, in double precision (error near 2e-10).
double gammln(double x);

// Regularised lower incomplete gamma P(a, x) by its power series, into *gamser; *gln receives
// ln Gamma(a). x = 0 gives 0. Ends the process on x < 0 ("x less than 0 in routine gser") and
// after 100 terms without convergence ("a too large, ITMAX too small in routine gser").
void gser(float* gamser, float a, float x, float* gln);
// Regularised upper incomplete gamma Q(a, x) by its continued fraction, into *gammcf; *gln
// receives ln Gamma(a). Meant for x >= a + 1. Ends the process after 100 rounds without
// convergence ("a too large, ITMAX too small in gcf").
void gcf(float* gammcf, float a, float x, float* gln);
// Q(a, x) = 1 - P(a, x): the series below x = a + 1, the continued fraction above. Ends the
// process on x < 0 or a <= 0 ("Invalid arguments in routine gammq").
float gammq(float a, float x);

// Continued fraction of the incomplete beta function; the value reached after 100 rounds is
// returned without complaint.
float betacf(double a, double b, double x);
// Regularised incomplete beta function I_x(a, b); 0 for x outside [0, 1].
float betai(float a, float b, float x);

// erfc(x) by a Chebyshev fit with a fractional error below 1.2e-7 everywhere.
float erfcc(float x);
// Kolmogorov-Smirnov tail probability Q_KS(alam); 1.0 when the series has not settled after
// 100 terms (which is what alam = 0 gives).
float probks(float alam);

// Upper-tail probability of F with df1 (numerator) and df2 (denominator) degrees of freedom;
// 0 for F < 0.
float F_to_p(float F, unsigned long df1, unsigned long df2);
// Two-sided probability of |T| >= |t| with df degrees of freedom.
float t_to_p(float t, unsigned long df);
// Two-sided probability of a Pearson correlation r over n pairs (n - 2 degrees of freedom,
// formed in unsigned arithmetic). r = 0 gives 1 and r = 1 gives 0.
float r_to_p(float r, unsigned long n);

// Inverses of the three conversions above by a fixed 25-step search that halves its step at
// each reversal: no tolerance, no early exit. p_to_F starts at 10 with step 2 and never
// exceeds 60; p_to_t starts at 4 with step 2 and never exceeds 54; p_to_r starts at 0.4 with
// step 0.2 and never leaves [-1, 1].
float p_to_F(float p, unsigned long df1, unsigned long df2);
float p_to_t(float p, unsigned long df);
float p_to_r(float p, unsigned long n);

// sign(1 - p) * 2 * sqrt(-ln|1 - p|): 0 at p = 0, 1.6651093 at p = 0.5; p = 1 is evaluated with
// 1 - p replaced by the float epsilon, giving 7.9855833.
float p_to_z(float p);

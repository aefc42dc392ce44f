// Two-sample tests, rank and linear correlation, and straight-line fits over 1-based float
// arrays (x[1..n]) that the caller owns. Most routines compute the statistic only and leave
// their probability argument unwritten; the conversions of special_functions.h turn the
// statistic into a probability (t_to_p, r_to_p, probks). Arguments are not validated: empty or
// one-element samples give infinities or NaNs unless a routine names a guard. Nothing keeps
// state between calls; the incremental routines keep theirs in the caller's accumulators.
#pragma once

// Student's t of two samples with pooled variance into *t; 0 when the pooled variance is 0.
// *prob is never written; the two-sided probability is t_to_p(*t, n1 + n2 - 2).
void ttest(float* data1, unsigned long n1, float* data2, unsigned long n2, float* t, float* prob);
// t with separate variances into *t; 0 when both variances are 0. *prob is never written.
void tutest(float* data1, unsigned long n1, float* data2, unsigned long n2, float* t, float* prob);
// Two-sample Kolmogorov-Smirnov statistic into *d (0 for an empty sample). Sorts both arrays
// in place and leaves them sorted; *prob is never written.
void kstwo(float* data1, unsigned long n1, float* data2, unsigned long n2, float* d, float* prob);

// Spearman rank correlation of the pairs (data1[j], data2[j]); the arrays are not changed.
// *d is the sum of squared rank differences (ties given their mean rank). When either series
// is one tie group, *rs = *probrs = 0 and *zd, *probd are left alone; otherwise *zd is d's
// deviation from its expectation in standard deviations, *probd its two-sided normal
// probability, *rs the tie-corrected coefficient, and *probrs is left alone. Ends the process
// through nrerror only if its two work vectors cannot be allocated.
void spear(float* data1, float* data2, unsigned long n, float* d, float* zd, float* probd,
           float* rs, float* probrs);

// Pearson's r of x[1..n] and y[1..n] into *r; 0 when either series is constant or n = 0. The
// last two arguments are never written.
void pearsn(float* x, float* y, unsigned long n, float* r, float* prob, float* z);
// As pearsn, and the two-sided probability of r over n - 2 degrees of freedom into *prob (1 for
// r = 0). The last argument is never written.
void pearsn_prob(float* x, float* y, unsigned long n, float* r, float* prob, float* z);

// One pair more into running sums that the caller sets to 0 before the first pair: the count,
// the sums of x and y, and sums of squares and products of the deviations from the running
// means, which include the new pair. These are not the exact centred sums once the means move.
// pearsn_inc writes r from them (0 while either sum of squares is 0); regr_inc writes the
// intercept *a, the slope *b (0 while sxx is 0) and the mean *ybar of y.
void pearsn_inc(float x, float y, float& n, float& sx, float& sy, float& sxx, float& syy,
                float& sxy, float* r);
void regr_inc(float x, float y, float& n, float& sx, float& sy, float& sxx, float& syy, float& sxy,
              float* a, float* b, float* ybar);

// Least-squares line y = a + b x through x[1..ndata], y[1..ndata]. mwt = 0 ignores sig; any
// other value weights each point by sig[i]^-2. Writes a, b, their standard errors siga and
// sigb, chi2 and the goodness of fit q: unweighted q = 1 and the errors are scaled by the
// scatter of the residuals; weighted q = gammq((ndata - 2) / 2, chi2 / 2), which ends the process
// for ndata <= 2.
void fit(float* x, float* y, int ndata, float* sig, int mwt, float* a, float* b, float* siga,
         float* sigb, float* chi2, float* q);

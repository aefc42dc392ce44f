// Statistical tests and correlation. Sums and moments are single precision; the roots and the
// quotients that follow them are taken in double where marked by a cast.
#include "fuzzy_clustering/statistical_tests.h"

#include <cmath>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/sorting.h"
#include "fuzzy_clustering/special_functions.h"

namespace {

// Means and the sums of squares and products of the deviations from them, all in float.
struct CentredSums {
  // centredSums only adds to these members, so the zero initialisers are what make each call start
  // afresh.
  float sxx = 0.0f, syy = 0.0f, sxy = 0.0f;
};

// Works in two passes over elements 1..n, means first and deviations second. For x = 1, 2, 3 and y
// = 2, 4, 6 the means are 2 and 4, giving sxx = 2, syy = 8 and sxy = 4. With n = 0 the means are
// NaN, but the second loop does not run and the sums stay 0.
CentredSums centredSums(const float* x, const float* y, unsigned long n) {
  float ax = 0.0f, ay = 0.0f;
  for (unsigned long j = 1; j <= n; j++) {
    ax += x[j];
    ay += y[j];
  }
  ax /= static_cast<float>(n);
  ay /= static_cast<float>(n);
  CentredSums s;
  for (unsigned long j = 1; j <= n; j++) {
    const float xt = x[j] - ax, yt = y[j] - ay;
    s.sxx += xt * xt;
    s.syy += yt * yt;
    s.sxy += xt * yt;
  }
  return s;
}

// The update shared by the incremental routines: deviations from the means that already hold
// the new pair.
void addPair(float x, float y, float& n, float& sx, float& sy, float& sxx, float& syy, float& sxy) {
  // The count and totals must be updated before the means are formed from them. Starting from all
  // zeros, this also keeps n off 0 in the divisions, and the first pair is its own mean, so it
  // adds nothing to the three sums.
  n = n + 1.0f;
  sx = sx + x;
  sy = sy + y;
  const float dx = x - sx / n, dy = y - sy / n;
  sxx = sxx + dx * dx;
  syy = syy + dy * dy;
  sxy = sxy + dx * dy;
}

}  // namespace

// Pools the two avevar variances, each weighted by its n - 1, so each series needs at least two
// values. Variances 2 over 3 values and 4 over 5 values pool to (2 * 2 + 4 * 4) / 6 = 3.33.
void ttest(float* data1, unsigned long n1, float* data2, unsigned long n2, float* t,
           float* /*prob*/) {
  float ave1, var1, ave2, var2;
  avevar(data1, n1, &ave1, &var1);
  avevar(data2, n2, &ave2, &var2);
  const float pooled = (static_cast<float>(n1 - 1) * var1 + static_cast<float>(n2 - 1) * var2) /
                       static_cast<float>(n1 + n2 - 2);
  // Without any spread the quotient would divide by zero; t is set to 0 here whatever the two
  // means are.
  if (pooled == 0.0f) {
    *t = 0.0f;
    return;
  }
  const double scale = 1.0 / static_cast<double>(n1) + 1.0 / static_cast<double>(n2);
  *t = static_cast<float>((ave1 - ave2) / std::sqrt(pooled * scale));
}

// Keeps the variances separate instead of pooling them as ttest does: each is divided by its own
// count.
void tutest(float* data1, unsigned long n1, float* data2, unsigned long n2, float* t,
            float* /*prob*/) {
  float ave1, var1, ave2, var2;
  avevar(data1, n1, &ave1, &var1);
  avevar(data2, n2, &ave2, &var2);
  // Both must be 0 to leave early, since a single positive variance already keeps the divisor
  // above zero.
  if (var1 == 0.0f && var2 == 0.0f) {
    *t = 0.0f;
    return;
  }
  const float spread = var1 / static_cast<float>(n1) + var2 / static_cast<float>(n2);
  *t = static_cast<float>((ave1 - ave2) / std::sqrt(static_cast<double>(spread)));
}

// Sorts both of the caller's arrays in place, then walks them together, tracking the largest gap
// between the two cumulative fractions. For 1, 3 against 2, 4 the gaps are 0.5, 0 and 0.5, so *d
// is 0.5.
void kstwo(float* data1, unsigned long n1, float* data2, unsigned long n2, float* d,
           float* /*prob*/) {
  sort(n1, data1);
  sort(n2, data2);
  const float en1 = static_cast<float>(n1), en2 = static_cast<float>(n2);
  float fn1 = 0.0f, fn2 = 0.0f;
  *d = 0.0f;
  unsigned long j1 = 1, j2 = 1;
  // Once one series runs out its fraction is 1, and the other can only climb towards 1, so the gap
  // cannot grow any further.
  while (j1 <= n1 && j2 <= n2) {
    // Both values are read before either index moves, so the two tests below compare the same
    // pair.
    const float d1 = data1[j1], d2 = data2[j2];
    // Equal values step both distributions together.
    if (d1 <= d2) fn1 = static_cast<float>(j1++) / en1;
    if (d2 <= d1) fn2 = static_cast<float>(j2++) / en2;
    const float dt = std::fabs(fn2 - fn1);
    if (dt > *d) *d = dt;
  }
}

void spear(float* data1, float* data2, unsigned long n, float* d, float* zd, float* probd,
           float* rs, float* probrs) {
  // Ranking reorders and overwrites its input, so it is done on copies and the caller's series
  // stay as they were.
  float* wksp1 = vector(1, static_cast<long>(n));
  float* wksp2 = vector(1, static_cast<long>(n));
  for (unsigned long j = 1; j <= n; j++) {
    wksp1[j] = data1[j];
    wksp2[j] = data2[j];
  }
  float sf, sg;
  // crank needs ascending input, so each series is sorted just before it is ranked. The second
  // sort2 carries the ranks of the first series along, which keeps the pairs aligned for the
  // differences below.
  sort2(n, wksp1, wksp2);
  crank(n, wksp1, &sf);
  sort2(n, wksp2, wksp1);
  crank(n, wksp2, &sg);
  *d = 0.0f;
  for (unsigned long j = 1; j <= n; j++) {
    const float dd = wksp1[j] - wksp2[j];
    *d += dd * dd;
  }
  const float en = static_cast<float>(n);
  const float en3n = en * en * en - en;
  // Tie correction: 1 without ties, and 0 once a series is all one value. For n = 4, en3n is 60,
  // and four equal values give a tie sum of 4^3 - 4 = 60 as well.
  const float fac = static_cast<float>((1.0 - static_cast<double>(sf / en3n)) *
                                       (1.0 - static_cast<double>(sg / en3n)));
  const float vard =
      static_cast<float>((static_cast<double>(en) - 1.0) * en * en *
                         static_cast<double>((en + 1.0f) * (en + 1.0f)) / 36.0 * fac);
  if (vard == 0.0f || fac == 0.0f) {
    // One series is a single tie group: no rank correlation to speak of.
    *rs = 0.0f;
    *probrs = 0.0f;
  } else {
    // Expected sum of squared rank differences for unrelated series, lowered by ties; for n = 4
    // without ties it is 60 / 6 = 10.
    const float aved = static_cast<float>(en3n / 6.0 - static_cast<double>(sf + sg) / 12.0);
    *zd = static_cast<float>((*d - aved) / std::sqrt(static_cast<double>(vard)));
    *probd = erfcc(static_cast<float>(std::fabs(*zd) / 1.4142136));
    *rs = static_cast<float>((1.0 - (6.0 / en3n) * (*d + (static_cast<double>(sf) + sg) / 12.0)) /
                             std::sqrt(static_cast<double>(fac)));
  }
  free_vector(wksp2, 1, static_cast<long>(n));
  free_vector(wksp1, 1, static_cast<long>(n));
}

void pearsn(float* x, float* y, unsigned long n, float* r, float* /*prob*/, float* /*z*/) {
  const CentredSums s = centredSums(x, y, n);
  // A constant series, or a product that underflows to 0 in float, gives a root of 0, and r is
  // then reported as 0.
  const float root = std::sqrt(s.sxx * s.syy);
  *r = root > 0.0f ? s.sxy / root : 0.0f;
}

void pearsn_prob(float* x, float* y, unsigned long n, float* r, float* prob, float* /*z*/) {
  const CentredSums s = centredSums(x, y, n);
  const float product = s.sxx * s.syy;
  if (std::sqrt(product) > 0.0f)
    *r = static_cast<float>(s.sxy / std::sqrt(static_cast<double>(product)));
  else
    *r = 0.0f;
  // n must exceed 2; the subtraction is unsigned and wraps around for smaller counts.
  const float df = static_cast<float>(n - 2);
  const double rd = *r;
  // The 1e-20 terms keep the divisor above zero at r = 1 or -1. For r = 0.6 and n = 10, t is 0.6 *
  // sqrt(8 / 0.64) = 2.12, and the last betai argument comes to 8 / 12.5 = 0.64, which is 1 - r *
  // r.
  const float t =
      static_cast<float>(rd * std::sqrt(df / ((1.0 - rd + 1.0e-20) * (1.0 + rd + 1.0e-20))));
  *prob = betai(df / 2.0f, 0.5f, df / (df + t * t));
}

void pearsn_inc(float x, float y, float& n, float& sx, float& sy, float& sxx, float& syy,
                float& sxy, float* r) {
  addPair(x, y, n, sx, sy, sxx, syy, sxy);
  const float root = std::sqrt(sxx * syy);
  *r = root > 0.0f ? sxy / root : 0.0f;
}

void regr_inc(float x, float y, float& n, float& sx, float& sy, float& sxx, float& syy, float& sxy,
              float* a, float* b, float* ybar) {
  // The line is read from the updated totals. After a first pair sxx is still 0, so the slope is 0
  // and the intercept equals the mean of y.
  addPair(x, y, n, sx, sy, sxx, syy, sxy);
  *b = sxx > 0.0f ? sxy / sxx : 0.0f;
  *ybar = sy / n;
  *a = sy / n - *b * sx / n;
}

void fit(float* x, float* y, int ndata, float* sig, int mwt, float* a, float* b, float* siga,
         float* sigb, float* chi2, float* q) {
  float ss = 0.0f, sx = 0.0f, sy = 0.0f, st2 = 0.0f;
  *b = 0.0f;
  if (mwt) {
    for (int i = 1; i <= ndata; i++) {
      const float wt = static_cast<float>(1.0 / static_cast<double>(sig[i] * sig[i]));
      ss += wt;
      sx += x[i] * wt;
      sy += y[i] * wt;
    }
  } else {
    for (int i = 1; i <= ndata; i++) {
      sx += x[i];
      sy += y[i];
    }
    ss = static_cast<float>(ndata);
  }
  // Centring x on its (weighted) mean makes the slope a single quotient. For x = 1, 2, 3 and y =
  // 2, 4, 6 without weights, st2 is 2 and the slope is (-2 + 0 + 6) / 2 = 2. Equal x values leave
  // st2 at 0 and give no finite slope.
  const float sxoss = sx / ss;
  if (mwt) {
    for (int i = 1; i <= ndata; i++) {
      const float t = (x[i] - sxoss) / sig[i];
      st2 += t * t;
      *b += t * y[i] / sig[i];
    }
  } else {
    for (int i = 1; i <= ndata; i++) {
      const float t = x[i] - sxoss;
      st2 += t * t;
      *b += t * y[i];
    }
  }
  *b /= st2;
  *a = (sy - sx * (*b)) / ss;
  *siga = static_cast<float>(std::sqrt((1.0 + sx * sx / (ss * st2)) / ss));
  *sigb = static_cast<float>(std::sqrt(1.0 / st2));
  *chi2 = 0.0f;
  if (mwt == 0) {
    for (int i = 1; i <= ndata; i++) {
      const float residual = y[i] - (*a) - (*b) * x[i];
      *chi2 += residual * residual;
    }
    *q = 1.0f;
    // Without sig the errors so far assume unit deviations, so they are scaled by the scatter of
    // the residuals; this needs more than two points.
    const float sigdat = std::sqrt(*chi2 / static_cast<float>(ndata - 2));
    *siga *= sigdat;
    *sigb *= sigdat;
  } else {
    // Here sig sets the scale, so the errors stay as computed. With two points or fewer, gammq
    // receives a first argument of 0 or less and ends the process.
    for (int i = 1; i <= ndata; i++) {
      const float residual = (y[i] - (*a) - (*b) * x[i]) / sig[i];
      *chi2 += residual * residual;
    }
    *q = gammq(static_cast<float>(0.5 * (ndata - 2)), 0.5f * (*chi2));
  }
}

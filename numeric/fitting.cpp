// Linear least squares through the SVD and Levenberg-Marquardt fitting with held parameters.
#include "fuzzy_clustering/fitting.h"

#include <cmath>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/linear_algebra.h"
#include "fuzzy_clustering/svd.h"

// Dividing each row of basis values and its y by sig makes the plain least-squares solution of u *
// a = b the one that minimises chi-square.
void svdfit(float* x, float* y, float* sig, int n, float* a, int k, float** u, float** v, float* w,
            float* chisq, BasisFunctions funcs) {
  float* b = vector(1, n);
  float* values = vector(1, k);
  for (int i = 1; i <= n; i++) {
    funcs(x[i], values, k);
    const float s = 1.0f / sig[i];
    for (int j = 1; j <= k; j++) u[i][j] = values[j] * s;
    b[i] = y[i] * s;
  }
  svdcmp(u, n, k, w, v);

  // Rank deficiency is not a failure: combinations with a tiny singular value are dropped.
  float wmax = 0.0f;
  for (int j = 1; j <= k; j++)
    if (w[j] > wmax) wmax = w[j];
  // The cut-off is relative, so it follows the scale of the data: a largest value of 200 gives
  // 0.002, and a singular value of 0.001 is zeroed. This must precede svbksb, which leaves out the
  // directions whose w is 0.
  const float threshold = static_cast<float>(1.0e-5 * wmax);
  for (int j = 1; j <= k; j++)
    if (w[j] < threshold) w[j] = 0.0f;
  svbksb(u, w, v, n, k, b, a);

  *chisq = 0.0f;
  for (int i = 1; i <= n; i++) {
    // svdcmp has overwritten the design matrix in u, so the basis is evaluated again for the
    // residuals.
    funcs(x[i], values, k);
    float model = 0.0f;
    for (int j = 1; j <= k; j++) model = model + a[j] * values[j];
    const float r = (y[i] - model) / sig[i];
    *chisq = *chisq + r * r;
  }
  free_vector(values, 1, k);
  free_vector(b, 1, n);
}

void fpoly(float x, float* p, int k) {
  p[1] = 1.0f;
  for (int j = 2; j <= k; j++) p[j] = p[j - 1] * x;
}

// Sums products of first derivatives only; second derivatives of the model don't enter alpha. beta
// is minus half the gradient of chi-square, so solving alpha * da = beta gives a downhill step.
void mrqcof(float* x, float* y, float* sig, int n, float* a, int* fit, int k, float** alpha,
            float* beta, float* chisq, ModelFunction funcs) {
  float* g = vector(1, k);
  int f = 0;
  for (int l = 1; l <= k; l++)
    if (fit[l]) f++;
  for (int j = 1; j <= f; j++) {
    // Clearing the lower triangle is enough, since the upper one is assigned from it at the end.
    for (int m = 1; m <= j; m++) alpha[j][m] = 0.0f;
    beta[j] = 0.0f;
  }
  *chisq = 0.0f;
  for (int i = 1; i <= n; i++) {
    float model;
    funcs(x[i], a, &model, g, k);
    const float s = 1.0f / (sig[i] * sig[i]);
    const float d = y[i] - model;
    // l and m run over all parameters, j and c over the adjusted ones. With fit = 1, 0, 1,
    // parameter 3 has j = 2, and its products with parameters 1 and 3 go to alpha[2][1] and
    // alpha[2][2].
    for (int l = 1, j = 0; l <= k; l++) {
      if (!fit[l]) continue;
      j++;
      const float weighted = g[l] * s;
      for (int m = 1, c = 0; m <= l; m++)
        if (fit[m]) {
          c++;
          alpha[j][c] = alpha[j][c] + weighted * g[m];
        }
      beta[j] = beta[j] + d * weighted;
    }
    *chisq = *chisq + d * d * s;
  }
  for (int j = 2; j <= f; j++)
    for (int m = 1; m < j; m++) alpha[m][j] = alpha[j][m];
  free_vector(g, 1, k);
}

void mrqmin(float* x, float* y, float* sig, int n, float* a, int* fit, int k, float** covar,
            float** alpha, float* chisq, ModelFunction funcs, float* alamda) {
  // The state of the fit in progress; atry is null while no fit is held.
  static int ma;  // the parameter count the arrays were made for
  static int mfit;
  static float ochisq;
  static float* atry = nullptr;
  static float* beta = nullptr;
  static float* da = nullptr;
  static float** oneda = nullptr;

  // The pointers are static, so they are nulled after freeing: a null atry is what tells the next
  // call to build a new state.
  auto release = [&] {
    free_matrix(oneda, 1, mfit, 1, 1);
    free_vector(da, 1, ma);
    free_vector(beta, 1, ma);
    free_vector(atry, 1, ma);
    atry = beta = da = nullptr;
    oneda = nullptr;
  };

  int f = 0;
  for (int l = 1; l <= k; l++)
    if (fit[l]) f++;
  // A new start, or a call that no longer matches the held fit's arrays, drops the held fit.
  if (atry && (*alamda < 0.0f || k != ma || f != mfit)) release();
  if (!atry) {
    atry = vector(1, k);
    beta = vector(1, k);
    da = vector(1, k);
    ma = k;
    mfit = f;
    // With every parameter held there is nothing to solve for; one row keeps the matrix valid.
    oneda = matrix(1, mfit > 0 ? mfit : 1, 1, 1);
    if (*alamda < 0.0f) *alamda = 0.001f;
    mrqcof(x, y, sig, n, a, fit, k, alpha, beta, chisq, funcs);
    // ochisq belongs to the accepted a, and each trial is measured against it.
    ochisq = *chisq;
    for (int l = 1; l <= k; l++) atry[l] = a[l];
  }

  for (int j = 1; j <= mfit; j++) {
    for (int m = 1; m <= mfit; m++) covar[j][m] = alpha[j][m];
    // Damping scales only the diagonal: 4 becomes 4.004 at *alamda = 0.001. Working in covar
    // leaves alpha intact, so a rejected trial can be retried with more damping.
    covar[j][j] = static_cast<float>(alpha[j][j] * (1.0 + *alamda));
    oneda[j][1] = beta[j];
  }
  // gaussj leaves the solution in oneda and the inverse in covar. With *alamda at 0 that inverse
  // is of the undamped curvature, which is the covariance the finish hands on.
  gaussj(covar, mfit, oneda, 1);
  for (int j = 1; j <= mfit; j++) da[j] = oneda[j][1];

  if (*alamda == 0.0f) {
    covsrt(covar, k, fit, mfit);
    release();
    return;
  }

  // j advances only for adjusted parameters; held ones keep in atry the value copied when the
  // state was built.
  for (int l = 1, j = 0; l <= k; l++)
    if (fit[l]) atry[l] = a[l] + da[++j];
  // The step is already in atry, so da and covar are free to receive the trial's gradient and
  // curvature. They are copied to beta and alpha only if the trial is accepted.
  mrqcof(x, y, sig, n, atry, fit, k, covar, da, chisq, funcs);
  // A NaN chi-square fails this comparison and so counts as a rejected trial.
  if (*chisq < ochisq) {
    *alamda = static_cast<float>(*alamda * 0.1);
    ochisq = *chisq;
    for (int j = 1; j <= mfit; j++) {
      for (int m = 1; m <= mfit; m++) alpha[j][m] = covar[j][m];
      beta[j] = da[j];
    }
    for (int l = 1; l <= k; l++) a[l] = atry[l];
  } else {
    *alamda = *alamda * 10.0f;
    *chisq = ochisq;
  }
}

void covsrt(float** covar, int k, int* fit, int f) {
  for (int i = f + 1; i <= k; i++)
    for (int j = 1; j <= i; j++) covar[i][j] = covar[j][i] = 0.0f;
  int c = f;
  // Going downwards moves each packed entry to its final place l >= c before lower ones are
  // handled. With k = 3 and fit = 1, 0, 1, index 2 is exchanged with 3, leaving zeros at 2, and 1
  // stays put. Columns and rows are both exchanged, which keeps the matrix symmetric.
  for (int l = k; l >= 1; l--) {
    if (!fit[l]) continue;
    for (int i = 1; i <= k; i++) {
      const float t = covar[i][c];
      covar[i][c] = covar[i][l];
      covar[i][l] = t;
    }
    for (int i = 1; i <= k; i++) {
      const float t = covar[c][i];
      covar[c][i] = covar[l][i];
      covar[l][i] = t;
    }
    c--;
  }
}

void fgauss(float x, float* a, float* y, float* grad, int k) {
  *y = 0.0f;
  int i = 1;
  for (; i + 2 <= k; i += 3) {
    const float u = (x - a[i + 1]) / a[i + 2];
    const float e = std::exp(-(u * u));
    const float amplitudeTimesE = a[i] * e;
    // q is the factor shared by the centre and width derivatives. For amplitude 2, centre 1, width
    // 2 and x = 3, u is 1, e about 0.368 and q about 1.472, so both derivatives are about 0.736.
    const float q = static_cast<float>(2.0 * amplitudeTimesE * u);
    *y = *y + amplitudeTimesE;
    grad[i] = e;
    grad[i + 1] = q / a[i + 2];
    grad[i + 2] = q * u / a[i + 2];
  }
  // Parameters past the last whole group do not enter the model.
  for (; i <= k; i++) grad[i] = 0.0f;
}

// Least-squares fitting of a model to data points (x[i], y[i]) with standard deviations
// sig[i], i = 1..n: general linear least squares through the SVD, and nonlinear least squares
// by the Levenberg-Marquardt method with parameters that can be held fixed. All arrays are
// 1-based float arrays that the caller allocates and owns. The caller supplies the model as a
// callback; fpoly (polynomial basis) and fgauss (sum of Gaussians) are ready-made ones.
// Single-precision arithmetic. A singular damped curvature matrix ends the process through
// gaussj's nrerror report, an exhausted heap through the allocator's.
#pragma once

// Fills values[1..k] with the k basis functions at x.
typedef void (*BasisFunctions)(float x, float* values, int k);
// Stores the model value at x in *y and its partial derivatives by a[1..k] in grad[1..k].
typedef void (*ModelFunction)(float x, float* a, float* y, float* grad, int k);

// Fits a[1..k] to minimise chi-square for the linear model sum a[j] * basis_j(x). u[1..n][1..k],
// v[1..k][1..k] and w[1..k] receive the decomposition of the weighted design matrix, with every
// singular value below 1e-5 of the largest set to 0 (those combinations of basis functions are
// dropped: the minimum-norm solution). *chisq receives the chi-square of the fit. svdvar(v, k,
// w, cov) turns v and w into the parameter covariance. A sig[i] of 0 gives infinite weights.
void svdfit(float* x, float* y, float* sig, int n, float* a, int k, float** u, float** v, float* w,
            float* chisq, BasisFunctions funcs);

// Polynomial basis: p[1] = 1 (written even when k < 1), p[j] = x^(j-1) for j = 2..k.
void fpoly(float x, float* p, int k);

// Curvature alpha[1..f][1..f], gradient beta[1..f] and *chisq of the model at a[1..k], over the
// f parameters whose fit[l] is non-zero, numbered 1..f in ascending l.
void mrqcof(float* x, float* y, float* sig, int n, float* a, int* fit, int k, float** alpha,
            float* beta, float* chisq, ModelFunction funcs);

// One Levenberg-Marquardt step; *alamda is the damping factor, covar and alpha are k x k.
// A fit is a sequence of calls that keeps its state between them:
//   *alamda < 0   start: builds the state at a, sets *alamda = 0.001, then makes a step;
//   *alamda > 0   step: on a lower chi-square a, *chisq and alpha take the trial's values and
//                 *alamda shrinks tenfold; otherwise (an equal chi-square too) *alamda grows
//                 tenfold and *chisq is reset to that of the accepted a;
//   *alamda == 0  finish: covar receives the covariance of all k parameters (zero rows and
//                 columns for held ones), alpha the f x f curvature at a; the state is released.
// Between calls the caller changes nothing but reads a, *chisq and *alamda.
// Calls out of this order never reach missing or released state:
//   - a step or a finish with no fit started first builds the state at a, as a start does,
//     and then does what its *alamda asks (a finish then gives the covariance at a);
//   - a start while a fit is held releases the old fit first;
//   - a call whose k or count of adjusted parameters differs from the held fit's releases it
//     and is then taken as a call with no fit started.
// One fit at a time in the process, on one thread.
void mrqmin(float* x, float* y, float* sig, int n, float* a, int* fit, int k, float** covar,
            float** alpha, float* chisq, ModelFunction funcs, float* alamda);

// Spreads the f x f covariance held in covar[1..f][1..f] over covar[1..k][1..k] in place:
// adjusted parameters (fit[l] != 0, ascending) get their rows and columns, held ones zeros.
void covsrt(float** covar, int k, int* fit, int f);

// Sum of Gaussians a[i] * exp(-((x - a[i+1]) / a[i+2])^2), three parameters (amplitude,
// centre, width) per Gaussian. Only whole groups of three are used: for a k that is not a
// multiple of 3 the last one or two parameters do not enter *y, and their grad entries are 0.
void fgauss(float x, float* a, float* y, float* grad, int k);

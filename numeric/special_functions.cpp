// Special functions and p-value conversions. The working precision is float; the exponentials
// of log-sums, the convergence tests and the Lanczos series are taken in double, and each cast
// below marks such a step.
#include "fuzzy_clustering/special_functions.h"

#include <cmath>

#include "fuzzy_clustering/arrays.h"

namespace {

constexpr int kMaxIterations = 100;
constexpr double kTolerance = 3.0e-7;
// Floor of the modified Lentz method: keeps a vanishing denominator from dividing by zero.
constexpr float kFloatFloor = 1.0e-30f;
constexpr double kDoubleFloor = 1.0e-30;

// The prefactor x^a e^-x / Gamma(a) shared by the series and the continued fraction.
double gammaPrefactor(float a, float x, float gln) {
  return std::exp(-static_cast<double>(x) +
                  static_cast<double>(a) * std::log(static_cast<double>(x)) -
                  static_cast<double>(gln));
}

// One search for the x whose forward conversion gives p: 25 moves, the step halved whenever the
// direction reverses (a first move downward reverses the initial upward direction). The forward
// conversion decreases in x, so a p above it means x is too large. lowest and highest bound
// every move; they are infinite for the unbounded statistics.
template <class Forward>
float steppingSearch(float p, float x, float step, float lowest, float highest, Forward forward) {
  bool upward = true;
  for (int move = 0; move < 25; move++) {
    const float q = forward(x);
    if (p > q) {
      x = x - step;
      if (x < lowest) x = lowest;
      if (upward) step = step / 2.0f;
      upward = false;
    } else {
      x = x + step;
      if (x > highest) x = highest;
      if (!upward) step = step / 2.0f;
      upward = true;
    }
  }
  return x;
}

}  // namespace

double gammln(double x) {
  static const double cof[6] = {76.18009172947146,  -86.50532032941678,   24.01409824083091,
                                -1.231739572450155, 0.001208650973866179, -5.395239384953e-06};
  double t = x + 5.5;
  t = t - (x + 0.5) * std::log(t);
  double s = 1.000000000190015;
  double y = x;
  for (double c : cof) {
    y = y + 1.0;
    s = s + c / y;
  }
  return -t + std::log(2.5066282746310007 * s / x);
}

void gser(float* gamser, float a, float x, float* gln) {
  *gln = static_cast<float>(gammln(a));
  if (x <= 0.0f) {
    if (x < 0.0f) nrerror("x less than 0 in routine gser");
    *gamser = 0.0f;
    return;
  }
  float k = a;
  float term = 1.0f / a;
  float sum = term;
  for (int n = 1; n <= kMaxIterations; n++) {
    k = k + 1.0f;
    term = term * (x / k);
    sum = sum + term;
    if (std::fabs(term) < static_cast<double>(std::fabs(sum)) * kTolerance) {
      *gamser = static_cast<float>(sum * gammaPrefactor(a, x, *gln));
      return;
    }
  }
  nrerror("a too large, ITMAX too small in routine gser");
}

void gcf(float* gammcf, float a, float x, float* gln) {
  *gln = static_cast<float>(gammln(a));
  float b = static_cast<float>(static_cast<double>(x) + 1.0 - static_cast<double>(a));
  float c = 1.0e30f;
  float d = 1.0f / b;
  float f = d;
  int i = 1;
  for (; i <= kMaxIterations; i++) {
    const float an = -i * (i - a);
    b = b + 2.0f;
    d = an * d + b;
    if (std::fabs(d) < kFloatFloor) d = kFloatFloor;
    c = b + an / c;
    if (std::fabs(c) < kFloatFloor) c = kFloatFloor;
    d = 1.0f / d;
    const float delta = d * c;
    f = f * delta;
    if (std::fabs(static_cast<double>(delta) - 1.0) < kTolerance) break;
  }
  if (i > kMaxIterations) nrerror("a too large, ITMAX too small in gcf");
  *gammcf = static_cast<float>(gammaPrefactor(a, x, *gln) * f);
}

float gammq(float a, float x) {
  if (x < 0.0f || a <= 0.0f) nrerror("Invalid arguments in routine gammq");
  float result, gln;
  if (static_cast<double>(x) < static_cast<double>(a) + 1.0) {
    gser(&result, a, x, &gln);
    return 1.0f - result;
  }
  gcf(&result, a, x, &gln);
  return result;
}

float betacf(double a, double b, double x) {
  auto floored = [](double v) { return std::fabs(v) < kDoubleFloor ? kDoubleFloor : v; };
  double c = 1.0;
  double d = 1.0 / floored(1.0 - (a + b) * x / (a + 1.0));
  double f = d;
  for (int m = 1; m <= kMaxIterations; m++) {
    const int m2 = 2 * m;
    double an = m * (b - m) * x / ((a - 1.0 + m2) * (a + m2));
    d = 1.0 / floored(1.0 + an * d);
    c = floored(1.0 + an / c);
    f = f * d * c;
    an = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1.0 + m2));
    d = 1.0 / floored(1.0 + an * d);
    c = floored(1.0 + an / c);
    const double delta = d * c;
    f = f * delta;
    if (std::fabs(delta - 1.0) < kTolerance) break;
  }
  return static_cast<float>(f);
}

float betai(float a, float b, float x) {
  if (x < 0.0f || x > 1.0f) return 0.0f;
  float front = 0.0f;
  if (x != 0.0f && x != 1.0f) {
    const double xd = x;
    front = static_cast<float>(std::exp(gammln(a + b) - gammln(a) - gammln(b) + a * std::log(xd) +
                                        b * std::log(1.0 - xd)));
  }
  if (x < (static_cast<double>(a) + 1.0) / (static_cast<double>(a) + b + 2.0))
    return front * betacf(a, b, x) / a;
  return 1.0f - front * betacf(b, a, 1.0f - x) / b;
}

float erfcc(float x) {
  const float z = std::fabs(x);
  const float t = static_cast<float>(1.0 / (1.0 + 0.5 * z));
  const double td = t;
  const float r = static_cast<float>(
      td *
      std::exp(
          -z * z - 1.26551223 +
          td * (1.00002368 +
                td * (0.37409196 +
                      td * (0.09678418 +
                            td * (-0.18628806 +
                                  td * (0.27886807 +
                                        td * (-1.13520398 +
                                              td * (1.48851587 +
                                                    td * (-0.82215223 + td * 0.17087277))))))))));
  return x >= 0.0f ? r : 2.0f - r;
}

float probks(float alam) {
  const float e = static_cast<float>(-2.0 * alam * alam);
  float sign = 2.0f;
  float sum = 0.0f;
  float previous = 0.0f;
  for (int j = 1; j <= kMaxIterations; j++) {
    const float exponent = e * j * j;
    const float term = static_cast<float>(sign * std::exp(static_cast<double>(exponent)));
    sum = sum + term;
    if (std::fabs(term) <= 0.001f * previous || std::fabs(term) <= 1.0e-8f * sum) return sum;
    sign = -sign;
    previous = std::fabs(term);
  }
  return 1.0f;
}

float F_to_p(float F, unsigned long df1, unsigned long df2) {
  if (F < 0.0f) return 0.0f;
  const float d1 = static_cast<float>(df1), d2 = static_cast<float>(df2);
  return betai(d2 / 2.0f, d1 / 2.0f, d2 / (d2 + d1 * F));
}

float t_to_p(float t, unsigned long df) {
  const float d = static_cast<float>(df);
  return betai(d / 2.0f, 0.5f, d / (d + t * t));
}

float r_to_p(float r, unsigned long n) {
  if (r == 0.0f) return 1.0f;
  if (r == 1.0f) return 0.0f;
  const float df = static_cast<float>(n - 2);
  const double rd = r;
  const float t =
      static_cast<float>(rd * std::sqrt(df / ((1.0 - rd + 1.0e-20) * (1.0 + rd + 1.0e-20))));
  return betai(df / 2.0f, 0.5f, df / (df + t * t));
}

float p_to_F(float p, unsigned long df1, unsigned long df2) {
  return steppingSearch(p, 10.0f, 2.0f, -INFINITY, INFINITY,
                        [=](float x) { return F_to_p(x, df1, df2); });
}

float p_to_t(float p, unsigned long df) {
  return steppingSearch(p, 4.0f, 2.0f, -INFINITY, INFINITY, [=](float x) { return t_to_p(x, df); });
}

// A correlation lies in [-1, 1]. Beyond either end r_to_p is not a number, every comparison
// with it fails, and an unbounded search would keep climbing: p = 0 would end at 5.4, and a p so
// small that a step jumps over r = 1 would end above 1 as well. Holding every move inside the
// range leaves each search that stays inside unchanged and sends the others to the bound.
float p_to_r(float p, unsigned long n) {
  return steppingSearch(p, 0.4f, 0.2f, -1.0f, 1.0f, [=](float x) { return r_to_p(x, n); });
}

float p_to_z(float p) {
  float u;
  double v;
  if (p == 1.0f) {
    u = 1.1920929e-7f;
    v = 1.4210854715202004e-14;
  } else {
    u = 1.0f - p;
    v = u * u;
  }
  return static_cast<float>(std::sqrt(-2.0 * std::log(v) / v)) * u;
}

// Sorting, selection, ranks and moments. The quicksorts and the selection share one partition
// scheme: the median of the first, middle and last element becomes the partitioning element,
// which also leaves a sentinel at each end of the range so that neither scan needs a bounds test.
#include "fuzzy_clustering/sorting.h"

#include <cstdint>
#include <cstring>

#include "fuzzy_clustering/arrays.h"

namespace {

// A range of r - l < 7, at most seven elements, is finished by straight insertion.
constexpr long kInsertionSpan = 7;

constexpr int kSortStack = 60;
constexpr int kSort2Stack = 50;

static_assert(sizeof(float) == sizeof(std::uint32_t), "sort2 carries 32-bit words in floats");

// The second array of sort2. Its elements are moved as raw 32-bit words through memcpy, never
// loaded as floats, so integer bit patterns (which read as denormals or NaNs) survive unchanged.
class CarriedWords {
 public:
  explicit CarriedWords(float* y) : y_(y) {}
  std::uint32_t get(long i) const {
    std::uint32_t word;
    std::memcpy(&word, y_ + i, sizeof word);
    return word;
  }
  void put(long i, std::uint32_t word) { std::memcpy(y_ + i, &word, sizeof word); }
  void swap(long i, long j) {
    const std::uint32_t t = get(i);
    put(i, get(j));
    put(j, t);
  }

 private:
  float* y_;
};

// sort carries nothing along.
struct NothingCarried {
  std::uint32_t get(long) const { return 0; }
  void put(long, std::uint32_t) {}
  void swap(long, long) {}
};

template <class T>
void exchange(T* x, long i, long j) {
  const T t = x[i];
  x[i] = x[j];
  x[j] = t;
}

// Quicksort of x[1..n] with an explicit stack of `stackSize` ints; every move of x is repeated
// on `y`. Indices are signed so that n = 0 is an empty range rather than a wrapped one.
template <class Carried>
void quicksort(unsigned long n, float* x, Carried y, int stackSize, const char* overflow) {
  int* stack = ivector(1, stackSize);
  int top = 0;
  long l = 1;
  long r = static_cast<long>(n);
  for (;;) {
    if (r - l < kInsertionSpan) {
      for (long j = l + 1; j <= r; j++) {
        const float p = x[j];
        const std::uint32_t q = y.get(j);
        long i = j - 1;
        // Strictly greater: equal keys keep their order within one insertion pass.
        while (i >= l && x[i] > p) {
          x[i + 1] = x[i];
          y.put(i + 1, y.get(i));
          i--;
        }
        x[i + 1] = p;
        y.put(i + 1, q);
      }
      if (top == 0) break;
      r = stack[top--];
      l = stack[top--];
      continue;
    }

    const long m = (l + r) / 2;
    exchange(x, m, l + 1);
    y.swap(m, l + 1);
    if (x[l] > x[r]) {
      exchange(x, l, r);
      y.swap(l, r);
    }
    if (x[l + 1] > x[r]) {
      exchange(x, l + 1, r);
      y.swap(l + 1, r);
    }
    if (x[l] > x[l + 1]) {
      exchange(x, l, l + 1);
      y.swap(l, l + 1);
    }
    const float p = x[l + 1];
    const std::uint32_t q = y.get(l + 1);
    long i = l + 1;
    long j = r;
    for (;;) {
      do i++;
      while (x[i] < p);
      do j--;
      while (x[j] > p);
      if (j < i) break;
      exchange(x, i, j);
      y.swap(i, j);
    }
    x[l + 1] = x[j];
    y.put(l + 1, y.get(j));
    x[j] = p;
    y.put(j, q);

    top += 2;
    if (top > stackSize) nrerror(overflow);
    // Push the larger part, go on with the smaller: the stack then holds at most about
    // log2(n / 8) ranges.
    if (r - i + 1 >= j - l) {
      stack[top] = static_cast<int>(r);
      stack[top - 1] = static_cast<int>(i);
      r = j - 1;
    } else {
      stack[top] = static_cast<int>(j - 1);
      stack[top - 1] = static_cast<int>(l);
      l = i;
    }
  }
  free_ivector(stack, 1, stackSize);
}

// Quickselect of the k-th smallest of x[1..n] by the quicksort's partition.
template <class T>
T quickselect(unsigned long k, unsigned long n, T* x) {
  const long kk = static_cast<long>(k);
  long l = 1;
  long r = static_cast<long>(n);
  for (;;) {
    if (r <= l + 1) {
      if (r == l + 1 && x[r] < x[l]) exchange(x, l, r);
      return x[kk];
    }
    const long m = (l + r) / 2;
    exchange(x, m, l + 1);
    if (x[l] > x[r]) exchange(x, l, r);
    if (x[l + 1] > x[r]) exchange(x, l + 1, r);
    if (x[l] > x[l + 1]) exchange(x, l, l + 1);
    const T p = x[l + 1];
    long i = l + 1;
    long j = r;
    for (;;) {
      do i++;
      while (x[i] < p);
      do j--;
      while (x[j] > p);
      if (j < i) break;
      exchange(x, i, j);
    }
    x[l + 1] = x[j];
    x[j] = p;
    if (j >= kk) r = j - 1;
    if (j <= kk) l = i;
  }
}

}  // namespace

void avevar(float* data, unsigned long n, float* ave, float* var) {
  *ave = 0.0f;
  for (unsigned long j = 1; j <= n; j++) *ave += data[j];
  *ave /= static_cast<float>(n);
  *var = 0.0f;
  float c = 0.0f;
  for (unsigned long j = 1; j <= n; j++) {
    const float s = data[j] - *ave;
    c += s;
    *var += s * s;
  }
  // Subtracting c * c / n removes the rounding error of the mean from the sum of squares.
  // For n = 0 the divisor wraps around, but the numerator is already 0 / 0.
  *var = (*var - c * c / static_cast<float>(n)) / static_cast<float>(n - 1);
}

void sort(unsigned long n, float* x) {
  quicksort(n, x, NothingCarried{}, kSortStack, "NSTACK too small in sort.");
}

void sort2(unsigned long n, float* x, float* y) {
  quicksort(n, x, CarriedWords(y), kSort2Stack, "NSTACK too small in sort2.");
}

void hpsort(unsigned long n, float* x) {
  if (n < 2) return;
  unsigned long l = n / 2 + 1;
  unsigned long r = n;
  for (;;) {
    float h;
    if (l > 1) {
      h = x[--l];
    } else {
      h = x[r];
      x[r] = x[1];
      if (--r == 1) {
        x[1] = h;
        return;
      }
    }
    unsigned long i = l;
    unsigned long j = l + l;
    while (j <= r) {
      if (j < r && x[j] < x[j + 1]) j++;
      if (!(h < x[j])) break;
      x[i] = x[j];
      i = j;
      j += j;
    }
    x[i] = h;
  }
}

float select(unsigned long k, unsigned long n, float* x) { return quickselect(k, n, x); }

unsigned short select_ushort(unsigned long k, unsigned long n, unsigned short* x) {
  return quickselect(k, n, x);
}

void crank(unsigned long n, float* w, float* s) {
  *s = 0.0f;
  unsigned long j = 1;
  while (j < n) {
    if (w[j + 1] != w[j]) {
      w[j] = static_cast<float>(j);
      j++;
      continue;
    }
    unsigned long e = j + 1;
    while (e <= n && w[e] == w[j]) e++;
    const float rank = static_cast<float>(0.5 * static_cast<double>(j + e - 1));
    for (unsigned long i = j; i < e; i++) w[i] = rank;
    const float t = static_cast<float>(e - j);
    *s += t * t * t - t;
    j = e;
  }
  if (j == n) w[n] = static_cast<float>(n);
}

void eigsrt(float* d, float** v, int n) {
  for (int i = 1; i < n; i++) {
    int k = i;
    float largest = d[i];
    for (int j = i + 1; j <= n; j++) {
      if (d[j] >= largest) {
        k = j;
        largest = d[j];
      }
    }
    if (k == i) continue;
    d[k] = d[i];
    d[i] = largest;
    for (int r = 1; r <= n; r++) exchange(v[r], i, k);
  }
}

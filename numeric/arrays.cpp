// Offset-indexed arrays over the C heap. Each array is exactly as large as its index range:
// there is no spare element before the low bound or after the high bound.
#include "fuzzy_clustering/arrays.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Heap request of `count` elements of T; nrerror with `message` when the heap yields nothing.
// The count is not validated: a zero count goes to malloc as it is, a negative one becomes a
// request no heap satisfies. A byte size that would wrap around counts as a failed request, so
// a huge index range can never yield a small block that its subscripts run past.
template <class T>
T* allocate(long count, const char* message) {
  std::size_t bytes;
  T* block = nullptr;
  if (!__builtin_mul_overflow(static_cast<std::size_t>(count), sizeof(T), &bytes))
    block = static_cast<T*>(std::malloc(bytes));
  if (!block) nrerror(message);
  return block;
}

// Element count of a block of a x b elements; -1 (a request that fails) when it overflows.
long product(long a, long b) {
  long n;
  return __builtin_mul_overflow(a, b, &n) ? -1 : n;
}

// Pointer blocks hold at least one entry: the allocators store the first row's (or column's)
// pointer even for an empty range, and that store must land inside the block.
long pointerCount(long n) { return n == 0 ? 1 : n; }

template <class T>
T* offsetVector(long nl, long nh, const char* message) {
  return allocate<T>(nh - nl + 1, message) - nl;
}

template <class T>
T** offsetMatrix(long nrl, long nrh, long ncl, long nch) {
  const long nrow = nrh - nrl + 1, ncol = nch - ncl + 1;
  T** m = allocate<T*>(pointerCount(nrow), "allocation failure 1 in matrix()") - nrl;
  m[nrl] = allocate<T>(product(nrow, ncol), "allocation failure 2 in matrix()") - ncl;
  for (long i = nrl + 1; i <= nrh; i++) m[i] = m[i - 1] + ncol;
  return m;
}

template <class T>
void freeOffsetMatrix(T** m, long nrl, long ncl) {
  std::free(m[nrl] + ncl);
  std::free(m + nrl);
}

template <class T>
T*** offsetTensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh, const char* msg1,
                  const char* msg2, const char* msg3) {
  const long nrow = nrh - nrl + 1, ncol = nch - ncl + 1, ndep = ndh - ndl + 1;
  T*** t = allocate<T**>(pointerCount(nrow), msg1) - nrl;
  t[nrl] = allocate<T*>(pointerCount(product(nrow, ncol)), msg2) - ncl;
  t[nrl][ncl] = allocate<T>(product(product(nrow, ncol), ndep), msg3) - ndl;
  if (nrow > 0)
    for (long j = ncl + 1; j <= nch; j++) t[nrl][j] = t[nrl][j - 1] + ndep;
  for (long i = nrl + 1; i <= nrh; i++) {
    t[i] = t[i - 1] + ncol;
    t[i][ncl] = t[i - 1][ncl] + ncol * ndep;
    for (long j = ncl + 1; j <= nch; j++) t[i][j] = t[i][j - 1] + ndep;
  }
  return t;
}

template <class T>
void freeOffsetTensor(T*** t, long nrl, long ncl, long ndl) {
  std::free(t[nrl][ncl] + ndl);
  std::free(t[nrl] + ncl);
  std::free(t + nrl);
}

}  // namespace

void nrerror(char* error_text) {
  std::fprintf(stderr, "Numerical library run-time error...\n");
  std::fprintf(stderr, "%s\n", error_text);
  std::fprintf(stderr, "...now exiting to system...\n");
  std::exit(1);
}

float* vector(long nl, long nh) {
  return offsetVector<float>(nl, nh, "allocation failure in vector()");
}
int* ivector(long nl, long nh) {
  return offsetVector<int>(nl, nh, "allocation failure in ivector()");
}
unsigned char* cvector(long nl, long nh) {
  return offsetVector<unsigned char>(nl, nh, "allocation failure in cvector()");
}
unsigned long* lvector(long nl, long nh) {
  return offsetVector<unsigned long>(nl, nh, "allocation failure in lvector()");
}
double* dvector(long nl, long nh) {
  return offsetVector<double>(nl, nh, "allocation failure in dvector()");
}

float** matrix(long nrl, long nrh, long ncl, long nch) {
  return offsetMatrix<float>(nrl, nrh, ncl, nch);
}
double** dmatrix(long nrl, long nrh, long ncl, long nch) {
  return offsetMatrix<double>(nrl, nrh, ncl, nch);
}
int** imatrix(long nrl, long nrh, long ncl, long nch) {
  return offsetMatrix<int>(nrl, nrh, ncl, nch);
}

float** submatrix(float** a, long oldrl, long oldrh, long oldcl, long /*oldch*/, long newrl,
                  long newcl) {
  const long nrow = oldrh - oldrl + 1;
  float** m = allocate<float*>(nrow, "allocation failure in submatrix()") - newrl;
  for (long i = oldrl, j = newrl; i <= oldrh; i++, j++) m[j] = a[i] + (oldcl - newcl);
  return m;
}

float** convert_matrix(float* a, long nrl, long nrh, long ncl, long nch) {
  const long nrow = nrh - nrl + 1, ncol = nch - ncl + 1;
  float** m = allocate<float*>(pointerCount(nrow), "allocation failure in convert_matrix()") - nrl;
  m[nrl] = a - ncl;
  for (long i = 1, j = nrl + 1; i < nrow; i++, j++) m[j] = m[j - 1] + ncol;
  return m;
}

float*** f3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh) {
  return offsetTensor<float>(nrl, nrh, ncl, nch, ndl, ndh, "allocation failure 1 in f3tensor()",
                             "allocation failure 2 in f3tensor()",
                             "allocation failure 3 in f3tensor()");
}
unsigned char*** c3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh) {
  return offsetTensor<unsigned char>(
      nrl, nrh, ncl, nch, ndl, ndh, "allocation failure 1 in c3tensor()",
      "allocation failure 2 in c3tensor()", "allocation failure 3 in c3tensor()");
}

void free_vector(float* v, long nl, long) { std::free(v + nl); }
void free_ivector(int* v, long nl, long) { std::free(v + nl); }
void free_cvector(unsigned char* v, long nl, long) { std::free(v + nl); }
void free_lvector(unsigned long* v, long nl, long) { std::free(v + nl); }
void free_dvector(double* v, long nl, long) { std::free(v + nl); }

void free_matrix(float** m, long nrl, long, long ncl, long) { freeOffsetMatrix(m, nrl, ncl); }
void free_dmatrix(double** m, long nrl, long, long ncl, long) { freeOffsetMatrix(m, nrl, ncl); }
void free_imatrix(int** m, long nrl, long, long ncl, long) { freeOffsetMatrix(m, nrl, ncl); }
void free_submatrix(float** b, long nrl, long, long, long) { std::free(b + nrl); }
void free_convert_matrix(float** b, long nrl, long, long, long) { std::free(b + nrl); }

void free_f3tensor(float*** t, long nrl, long, long ncl, long, long ndl, long) {
  freeOffsetTensor(t, nrl, ncl, ndl);
}
void free_c3tensor(unsigned char*** t, long nrl, long, long ncl, long, long ndl, long) {
  freeOffsetTensor(t, nrl, ncl, ndl);
}

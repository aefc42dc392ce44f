// Sorting, selection, ranks and moments over 1-based offset-indexed float arrays. Everything
// works in place in single precision; no routine checks its arguments. An empty series (n = 0)
// is left untouched by the sorts, which read nothing outside x[1..n].
#pragma once

// Mean of data[1..n] and its sample variance (divisor n - 1), by two passes with the
// corrected sum of squares. n = 1 gives a NaN variance, n = 0 NaN for both.
void avevar(float* data, unsigned long n, float* ave, float* var);

// x[1..n] into ascending order: quicksort with a median-of-three partition, straight insertion
// below 7 elements. Ends the process through nrerror when its 60-entry stack overflows.
void sort(unsigned long n, float* x);
// As sort, applying every move of x to y as well (50-entry stack). y is copied as 32-bit words,
// never compared, so it may carry ints stored through the float pointer.
void sort2(unsigned long n, float* x, float* y);
// x[1..n] into ascending order by heapsort.
void hpsort(unsigned long n, float* x);

// The k-th smallest of x[1..n]; x is rearranged so that x[k] holds it, smaller-or-equal values
// before and greater-or-equal values after.
float select(unsigned long k, unsigned long n, float* x);
unsigned short select_ushort(unsigned long k, unsigned long n, unsigned short* x);

// Replaces the ascending series w[1..n] by its ranks, ties given their mean rank; *s receives
// the sum of t^3 - t over the tie groups of size t.
void crank(unsigned long n, float* w, float* s);

// d[1..n] into descending order, moving the columns of v[1..n][1..n] alike; among equal
// largest values the last is taken first.
void eigsrt(float* d, float** v, int n);

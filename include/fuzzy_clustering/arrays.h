// Offset-indexed vectors, matrices and tensors, and the fatal error report of the numerical
// library.
//
// An array is addressed with plain subscripts from a low bound the caller chooses: vector(1, n)
// gives v[1]..v[n]. A vector is one heap block of exactly high - low + 1 elements; the handle is
// the block's address moved back by `low` elements. A matrix is a block of row pointers over one
// contiguous row-major data block (m[r0] + c0 is the whole block); a tensor adds a block of
// column pointers and keeps its last index fastest. Bounds are not validated. No allocator ever
// returns null: an exhausted heap ends the process through nrerror. Release every array with
// the matching free_ function and the same low bounds; high bounds are accepted and unused.
#pragma once

// Writes "Numerical library run-time error...", the text and "...now exiting to system..." on
// standard error, each on its own line, then exits the process with status 1.
[[noreturn]] void nrerror(char* error_text);
// The same report for a constant text, as every routine of the library gives it. nrerror only
// reads its text, but its `char*` parameter is part of its exported signature and stays.
[[noreturn]] inline void nrerror(const char* error_text) { nrerror(const_cast<char*>(error_text)); }

float* vector(long nl, long nh);
int* ivector(long nl, long nh);
unsigned char* cvector(long nl, long nh);
unsigned long* lvector(long nl, long nh);
double* dvector(long nl, long nh);

float** matrix(long nrl, long nrh, long ncl, long nch);
double** dmatrix(long nrl, long nrh, long ncl, long nch);
int** imatrix(long nrl, long nrh, long ncl, long nch);

// Row pointers over rows oldrl..oldrh and the columns from oldcl of `a`, renumbered to start at
// row newrl and column newcl. Shares a's elements; oldch is not used.
float** submatrix(float** a, long oldrl, long oldrh, long oldcl, long oldch, long newrl,
                  long newcl);
// Row pointers over a caller's contiguous row-major array a[0 .. NR*NC-1], addressed as
// [nrl..nrh][ncl..nch]. Nothing is copied.
float** convert_matrix(float* a, long nrl, long nrh, long ncl, long nch);

float*** f3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh);
unsigned char*** c3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh);

void free_vector(float* v, long nl, long nh);
void free_ivector(int* v, long nl, long nh);
void free_cvector(unsigned char* v, long nl, long nh);
void free_lvector(unsigned long* v, long nl, long nh);
void free_dvector(double* v, long nl, long nh);

void free_matrix(float** m, long nrl, long nrh, long ncl, long nch);
void free_dmatrix(double** m, long nrl, long nrh, long ncl, long nch);
void free_imatrix(int** m, long nrl, long nrh, long ncl, long nch);
// Release only the row-pointer block; the elements belong to the matrix or array beneath.
void free_submatrix(float** b, long nrl, long nrh, long ncl, long nch);
void free_convert_matrix(float** b, long nrl, long nrh, long ncl, long nch);

void free_f3tensor(float*** t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh);
void free_c3tensor(unsigned char*** t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh);

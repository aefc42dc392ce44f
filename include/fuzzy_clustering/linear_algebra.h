// Dense linear algebra over float row-pointer matrices: products, transposition and copies
// between the two index bases of the library, the pseudo-inverse through the SVD, back-
// substitution and parameter covariance from a decomposition, Gauss-Jordan elimination with
// full pivoting, and the eigen-decomposition of a symmetric matrix by cyclic Jacobi rotations.
//
// Every routine uses one index base. The products, the transpose, the diagonal scaling and the
// pseudo-inverse address rows and columns from 0; svbksb, svdvar, gaussj and jacobi from 1.
// copy_matrix converts between the two. The caller allocates and owns every argument, with the
// right size and base; no dimension is checked. An output must not share storage with an
// input, except for diagmatrix_matrix_mult, which works in place. Arithmetic is single
// precision, sums accumulated in ascending order, with the few steps that are widened to
// double precision named at their routine. An exhausted heap ends the process through nrerror.
#pragma once

// C (n x p) = A (n x m) * B (m x p). m <= 0 fills C with zeros; n or p <= 0 writes nothing.
void matrix_matrix_mult(float** A, float** B, float** C, int n, int m, int p);

// C (n x n) = A * A^T for A of n x m. The lower triangle is computed and mirrored.
void transposematrix_matrix_mult(float** A, float** C, int n, int m);

// C (n x n) = A * A^T over the first p columns of A: transposematrix_matrix_mult(A, C, n, p).
// B, m and both flags are accepted and have no effect.
void fast_matrix_matrix_mult(float** A, float** B, float** C, int n, int m, int p, bool, bool);

// y (n) = A (n x m) * x (m).
void matrix_vector_mult(float** A, float* x, float* y, int n, int m);

// The dot product of a[0..n-1] and b[0..n-1], accumulated in float.
float vector_vector_mult(float* a, float* b, int n);

// B (m x n) = A^T for A of n x m.
void matrix_transpose(float** A, float** B, int n, int m);

// Copies n x m elements. mode 0: 0-based to 0-based; 1: 1-based to 1-based; 2: 0-based source
// to 1-based destination; 3: 1-based source to 0-based destination; any other mode copies
// nothing.
void copy_matrix(float** src, float** dst, int n, int m, int mode);

// A (n x m) = diag(d) * A in place: row i is scaled by d[i].
void diagmatrix_matrix_mult(float* d, float** A, int n, int m);

// inverse (n x n) = the pseudo-inverse V * diag(1/w) * U^T of A (n x n), A left unchanged.
// Singular values below 1e-6 of the largest are dropped, and so is a singular value of exactly
// 0 (the zero matrix has the zero matrix as its pseudo-inverse, not infinities). When the
// decomposition did not converge, the singular values are taken by magnitude and the inversion
// goes on. Always returns true.
bool getInverseMatrixUsingSVD(float** A, float** inverse, int n);

// x[1..n] solving A * x = b[1..m] from A = U * diag(w) * V^T (u of m x n, v of n x n). A
// component whose w[j] is 0 is left out: zero the small w[j] beforehand to drop them.
void svbksb(float** u, float* w, float** v, int m, int n, float* b, float* x);

// cov[1..k][1..k] = V * diag(1/w^2) * V^T, the covariance of the fitted parameters; a w[i] of
// 0 contributes nothing.
void svdvar(float** v, int k, float* w, float** cov);

// Gauss-Jordan elimination with full pivoting: a[1..n][1..n] is replaced by its inverse and
// b[1..n][1..m] by the solutions of a * X = b. A singular matrix ends the process through
// nrerror with "gaussj: Singular Matrix-2" (a zero pivot) or "gaussj: Singular Matrix-1" (a
// column chosen as pivot twice). A matrix holding NaN gives NaN, never an unchosen pivot.
void gaussj(float** a, int n, float** b, int m);

// Eigenvalues d[1..n] and eigenvectors (the columns of v[1..n][1..n]) of the real symmetric
// a[1..n][1..n], in no particular order (eigsrt sorts them); *rotations receives the number of
// Jacobi rotations. Only the upper triangle of a above the diagonal is changed (it ends as
// zeros). 50 sweeps without convergence end the process through nrerror with "Too many
// iterations in routine jacobi".
void jacobi(float** a, int n, float* d, float** v, int* rotations);

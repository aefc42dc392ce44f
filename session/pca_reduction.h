// The session's third stage: optional reduction of the time-course matrix by principal
// component analysis.
//
// With PCA, the spatial mean (each feature's mean over the used voxels) is removed, the matrix
// is decomposed by SVD, the components are ordered by singular value, and the K largest are
// kept, chosen by number or by their share of the sum of singular values. The reduced data
// holds their scores (largest first) and the principal axes their right singular vectors.
// Without PCA the time courses go on unchanged and K = L. Releases the time-course matrix.
// A stand-in host may choose the covariance route instead of svdcmp (s.pcaSolver,
// plugin_extensions.h); it logs "Performing PCA using the covariance matrix... " in place of
// the SVD line and is otherwise the same stage.
#pragma once

struct SessionState;

void reduceDimensions(SessionState& s);

// The last reduction is kept for the next session: one that hands this stage the same
// mean-free matrix (by a 128-bit fingerprint) and the same answers takes a copy of its scores
// and axes instead of decomposing again, with the same questions and log lines. The driver
// brackets each session with begin/endReductionSession: a session that did not use or make
// the kept reduction (no PCA, other data or answers, an early end) releases it; the library's
// unloading releases it too. reductionCacheState tells how many floats are kept and how many
// sessions took a copy.
//
// rawTimeCoursesFitKeptReduction fingerprints the raw time courses (the time-course matrix,
// 1..V x 1..T, before z-normalisation) into the state, where the kept reduction takes the
// fingerprint when it is made, and tells whether they are those the kept reduction's session
// z-normalised without setting any voxel aside: then their mean-free matrix is the kept one's.
bool rawTimeCoursesFitKeptReduction(SessionState& s);
void beginReductionSession();
void endReductionSession();
struct ReductionCacheState {
  long floats = 0;
  long reuses = 0;
};
ReductionCacheState reductionCacheState();

// The choices of K, over singular values w[1..L] in ascending order (as sort2 leaves them).
// A component's share is its singular value times 100 over the float sum of all of them.

// The default number of components offered: 2L/3, rounded down.
int defaultComponentCount(int L);
// The fewest largest components whose shares, added largest first, reach percent P; all L
// when even their total stays below P; 0 when P <= 0.
int componentsForShare(const float* w, int L, float P);
// Percent share of the K largest components, added largest first.
float retainedShare(const float* w, int L, int K);

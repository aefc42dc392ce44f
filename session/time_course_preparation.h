// The session's second stage: each used voxel's time course becomes one row of the
// time-course matrix, either z-normalised as a whole (L = T) or as the z-normalised average,
// over the trials of one protocol condition, of its change relative to the pre-onset baseline
// in a window of pre + post + 1 volumes (L = pre + post + 1).
//
// Releases the raw time courses. Returns false when the session ends here: the protocol
// dialog cancelled, a protocol file name too long for the VTC header, a protocol without
// conditions, or no trial whose window lies within volumes 1..T. A trial whose window leaves
// the time course is never read: the first and the last are discarded with their own log
// lines, any other with a line naming its number.
#pragma once

struct SessionState;

bool prepareTimeCourses(SessionState& s);

// In an announced sweep a session whose raw time courses are those the kept reduction was made
// from (pca_reduction.h) leaves them raw (s.preparationDeferred) and the PCA stage takes the
// kept reduction without normalising them; a stage that needs them prepared after all (other
// answers, no PCA) calls this first, which z-normalises them as prepareTimeCourses would have.
void finishDeferredPreparation(SessionState& s);

// The session's first stage: the current VMR, the VTC the user picks and links to it, the
// optional mask, and the used voxels.
//
// A used voxel is a grid voxel (inside the mask, when one is in use) whose time course does
// not have a mean of exactly 0. On success the state holds the VTC file name and header, the
// grid, the mask or the used-voxel flags, V >= 1 and the raw time courses, and the voxel
// table file "Clustering.vox" is written. Returns false when the session ends here: no VMR,
// no VTC, a cancelled dialog, or no used voxel (also when the header describes no grid). The
// busy cursor is stopped on every way out that finds it shown.
#pragma once

struct SessionState;

bool selectVoxels(SessionState& s);

// Takes used voxels out of the run after selection: for the used voxels numbered r = 1..V
// in grid order, those with keep[r] == 0 have their mask byte or used-voxel flag cleared, so
// that later stages (and the maps, which hold 0 there) see them as voxels not used. V and the
// arrays with a row per voxel are the caller's to shrink.
void releaseUsedVoxels(SessionState& s, const unsigned char* keep);

#!/usr/bin/env python3
"""The whole clustering of a run as a short nibabel + NumPy script does it, the peer of one
mzhost run: read the run and the mask, keep the masked voxels whose mean is not 0, z-normalise
each time course, optionally remove the spatial mean and reduce by numpy.linalg.svd in double
(K components by number, or by share of the singular values' sum), cluster by vectorised fuzzy
c-means (float64, fuzzifier 1.25, stop when the objective changes by less than 1e-4, at most
2500 iterations) and save the memberships as a NIfTI image of C volumes. Its threads are
NumPy's BLAS threads, set by the caller.

Usage: peer_whole_run.py RUN.nii.gz MASK.nii.gz none|number:K|share:P C OUT.nii.gz
"""
import sys

import nibabel as nib
import numpy as np

M = 1.25


def reduce(z, pca):
    if pca == "none":
        return z
    x = z - z.mean(axis=0)
    u, s, _ = np.linalg.svd(x, full_matrices=False)
    kind, value = pca.split(":")
    if kind == "number":
        k = int(value)
    else:
        share = np.cumsum(s) * 100.0 / s.sum()
        k = int(np.searchsorted(share, float(value)) + 1)
    return u[:, :k] * s[:k]


def fuzzy_cmeans(Y, C, rng):
    U = rng.random((C, Y.shape[0]))
    U /= U.sum(axis=0)
    y2 = (Y ** 2).sum(axis=1)
    last = None
    for _ in range(2500):
        Um = U ** M
        centres = (Um @ Y) / Um.sum(axis=1, keepdims=True)
        d2 = y2[None, :] - 2.0 * (centres @ Y.T) + (centres ** 2).sum(axis=1)[:, None]
        np.maximum(d2, 1e-300, out=d2)
        objective = float((Um * d2).sum())
        w = d2 ** (-1.0 / (M - 1.0))
        U = w / w.sum(axis=0)
        if last is not None and abs(objective - last) < 1e-4:
            break
        last = objective
    return U


def main():
    run_path, mask_path, pca, clusters, out = sys.argv[1:6]
    run = nib.load(run_path)
    data = np.asanyarray(run.dataobj)
    inside = np.asanyarray(nib.load(mask_path).dataobj) > 0
    series = data[inside].astype(np.float64)
    used = series.mean(axis=1) != 0
    series = series[used]
    z = (series - series.mean(axis=1, keepdims=True)) / series.std(axis=1, ddof=1, keepdims=True)
    Y = reduce(z, pca)
    U = fuzzy_cmeans(Y, int(clusters), np.random.default_rng(1))
    maps = np.zeros(inside.shape + (int(clusters),), dtype=np.float32)
    where = np.argwhere(inside)[used]
    maps[where[:, 0], where[:, 1], where[:, 2], :] = 10.0 * U.T
    nib.save(nib.Nifti1Image(maps, run.affine), out)


if __name__ == "__main__":
    main()

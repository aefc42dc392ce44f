#!/usr/bin/env python3
"""The reduction alone, as a scikit-learn user does it: read the run and the mask with nibabel,
z-normalise the masked time courses (voxels whose mean is not 0), then time only
PCA(n_components=K, svd_solver=SOLVER).fit_transform of that V x T float64 matrix. Prints
"SAMPLE seconds". Its threads are those of NumPy's BLAS, set by the caller.

Usage: peer_reduction.py RUN.nii.gz MASK.nii.gz K randomized|full|covariance_eigh
"""
import sys
import time

import nibabel as nib
import numpy as np
from sklearn.decomposition import PCA


def main():
    run_path, mask_path, k, solver = sys.argv[1:5]
    data = np.asanyarray(nib.load(run_path).dataobj)
    inside = np.asanyarray(nib.load(mask_path).dataobj) > 0
    series = data[inside].astype(np.float64)
    series = series[series.mean(axis=1) != 0]
    z = (series - series.mean(axis=1, keepdims=True)) / series.std(axis=1, ddof=1, keepdims=True)
    start = time.perf_counter()
    PCA(n_components=int(k), svd_solver=solver, random_state=0).fit_transform(z)
    print("SAMPLE\t%.9f" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()

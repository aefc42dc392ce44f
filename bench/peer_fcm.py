#!/usr/bin/env python3
"""One fuzzy c-means iteration in NumPy, vectorised as a user would write it: float64, all
clusters in one array expression, the squared distances through one matrix product (BLAS),
fuzzifier 1.25. Runs on the data of one fresh process and prints "SAMPLE seconds": the median
of 15 iterations after 3 untimed ones. Its threads are those of NumPy's BLAS, set by the
caller (OPENBLAS_NUM_THREADS, OMP_NUM_THREADS).

Usage: peer_fcm.py V K C
"""
import sys
import time

import numpy as np

M = 1.25


def iteration(Y, U, y2):
    Um = U ** M                                     # C x V
    centres = (Um @ Y) / Um.sum(axis=1, keepdims=True)
    d2 = y2[None, :] - 2.0 * (centres @ Y.T) + (centres ** 2).sum(axis=1)[:, None]
    np.maximum(d2, 1e-300, out=d2)
    w = d2 ** (-1.0 / (M - 1.0))                    # distance ** (-2 / (m - 1))
    objective = float((Um * d2).sum())
    return w / w.sum(axis=0), objective


def main():
    V, K, C = (int(a) for a in sys.argv[1:4])
    rng = np.random.default_rng(1234 + V + K + C)
    centres = 3.0 * rng.standard_normal((C, K))
    group = (np.arange(1, V + 1) * 2654435761) % C
    Y = centres[group] + rng.standard_normal((V, K)) * 2.0 / np.sqrt(np.arange(1, K + 1))
    y2 = (Y ** 2).sum(axis=1)
    U = rng.random((C, V))
    U /= U.sum(axis=0)
    for _ in range(3):
        U, _ = iteration(Y, U, y2)
    times = []
    for _ in range(15):
        start = time.perf_counter()
        U, _ = iteration(Y, U, y2)
        times.append(time.perf_counter() - start)
    print("SAMPLE\t%.9f" % float(np.median(times)), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""One fuzzy c-means iteration written with NumPy in float64 on one thread, against ours.

The iteration is the same rule as the library's: weighted memberships U**1.25, centres as
weighted means of the rows, Euclidean distances, the objective, new memberships D**-8
normalised per voxel. Our time and the time of our pow calls alone come from
`bench_fcm --iteration V K C` in the build folder named by MZ_BENCH_BUILD (default: build).
Prints result rows in the format of bench_common.h.
"""
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

try:
    import numpy as np
except ImportError:
    # The interpreter first on the path may be a private one without NumPy; the system's
    # interpreter is the one the distribution's NumPy package serves.
    system = "/usr/bin/python3"
    if os.path.exists(system) and os.path.realpath(sys.executable) != os.path.realpath(system):
        os.execv(system, [system] + sys.argv)
    print("bench_fcm_numpy: NumPy is not installed; no rows", file=sys.stderr)
    sys.exit(0)


def iteration(Y, U):
    UW = U ** 1.25
    weights = UW.sum(axis=1)
    W = (UW @ Y) / weights[:, None]
    D = np.empty_like(U)
    for i in range(U.shape[0]):
        difference = Y - W[i]
        D[i] = np.sqrt(np.einsum("jk,jk->j", difference, difference))
    J = float(np.sum(D * D * UW))
    Unew = D ** -8.0
    Unew /= Unew.sum(axis=0)
    return Unew, W, J


def grouped_rows(V, K, C, rng):
    centres = 3.0 * rng.standard_normal((C, K))
    groups = (np.arange(1, V + 1, dtype=np.uint64) * 2654435761 % C).astype(np.int64)
    noise = rng.standard_normal((V, K)) * (2.0 / np.sqrt(np.arange(1, K + 1)))
    return (centres[groups] + noise).astype(np.float32).astype(np.float64)


def best_of(fn, budget):
    start = time.perf_counter()
    fn()
    first = time.perf_counter() - start
    best = first
    for _ in range(max(1, min(20, int(budget / max(first, 1e-6))))):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def ours(V, K, C):
    build = os.environ.get("MZ_BENCH_BUILD", "build")
    program = os.path.join(build, "bin", "bench_fcm")
    out = subprocess.run([program, "--iteration", str(V), str(K), str(C)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def main():
    rng = np.random.default_rng(7)
    for V in (5000, 50000, 200000):
        for K in (10, 200):
            for C in (4, 8):
                Y = grouped_rows(V, K, C, rng)
                U = rng.random((C, V))
                U /= U.sum(axis=0)
                # Start from memberships one iteration in, as in a running clustering.
                U, _, _ = iteration(Y, U)
                # Ours and NumPy's alternate, each keeping its best, so that a slow spell of
                # the machine does not fall on one side only.
                first_ours, first_pows = ours(V, K, C)
                seconds = best_of(lambda: iteration(Y, U), 0.5)
                second_ours, second_pows = ours(V, K, C)
                seconds = min(seconds, best_of(lambda: iteration(Y, U), 0.5))
                our_seconds = min(first_ours, second_ours)
                pow_seconds = min(first_pows, second_pows)
                note = ""
                if V == 50000 and C == 4:
                    ratio = seconds / our_seconds
                    note = "goal >= 5x: met" if ratio >= 5 else (
                        "goal >= 5x: not met; floor: our iteration makes 2·C·V library pow "
                        "calls, which alone take %.4f s (NumPy's vectorised power is another function, "
                        "whose results differ in the last bit), so at most %.2fx" % (pow_seconds, seconds / pow_seconds))
                print("ROW\tfuzzy c-means, one iteration, V=%d K=%d C=%d\t%.6g\t"
                      "NumPy %s float64, 1 thread\t%.6g\t%s"
                      % (V, K, C, our_seconds, np.__version__, seconds, note), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""nclu3D against scipy.ndimage.label with 26-connectivity, on the volumes of bench_labelling.cpp.

The volumes are built as that program builds them, in exact integer arithmetic: a 10-bit noise
per voxel (the top ten bits of a 32-bit mix of the flat index i = x + nx * (y + ny * z)), summed
over windows of 5 voxels along x, then y, then z, twice (zero outside the grid); the m voxels of
largest sum, ties to the lower index, are the blobs. Our nclu3D is called from here through
ctypes on the built plug-in library, so both sides are timed the same way in the same process,
one thread each. nclu3D gets the float map with every voxel's coordinates and thresholds it
itself; scipy.ndimage.label gets the boolean volume of the blobs, already thresholded, with the
structure np.ones((3, 3, 3)).

Prints rows in the format of bench_common.h. The build folder comes from MZ_BENCH_BUILD
(default "build"), relative to the current folder.
"""
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

try:
    import numpy as np
    import scipy
    import scipy.ndimage
except ImportError:
    # Debian's python3-numpy and python3-scipy belong to the system interpreter; another
    # python3 found first on PATH may lack them.
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
        os.execv(system, [system] + sys.argv)
    raise

import ctypes
import time

BUDGET = 1.0  # seconds per case and side
GRIDS = [(64, 64, 40), (128, 128, 80)]
COUNTS = [1000, 3000, 10000, 30000, 100000]


def blob_field(nx, ny, nz, seed):
    """The smoothed noise as exact int64 sums, indexed [z, y, x]."""
    i = np.arange(nx * ny * nz, dtype=np.uint32)
    with np.errstate(over="ignore"):
        h = (i + np.uint32(seed) * np.uint32(0x9E3779B9)) * np.uint32(0x9E3779B1)
        h ^= h >> np.uint32(16)
        h *= np.uint32(0x85EBCA6B)
        h ^= h >> np.uint32(13)
        h *= np.uint32(0xC2B2AE35)
        h ^= h >> np.uint32(16)
    u = (h >> np.uint32(22)).astype(np.int64).reshape(nz, ny, nx)
    for _ in range(2):
        for axis in (2, 1, 0):  # x, then y, then z
            pad = [(0, 0)] * 3
            pad[axis] = (2, 2)
            padded = np.pad(u, pad)
            length = u.shape[axis]
            u = sum(np.take(padded, np.arange(d, d + length), axis=axis) for d in range(5))
    return u


def best_of(repetitions, run):
    best = float("inf")
    for _ in range(max(1, repetitions)):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def timed(run):
    first = best_of(1, run)
    repetitions = max(1, min(50, int(BUDGET / first))) if first > 0 else 10
    return min(first, best_of(repetitions, run))


def row(case, ours, comparison, theirs, note):
    print("ROW\t%s\t%.6g\t%s\t%.6g\t%s" % (case, ours, comparison, theirs, note), flush=True)


def main():
    build = os.environ.get("MZ_BENCH_BUILD", "build")
    library = ctypes.CDLL(os.path.join(os.path.abspath(build), "lib", "libClusteringPlugin.so"))
    # int nclu3D(float*, int**, int, float, int, int*), C++ linkage
    nclu3d = library._Z6nclu3DPfPPiifiS0_
    nclu3d.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_float,
                       ctypes.c_int, ctypes.c_void_p]
    nclu3d.restype = ctypes.c_int
    structure = np.ones((3, 3, 3))

    for nx, ny, nz in GRIDS:
        n = nx * ny * nz
        ranked = np.lexsort((np.arange(n), -blob_field(nx, ny, nz, 1).ravel()))
        # Every voxel's coordinates in grid order, and the row pointers nclu3D walks.
        v = np.arange(n)
        coords = np.ascontiguousarray(
            np.stack([v % nx, (v // nx) % ny, v // (nx * ny)], axis=1).astype(np.int32))
        rows = coords.ctypes.data + coords.strides[0] * np.arange(n, dtype=np.uint64)
        for m in COUNTS:
            values = np.zeros(n, dtype=np.float32)
            values[ranked[:m]] = 1.0
            result = np.zeros(n, dtype=np.int32)
            blobs = values.reshape(nz, ny, nx) > 0.5
            kept = [0]

            def ours():
                kept[0] = nclu3d(values.ctypes.data, rows.ctypes.data, n, 0.5, 1,
                                 result.ctypes.data)

            def theirs():
                return scipy.ndimage.label(blobs, structure=structure)

            ours_seconds = timed(ours)
            theirs_seconds = timed(theirs)
            labels, components = theirs()
            # Every supra-threshold voxel lies in a cluster of ours (minimum size 1), and no
            # cluster of ours is larger than the component it lies in: ours may split a
            # component (storage order), never join two.
            component_size = np.bincount(labels.ravel())[labels.ravel()]
            labelled = (int(np.count_nonzero(result)) == m and kept[0] >= components
                        and bool(np.all(result[blobs.ravel()] <= component_size[blobs.ravel()])))
            note = "SciPy %s, components: %d; ours through ctypes, clusters kept: %d" % (
                scipy.__version__, components, kept[0])
            if not labelled:
                note += "; LABELLINGS DISAGREE"
            if m == 100000:
                note += "; goal within 3x of SciPy: %s" % (
                    "met" if ours_seconds <= 3.0 * theirs_seconds else "NOT met")
            row("nclu3D %dx%dx%d, %d above threshold" % (nx, ny, nz, m), ours_seconds,
                "scipy.ndimage.label, 26-connectivity", theirs_seconds, note)


if __name__ == "__main__":
    main()

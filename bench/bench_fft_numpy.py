#!/usr/bin/env python3
"""four1 against numpy.fft.fft, per transform, from 2^10 to 2^20 complex values, one thread.

Our four1 is called from here through ctypes on the built plug-in library, so both sides are
timed the same way in the same process. The input is complex64; NumPy's FFT computes in double
precision (complex128) and returns complex128, so its time includes that widening and the
allocation of its result, which is what a caller of numpy.fft.fft pays per transform. Each call
of four1 gets a fresh copy of the input (not timed), as in bench_fft.cpp.

Prints rows in the format of bench_common.h. The build folder comes from MZ_BENCH_BUILD
(default "build"), relative to the current folder.
"""
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

try:
    import numpy as np
except ImportError:
    # Debian's python3-numpy belongs to the system interpreter; another python3 found first on
    # PATH may lack it.
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
        os.execv(system, [system] + sys.argv)
    raise

import ctypes
import time

BUDGET = 0.5  # seconds per case and side


def best_of_fresh(repetitions, setup, run):
    best = float("inf")
    for _ in range(max(1, repetitions)):
        setup()
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def time_fresh(setup, run):
    first = best_of_fresh(1, setup, run)
    repetitions = max(1, min(50, int(BUDGET / first))) if first > 0 else 10
    return min(first, best_of_fresh(repetitions, setup, run))


def row(case, ours, comparison, theirs, note):
    print("ROW\t%s\t%.6g\t%s\t%.6g\t%s" % (case, ours, comparison, theirs, note), flush=True)


def main():
    build = os.environ.get("MZ_BENCH_BUILD", "build")
    library = ctypes.CDLL(os.path.join(os.path.abspath(build), "lib", "libClusteringPlugin.so"))
    four1 = library._Z5four1Pfmi  # void four1(float*, unsigned long, int), C++ linkage
    four1.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
    four1.restype = None

    rng = np.random.default_rng(2024)
    for bits in range(10, 21):
        n = 1 << bits
        x = (rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)).astype(np.complex64)
        work = np.empty_like(x)
        # four1 addresses data[1..2N]: hand it the address one float before the first value.
        data = work.ctypes.data - ctypes.sizeof(ctypes.c_float)

        ours = time_fresh(lambda: np.copyto(work, x), lambda: four1(data, n, 1))
        # numpy.fft.fft has the negative exponent and four1 with s = +1 the positive one; both
        # cost the same. The values are checked through X+(k) = conj(fft(conj(x)))(k).
        want = np.conj(np.fft.fft(np.conj(x.astype(np.complex128))))
        agree = np.max(np.abs(work - want)) <= 1e-4 * np.max(np.abs(want))
        theirs = time_fresh(lambda: None, lambda: np.fft.fft(x))

        note = "NumPy %s, complex64 in, complex128 inside and out; ours through ctypes" % (
            np.__version__)
        if not agree:
            note += "; TRANSFORMS DIFFER"
        note += "; goal faster than NumPy: %s" % ("met" if theirs > ours else "NOT met")
        row("four1 N=2^%d" % bits, ours, "numpy.fft.fft", theirs, note)


if __name__ == "__main__":
    main()

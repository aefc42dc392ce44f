#!/usr/bin/env python3
"""scipy.ndimage.label with the 26-neighbourhood on one map, once, in a fresh process, as a
program that labels one map calls it: the map (raw float32, x fastest) is read, and the
threshold and the labelling are timed together. Prints "FRESH seconds components".

Usage: peer_label.py MAP.f32 NX NY NZ THRESHOLD
"""
import sys
import time

import numpy as np
import scipy.ndimage


def main():
    path, nx, ny, nz, threshold = sys.argv[1], *map(int, sys.argv[2:5]), float(sys.argv[5])
    values = np.fromfile(path, dtype=np.float32).reshape(nz, ny, nx)
    structure = np.ones((3, 3, 3), dtype=bool)
    start = time.perf_counter()
    labels, components = scipy.ndimage.label(values > threshold, structure=structure)
    took = time.perf_counter() - start
    print("FRESH %.9f %d" % (took, components), flush=True)


if __name__ == "__main__":
    main()

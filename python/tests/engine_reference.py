"""The C++ engine run from a small C++ program (fuzzy_cmeans_reference), without Python in
between, for the tests to hold the package's results to; and shared test data."""

import os
import subprocess
import tempfile
from dataclasses import dataclass

import numpy as np


@dataclass
class EngineRun:
    memberships: np.ndarray  # samples x clusters, float32
    centres: np.ndarray  # clusters x features, float64
    objective: np.ndarray  # one per iteration, float64
    iterations: int


def run_engine(X32, n_clusters, seed, fuzzifier=1.25, max_iter=2500, tol=1e-4):
    """One run of fuzzyCMeans on the float32 matrix X32, called from C++."""
    X32 = np.ascontiguousarray(X32, dtype=np.float32)
    V, K = X32.shape
    program = os.environ["MZ_FUZZY_CMEANS_REFERENCE"]
    with tempfile.TemporaryDirectory() as work:
        data, out = os.path.join(work, "data"), os.path.join(work, "out")
        with open(data, "wb") as f:
            f.write(np.array([V, K], dtype="<i4").tobytes())
            f.write(X32.astype("<f4").tobytes())
        subprocess.run([program, data, str(n_clusters), str(seed), repr(float(fuzzifier)),
                        str(max_iter), repr(float(tol)), out], check=True)
        raw = open(out, "rb").read()
    iterations = int(np.frombuffer(raw, "<i4", 1)[0])
    offset = 4
    memberships = np.frombuffer(raw, "<f4", V * n_clusters, offset).reshape(V, n_clusters)
    offset += 4 * V * n_clusters
    centres = np.frombuffer(raw, "<f8", n_clusters * K, offset).reshape(n_clusters, K)
    offset += 8 * n_clusters * K
    objective = np.frombuffer(raw, "<f8", iterations, offset)
    return EngineRun(memberships, centres, objective, iterations)


def blobs(n_samples, n_features, n_groups, seed):
    """Samples around n_groups random points, float64, as a user's data would come."""
    rng = np.random.default_rng(seed)
    points = rng.normal(0.0, 4.0, size=(n_groups, n_features))
    return points[rng.integers(0, n_groups, n_samples)] + rng.normal(size=(n_samples, n_features))

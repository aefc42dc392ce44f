"""The estimator gives the C++ engine's results bit for bit: the engine is run from a small C++
program on the same float32 matrix and seed, and every byte is compared."""

import numpy as np
import pytest

from engine_reference import blobs, run_engine
from fuzzy_clustering import FuzzyCMeans

# (samples, features, clusters, seed, fuzzifier): one and many features, one and many
# clusters, a cluster count that is not a whole vector's, the largest seed, other fuzzifiers.
SHAPES = [
    (50, 2, 3, 0, 1.25),
    (203, 5, 4, 12345, 1.25),
    (37, 1, 2, 7, 1.25),
    (120, 10, 7, 4294967295, 1.25),
    (64, 3, 1, 5, 1.25),
    (90, 4, 5, 3, 1.6),
    (75, 20, 3, 11, 2.0),
]


def assert_same_bits(model, run):
    assert model.memberships_.dtype == np.float32
    assert model.cluster_centers_.dtype == np.float64
    assert model.memberships_.tobytes() == run.memberships.tobytes()
    assert model.cluster_centers_.tobytes() == run.centres.tobytes()
    assert model.objective_history_.tobytes() == run.objective.tobytes()
    assert model.n_iter_ == run.iterations
    assert model.objective_ == run.objective[-1]


@pytest.mark.parametrize("V,K,C,seed,m", SHAPES)
def test_fit_equals_the_engine_called_from_cpp(V, K, C, seed, m):
    X = blobs(V, K, 3, seed % 1000)  # float64: the estimator converts it to float32
    model = FuzzyCMeans(n_clusters=C, fuzzifier=m, random_state=seed).fit(X)
    assert_same_bits(model, run_engine(X.astype(np.float32), C, seed, m))
    assert model.seed_ == seed


def test_iteration_limit_equals_the_engines():
    X = blobs(80, 3, 4, 2)
    model = FuzzyCMeans(n_clusters=4, max_iter=7, random_state=9).fit(X)
    assert model.n_iter_ == 7
    assert_same_bits(model, run_engine(X.astype(np.float32), 4, 9, max_iter=7))


@pytest.mark.parametrize("tol", [0.0, 1e-9, 0.5, 1e12])
def test_stop_change_equals_the_engines(tol):
    X = blobs(100, 4, 3, 3)
    model = FuzzyCMeans(n_clusters=3, tol=tol, max_iter=300, random_state=5).fit(X)
    assert_same_bits(model, run_engine(X.astype(np.float32), 3, 5, max_iter=300, tol=tol))
    if tol == 1e12:  # the first test, at iteration 2, stops it
        assert model.n_iter_ == 2


def test_restarts_keep_the_lowest_final_objective_of_seeds_s_and_up():
    X = blobs(150, 2, 5, 4)
    first = 4294967294  # the seeds wrap: 4294967294, 4294967295, 0, 1, ...
    seeds = [(first + k) % 2**32 for k in range(6)]
    runs = [run_engine(X.astype(np.float32), 5, s) for s in seeds]
    finals = [r.objective[-1] for r in runs]
    assert len(set(finals)) > 1, "the starts should end at different objectives"
    kept = int(np.argmin(finals))  # the first among equals
    model = FuzzyCMeans(n_clusters=5, n_init=6, random_state=first).fit(X)
    assert model.seed_ == seeds[kept]
    assert_same_bits(model, runs[kept])


def test_training_memberships_by_the_update_rule_round_to_the_engines():
    # predict_proba applies the engine's rule to the final centres; on the training samples it
    # is the engine's last membership update, before its rounding to float.
    for V, K, C, seed, m in SHAPES:
        X = blobs(V, K, 3, seed % 1000)
        model = FuzzyCMeans(n_clusters=C, fuzzifier=m, random_state=seed).fit(X)
        proba = model.predict_proba(X)
        assert proba.astype(np.float32).tobytes() == model.memberships_.tobytes(), (V, K, C, m)
        np.testing.assert_array_equal(model.labels_, model.predict(X))


@pytest.mark.parametrize("n_jobs", [2, 3, 8, -1, -2])
def test_threads_change_no_bit(n_jobs):
    # Large enough for the engine to split it across up to five threads.
    X = blobs(4000, 10, 5, 8)
    one = FuzzyCMeans(n_clusters=5, random_state=21).fit(X)
    many = FuzzyCMeans(n_clusters=5, random_state=21, n_jobs=n_jobs).fit(X)
    for name in ("memberships_", "cluster_centers_", "objective_history_"):
        assert getattr(many, name).tobytes() == getattr(one, name).tobytes(), name
    assert many.predict_proba(X).tobytes() == one.predict_proba(X).tobytes()

"""The estimator's behaviour: memberships of new samples, the zero-distance limit, seeds,
scores, the fuzzifier estimate, and errors that say what is wrong."""

import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

from engine_reference import blobs
from fuzzy_clustering import FuzzyCMeans, estimate_fuzzifier


def numpy_memberships(X, centres, m):
    """The update rule written in NumPy, u_ij = 1 / sum_k (d_ij / d_ik)^(2 / (m - 1)), for
    samples at a positive distance from every centre."""
    X = np.asarray(X, dtype=np.float32).astype(np.float64)
    d = np.sqrt(((X[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2))
    ratios = (d[:, :, None] / d[:, None, :]) ** (2.0 / (m - 1.0))
    return 1.0 / ratios.sum(axis=2)


def fitted(centres, m=1.25):
    """An estimator whose centres are set by hand, to put samples exactly on them."""
    centres = np.asarray(centres, dtype=np.float64)
    model = FuzzyCMeans(n_clusters=len(centres), fuzzifier=m, random_state=0)
    model.fit(blobs(10 * len(centres), centres.shape[1], len(centres), 0))
    model.cluster_centers_ = centres
    return model


@pytest.mark.parametrize("m", [1.25, 1.5, 3.0])
def test_memberships_of_new_samples_follow_the_update_rule(m):
    X = blobs(120, 3, 3, 1)
    model = FuzzyCMeans(n_clusters=3, fuzzifier=m, random_state=2).fit(X)
    new = blobs(40, 3, 3, 99)
    proba = model.predict_proba(new)
    np.testing.assert_allclose(proba, numpy_memberships(new, model.cluster_centers_, m),
                               rtol=1e-12, atol=1e-300)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=4e-16)
    np.testing.assert_array_equal(model.transform(new), proba)
    np.testing.assert_array_equal(model.predict(new), np.argmax(proba, axis=1))


# (sample, expected memberships) for centres (0, 0), (0, 0), (3, 4): on two centres at once,
# on one, next to one (the inverse powers overflow), far from all (they underflow).
CENTRES = [[0.0, 0.0], [0.0, 0.0], [3.0, 4.0]]
LIMITS = [
    ([0.0, 0.0], [0.5, 0.5, 0.0]),
    ([3.0, 4.0], [0.0, 0.0, 1.0]),
    ([3.0, 4.0 + 1e-6], [0.0, 0.0, 1.0]),
    ([1e-44, 0.0], [0.5, 0.5, 0.0]),
]


@pytest.mark.parametrize("sample,expected", LIMITS)
def test_zero_distance_takes_the_rules_limit(sample, expected):
    proba = fitted(CENTRES).predict_proba([sample])
    assert np.isfinite(proba).all()
    np.testing.assert_allclose(proba[0], expected, rtol=0, atol=1e-12)
    assert proba.sum() == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("m", [1.25, 2.0])
def test_far_samples_keep_finite_memberships(m):
    # Distances near 1e38: to the power -8 they leave the range of double altogether.
    model = fitted([[0.0, 0.0], [1e38, 0.0]], m)
    proba = model.predict_proba([[1e38, 1e38], [-3e38, 0.0]])
    assert np.isfinite(proba).all()
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-15)
    assert np.argmax(proba[1]) == 0


@pytest.mark.parametrize("rows,C", [
    ([[1.0, 2.0]] * 6, 2),  # every sample on every centre
    ([[0.0, 0.0]] * 5 + [[1.0, 1.0]] * 5, 3),  # more clusters than distinct points
    ([[0.0]] * 3 + [[1e30]] * 3, 2),  # extreme scale
])
def test_degenerate_data_give_numbers(rows, C):
    model = FuzzyCMeans(n_clusters=C, random_state=4).fit(rows)
    assert np.isfinite(model.memberships_).all() and np.isfinite(model.cluster_centers_).all()
    np.testing.assert_allclose(model.memberships_.sum(axis=1), 1.0, atol=1e-6)
    assert np.isfinite(model.objective_)


def test_the_drawn_seed_is_recorded_and_repeats_the_fit():
    X = blobs(60, 2, 3, 5)
    drawn = FuzzyCMeans(n_clusters=3).fit(X)
    assert 0 <= drawn.seed_ < 2**32
    again = FuzzyCMeans(n_clusters=3, random_state=drawn.seed_).fit(X)
    assert again.memberships_.tobytes() == drawn.memberships_.tobytes()
    generator = np.random.RandomState(17)
    seeded = FuzzyCMeans(n_clusters=3, random_state=generator).fit(X)
    assert seeded.seed_ == np.random.RandomState(17).randint(2**32, dtype=np.int64)


def test_score_is_minus_the_objective():
    X = blobs(100, 3, 3, 6)
    model = FuzzyCMeans(n_clusters=3, random_state=1).fit(X)
    new = blobs(30, 3, 3, 7)
    u = numpy_memberships(new, model.cluster_centers_, 1.25)
    X64 = new.astype(np.float32).astype(np.float64)
    d2 = ((X64[:, None, :] - model.cluster_centers_[None, :, :]) ** 2).sum(axis=2)
    assert model.score(new) == pytest.approx(-(d2 * u**1.25).sum(), rel=1e-12)
    # The objective of the fit weighs the memberships that gave the last centres, so its
    # minus lies near the score of the training samples, not on it.
    assert model.score(X) == pytest.approx(-model.objective_, rel=1e-3)


def schwaemmle_jensen(N, D):
    """The estimate's formula, typed in from its paper's form (independent of the C++)."""
    return (1 + (1418 / N + 22.05) * D**-2
            + (12.33 / N + 0.243) * D ** (-0.0406 * math.log(N) - 0.1134))


@pytest.mark.parametrize("N,D", [(1000, 10), (30000, 50), (200, 3), (50, 1)])
def test_auto_fuzzifier_is_the_estimate_held_to_3(N, D):
    assert estimate_fuzzifier(N, D) == pytest.approx(schwaemmle_jensen(N, D), rel=1e-14)
    X = blobs(N if N <= 1000 else 1000, D, 3, 1)
    model = FuzzyCMeans(n_clusters=3, fuzzifier="auto", random_state=0).fit(X)
    assert model.fuzzifier_ == pytest.approx(min(schwaemmle_jensen(len(X), D), 3.0), rel=1e-14)


def test_fitted_estimator_survives_pickling():
    X = blobs(50, 2, 2, 3)
    model = FuzzyCMeans(random_state=8).fit(X)
    copy = pickle.loads(pickle.dumps(model))
    assert copy.predict_proba(X).tobytes() == model.predict_proba(X).tobytes()


BAD_FITS = [
    ({}, [[0.0, np.nan], [1.0, 2.0]], "NaN"),
    ({}, [[0.0, np.inf], [1.0, 2.0]], "infinite"),
    ({}, [[0.0, -np.inf], [1.0, 2.0]], "infinite"),
    ({}, [[0.0, 1e39], [1.0, 2.0]], "float32"),
    ({"n_clusters": 3}, [[0.0, 1.0], [1.0, 2.0]], "at least 3 samples"),
    ({"n_clusters": 0}, [[0.0], [1.0]], "n_clusters"),
    ({"n_clusters": 2.0}, [[0.0], [1.0]], "n_clusters"),
    ({"fuzzifier": 1.0}, [[0.0], [1.0]], "fuzzifier"),
    ({"fuzzifier": 0.5}, [[0.0], [1.0]], "fuzzifier"),
    ({"fuzzifier": 3.01}, [[0.0], [1.0]], "fuzzifier"),
    ({"fuzzifier": np.nan}, [[0.0], [1.0]], "fuzzifier"),
    ({"fuzzifier": "large"}, [[0.0], [1.0]], "fuzzifier"),
    ({"max_iter": 0}, [[0.0], [1.0]], "max_iter"),
    ({"max_iter": 2501}, [[0.0], [1.0]], "max_iter"),
    ({"tol": -1.0}, [[0.0], [1.0]], "tol"),
    ({"n_init": 0}, [[0.0], [1.0]], "n_init"),
    ({"random_state": -1}, [[0.0], [1.0]], "random_state"),
    ({"random_state": 2**32}, [[0.0], [1.0]], "random_state"),
    ({"n_jobs": 0}, [[0.0], [1.0]], "n_jobs"),
    ({"n_jobs": 2**40}, [[0.0], [1.0]], "n_jobs"),
    ({"n_jobs": -2**40}, [[0.0], [1.0]], "n_jobs"),
]


@pytest.mark.parametrize("n_samples,n_features", [(10**12, 10**12), (10, 2**31), (0, 3)])
def test_fuzzifier_estimate_out_of_range_raises_value_error(n_samples, n_features):
    with pytest.raises(ValueError) as error:
        estimate_fuzzifier(n_samples, n_features)
    assert_one_sentence(error, "samples and features")


def assert_one_sentence(error, word):
    message = str(error.value)
    assert word in message
    assert "\n" not in message and message.endswith(".")
    assert message.count(". ") + message.count("; ") <= 1, message


@pytest.mark.parametrize("params,X,word", BAD_FITS)
def test_bad_fits_raise_one_clear_value_error(params, X, word):
    with np.errstate(all="raise"), pytest.raises(ValueError) as error:
        FuzzyCMeans(**params).fit(np.array(X, dtype=np.float64))
    assert_one_sentence(error, word)


@pytest.mark.parametrize("method", ["predict", "predict_proba", "transform", "score"])
@pytest.mark.parametrize("X,word", [
    ([[np.nan, 0.0]], "NaN"),
    ([[np.inf, 0.0]], "infinite"),
    ([[0.0, 0.0, 0.0]], "features"),
])
def test_bad_new_samples_raise_a_value_error(method, X, word):
    model = FuzzyCMeans(random_state=0).fit(blobs(20, 2, 2, 0))
    with pytest.raises(ValueError, match=word):
        getattr(model, method)(np.array(X))


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit allows")
def test_too_little_memory_is_a_memory_error_not_the_end_of_python():
    # In a child whose address space may grow by 600 MB: the engine would need 1.7 GB more.
    code = (
        "import resource, numpy as np\n"
        "from fuzzy_clustering import FuzzyCMeans\n"
        "X = np.ones((1000000, 10), dtype=np.float32)\n"
        "size = [l for l in open('/proc/self/status') if l.startswith('VmSize')][0]\n"
        "limit = int(size.split()[1]) * 1024 + (600 << 20)\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "try:\n"
        "    FuzzyCMeans(n_clusters=100, random_state=0).fit(X)\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "MemoryError"

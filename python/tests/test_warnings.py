"""Warnings the Python way: a degenerate fit raises DegenerateClusteringWarning for each of the
three conditions mzhost names, with its advice, and records what it found in degenerate_; a fit
stopped by max_iter raises scikit-learn's ConvergenceWarning; a good fit raises neither."""

import warnings

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning

from engine_reference import blobs
from fuzzy_clustering import DegenerateClusteringWarning, FuzzyCMeans
from fuzzy_clustering._degenerate import find_degenerate


def fit_recording(model, X):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit(X)
    return [w for w in caught if issubclass(w.category, (DegenerateClusteringWarning,
                                                          ConvergenceWarning))]


def test_a_good_fit_warns_of_nothing():
    X = blobs(300, 3, 3, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = FuzzyCMeans(n_clusters=3, random_state=1).fit(X)
    assert model.degenerate_ == {}


def test_noise_in_many_dimensions_ends_at_the_grand_mean_and_says_so():
    # White noise in 200 dimensions at the fuzzifier 1.25: every memberships near 1/4, the
    # centres on the grand mean, the case of a whole z-scored run.
    X = np.random.default_rng(0).normal(size=(400, 200))
    model = FuzzyCMeans(n_clusters=4, random_state=3)
    caught = fit_recording(model, X)
    messages = [str(w.message) for w in caught if w.category is DegenerateClusteringWarning]
    assert "uniform_memberships" in model.degenerate_
    assert "close_centres" in model.degenerate_
    found = model.degenerate_["uniform_memberships"]
    assert found["one_over_c"] == 0.25 and found["tolerance"] == 1e-3
    assert abs(found["partition_coefficient"] - 0.25) <= 1e-3
    assert len(messages) == len(model.degenerate_)
    for message in messages:
        assert message.startswith("The clustering is degenerate: ")
        assert "fuzzifier='auto'" in message and "PCA" in message
        assert "\n" not in message


# (samples, memberships, centres, what is found), clusters from 0; the figures of each case
# worked by hand.
CASES = [
    # Two clear groups: nothing.
    ([[0.0], [0.0], [10.0], [10.0]], [[1, 0], [1, 0], [0, 1], [0, 1]], [[0.0], [10.0]], {}),
    # Memberships 1/2 within 5e-4: the coefficient is 0.5000005, within 1e-3 of 1/2.
    ([[0.0], [10.0]], [[0.5005, 0.4995], [0.4995, 0.5005]], [[0.0], [10.0]],
     {"uniform_memberships": {"partition_coefficient": pytest.approx(0.5000005, abs=1e-12),
                              "one_over_c": 0.5, "tolerance": 1e-3}}),
    # Spread sqrt(50 / 3) = 4.08; centres 0.03 apart, under 1 % of it.
    ([[0.0], [5.0], [10.0]], [[0.9, 0.1, 0.0], [0.1, 0.8, 0.1], [0.0, 0.1, 0.9]],
     [[5.0], [5.03], [10.0]],
     {"close_centres": {"clusters": [0, 1], "distance": pytest.approx(0.03),
                        "data_spread": pytest.approx((50 / 3) ** 0.5), "fraction": 0.01}}),
    # Cluster 1 is nobody's largest.
    ([[0.0], [10.0]], [[0.6, 0.3, 0.1], [0.1, 0.3, 0.6]], [[0.0], [5.0], [10.0]],
     {"empty_clusters": [1]}),
    # All samples alike: spread 0 and centres on each other.
    ([[1.0], [1.0]], [[1.0, 0.0], [1.0, 0.0]], [[1.0], [1.0]],
     {"close_centres": {"clusters": [0, 1], "distance": 0.0, "data_spread": 0.0,
                        "fraction": 0.01},
      "empty_clusters": [1]}),
]


@pytest.mark.parametrize("X,u,centres,expected", CASES)
def test_the_three_checks_and_their_figures(X, u, centres, expected):
    u = np.array(u, dtype=np.float64)
    found = find_degenerate(np.array(X, dtype=np.float32), u, np.argmax(u, axis=1),
                            np.array(centres))
    assert found == expected


def test_one_cluster_is_never_degenerate():
    model = FuzzyCMeans(n_clusters=1, random_state=0)
    assert fit_recording(model, blobs(30, 2, 1, 0)) == []
    assert model.degenerate_ == {}


def test_reaching_max_iter_is_a_convergence_warning_and_settling_on_it_is_not():
    X = blobs(200, 4, 4, 5)
    free = FuzzyCMeans(n_clusters=4, random_state=2).fit(X)
    assert free.n_iter_ > 3
    # Stopped one iteration short of settling: warned.
    short = FuzzyCMeans(n_clusters=4, random_state=2, max_iter=free.n_iter_ - 1)
    caught = fit_recording(short, X)
    assert [w.category for w in caught] == [ConvergenceWarning]
    assert f"max_iter={free.n_iter_ - 1}" in str(caught[0].message)
    # Settled on the very last iteration allowed: not warned.
    exact = FuzzyCMeans(n_clusters=4, random_state=2, max_iter=free.n_iter_)
    assert fit_recording(exact, X) == []
    assert exact.n_iter_ == free.n_iter_

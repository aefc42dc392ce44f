"""Fits in several Python threads at once: each gives what it gives alone, and none touches the
C library's rand() that other code in the process draws from."""

import ctypes
import ctypes.util
import threading

import numpy as np

from engine_reference import blobs
from fuzzy_clustering import FuzzyCMeans

FITTED = ("memberships_", "cluster_centers_", "objective_history_", "n_iter_")


def same_fit(a, b):
    for name in FITTED:
        x, y = getattr(a, name), getattr(b, name)
        if np.asarray(x).tobytes() != np.asarray(y).tobytes():
            return False
    return True


def test_two_fits_in_two_threads_give_what_they_give_one_at_a_time():
    X = blobs(6000, 12, 5, 3)
    settings = [dict(random_state=11, n_jobs=2), dict(random_state=12, n_jobs=1)]
    alone = [FuzzyCMeans(n_clusters=5, max_iter=300, **s).fit(X) for s in settings]

    together = [None, None]
    inside = threading.Barrier(2)
    errors = []

    def fit(index):
        try:
            inside.wait()  # both start together
            together[index] = FuzzyCMeans(n_clusters=5, max_iter=300, **settings[index]).fit(X)
        except Exception as error:  # reported below, not lost in the thread
            errors.append(error)

    threads = [threading.Thread(target=fit, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for a, b in zip(alone, together):
        assert same_fit(a, b)
    assert not same_fit(alone[0], alone[1]), "two seeds, two different starts"


def test_a_fit_leaves_the_c_librarys_rand_alone():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.srand(2024)
    expected = [libc.rand() for _ in range(3)]

    libc.srand(2024)
    seen = [libc.rand()]
    FuzzyCMeans(n_clusters=3, random_state=2024).fit(blobs(200, 3, 3, 1))
    seen += [libc.rand(), libc.rand()]
    assert seen == expected

"""FuzzyCMeans: the plug-in's fuzzy c-means engine behind scikit-learn's estimator interface."""

import numbers

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin, TransformerMixin
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted

from . import _engine

try:  # scikit-learn 1.6 and later
    from sklearn.utils.validation import validate_data as _sklearn_validate_data
except ImportError:  # earlier releases: the estimator's own method
    _sklearn_validate_data = None

# The fuzzifier range of the command-line host: above 1, at most 3.
LARGEST_FUZZIFIER = _engine.LARGEST_FUZZIFIER
# Seeds are the C library's unsigned int: 0 .. 2**32 - 1.
SEED_LIMIT = 2**32


def estimate_fuzzifier(n_samples, n_features):
    """The fuzzifier the engine estimates for `n_samples` points in `n_features` dimensions.

    The estimate is the largest fuzzifier at which random data of that size still give a
    partition that is not uniform; it grows without bound as the dimensions fall, so
    ``fuzzifier="auto"`` holds it to at most 3, as the command-line host does.
    """
    if not _is_integer(n_samples) or not _is_integer(n_features):
        raise ValueError("n_samples and n_features must be whole numbers.")
    if n_samples < 1 or n_features < 1:
        raise ValueError(f"The fuzzifier estimate needs at least one sample and one feature, "
                         f"got {n_samples} and {n_features}.")
    return _engine.estimate_fuzzifier(int(n_samples), int(n_features))


def _is_integer(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_real(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


class FuzzyCMeans(ClusterMixin, TransformerMixin, BaseEstimator):
    """Fuzzy c-means clustering by the C++ engine of the fMRI clustering plug-in.

    Every sample gets a membership in [0, 1] in every cluster, its memberships summing to 1.
    The centres are weighted by the memberships to the power `fuzzifier`; new memberships
    follow from the distances to the power -2 / (fuzzifier - 1). The iteration starts from
    random memberships drawn by the C library's generator seeded with the run's seed, and stops
    when the objective changes by less than `tol` or after `max_iter` iterations.

    Parameters
    ----------
    n_clusters : int, default=2
        Number of clusters, at least 1 and at most the number of samples.
    fuzzifier : float or "auto", default=1.25
        The fuzzifier m, 1 < m <= 3; "auto" takes the engine's estimate for the data's size,
        held to at most 3.
    max_iter : int, default=2500
        Iteration limit, 1 to 2500.
    tol : float, default=1e-4
        The iteration stops when the objective changes by less than this.
    n_init : int, default=1
        Starts to run, seeded S, S + 1, ... (modulo 2**32); the one with the lowest final
        objective is kept, the first among equals.
    random_state : int, RandomState instance or None, default=None
        An int from 0 to 2**32 - 1 is the seed S itself: the same start as the plug-in's for
        that seed. Otherwise S is drawn from the given (or NumPy's global) generator; it is
        recorded in ``seed_`` either way.
    n_jobs : int or None, default=None
        Threads of the engine; None means 1, -1 every core. The results are the same bits for
        any value.

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features), float64
    memberships_ : ndarray of shape (n_samples, n_clusters), float32
        The engine's final memberships, rounded to float as the plug-in's maps hold them.
    labels_ : ndarray of shape (n_samples,), int64
        The cluster of largest membership of each sample (the lowest among equals).
    objective_ : float
        The objective of the last iteration of the start kept.
    objective_history_ : ndarray of shape (n_iter_,)
        The objective of every iteration of the start kept.
    n_iter_ : int
    fuzzifier_ : float
        The fuzzifier used.
    seed_ : int
        The seed of the start kept: ``FuzzyCMeans(random_state=seed_)`` repeats it.
    n_features_in_ : int
    feature_names_in_ : ndarray of str, only when X has feature names
    """

    def __init__(self, n_clusters=2, fuzzifier=1.25, max_iter=2500, tol=1e-4, n_init=1,
                 random_state=None, n_jobs=None):
        self.n_clusters = n_clusters
        self.fuzzifier = fuzzifier
        self.max_iter = max_iter
        self.tol = tol
        self.n_init = n_init
        self.random_state = random_state
        self.n_jobs = n_jobs

    # ---- fitting ---------------------------------------------------------------------------

    def fit(self, X, y=None):
        """Cluster the rows of X (samples x features, converted to float32)."""
        self._check_parameters()
        X = self._data(X, reset=True)
        n_samples, n_features = X.shape
        if n_samples < self.n_clusters:
            plural = "" if n_samples == 1 else "s"
            raise ValueError(f"FuzzyCMeans with n_clusters={self.n_clusters} needs at least "
                             f"{self.n_clusters} samples, got {n_samples} sample{plural}.")
        fuzzifier = self._fuzzifier_for(n_samples, n_features)
        first_seed = self._first_seed()
        threads = self._threads()

        best = None
        for start in range(self.n_init):
            seed = (first_seed + start) % SEED_LIMIT
            run = _engine.fit(X, self.n_clusters, seed, fuzzifier, self.max_iter, self.tol,
                              threads)
            if best is None or _beats(run[2][-1], best[1][2][-1]):
                best = (seed, run)
        seed, (memberships, centres, history, iterations) = best
        if not (np.isfinite(memberships).all() and np.isfinite(centres).all()):
            raise ValueError("The clustering of X reached values that are not numbers; "
                             "rescale X (z-score it, for example) and fit again.")

        self.cluster_centers_ = centres
        self.memberships_ = memberships
        # From the memberships in double precision, so that labels_ equals predict(X).
        self.labels_ = self._labels(_engine.memberships(X, centres, fuzzifier))
        self.objective_ = float(history[-1])
        self.objective_history_ = history
        self.n_iter_ = int(iterations)
        self.fuzzifier_ = float(fuzzifier)
        self.seed_ = int(seed)
        return self

    # ---- new samples -----------------------------------------------------------------------

    def predict_proba(self, X):
        """Memberships (float64, samples x clusters) of the samples of X in the fitted clusters,
        by the engine's update rule: rows sum to 1; a sample on one or more centres is shared
        equally among them."""
        check_is_fitted(self)
        X = self._data(X, reset=False)
        return _engine.memberships(X, self.cluster_centers_, self.fuzzifier_)

    def transform(self, X):
        """The memberships of the samples of X, as predict_proba."""
        return self.predict_proba(X)

    def predict(self, X):
        """The cluster of largest membership of each sample of X (the lowest among equals)."""
        return self._labels(self.predict_proba(X))

    def score(self, X, y=None):
        """Minus the fuzzy c-means objective of X for the fitted centres: the sum over clusters
        and samples of distance squared times membership to the power of the fuzzifier, with
        the memberships of predict_proba. Higher is better."""
        check_is_fitted(self)
        X = self._data(X, reset=False)
        return -_engine.objective(X, self.cluster_centers_, self.fuzzifier_)

    # ---- checks ----------------------------------------------------------------------------

    def _check_parameters(self):
        if not _is_integer(self.n_clusters) or self.n_clusters < 1:
            raise ValueError(f"n_clusters must be a whole number of at least 1, got "
                             f"{self.n_clusters!r}.")
        if isinstance(self.fuzzifier, str):
            if self.fuzzifier != "auto":
                raise ValueError(f"fuzzifier must be a number above 1 and at most 3, or "
                                 f"'auto', got {self.fuzzifier!r}.")
        elif not _is_real(self.fuzzifier) or not 1.0 < self.fuzzifier <= LARGEST_FUZZIFIER:
            raise ValueError(f"fuzzifier must be a number above 1 and at most 3, or 'auto', "
                             f"got {self.fuzzifier!r}.")
        if not _is_integer(self.max_iter) or not 1 <= self.max_iter <= _engine.MAX_ITERATIONS:
            raise ValueError(f"max_iter must be a whole number from 1 to "
                             f"{_engine.MAX_ITERATIONS}, got {self.max_iter!r}.")
        if not _is_real(self.tol) or not 0.0 <= self.tol < np.inf:
            raise ValueError(f"tol must be a finite number of at least 0, got {self.tol!r}.")
        if not _is_integer(self.n_init) or self.n_init < 1:
            raise ValueError(f"n_init must be a whole number of at least 1, got "
                             f"{self.n_init!r}.")
        if self.n_jobs is not None and (not _is_integer(self.n_jobs) or self.n_jobs == 0):
            raise ValueError(f"n_jobs must be None or a whole number other than 0, got "
                             f"{self.n_jobs!r}.")

    def _data(self, X, reset):
        """X as a C-ordered float32 matrix of finite numbers; sets or checks n_features_in_."""
        with np.errstate(over="ignore", invalid="ignore"):
            args = dict(reset=reset, dtype=np.float32, order="C", force_all_finite=False)
            if _sklearn_validate_data is not None:
                X = _sklearn_validate_data(self, X, **args)
            else:
                X = self._validate_data(X, **args)
        if np.isnan(X).any():
            raise ValueError("X contains NaN; fuzzy c-means needs finite numbers.")
        if np.isinf(X).any():
            raise ValueError("X contains infinite values or values beyond float32's range "
                             "(about 3.4e38); fuzzy c-means needs finite numbers.")
        return X

    def _fuzzifier_for(self, n_samples, n_features):
        if self.fuzzifier == "auto":
            return min(estimate_fuzzifier(n_samples, n_features), LARGEST_FUZZIFIER)
        return float(self.fuzzifier)

    def _first_seed(self):
        if _is_integer(self.random_state):
            if not 0 <= self.random_state < SEED_LIMIT:
                raise ValueError(f"random_state must be None, a generator or a whole number "
                                 f"from 0 to {SEED_LIMIT - 1}, got {self.random_state!r}.")
            return int(self.random_state)
        generator = check_random_state(self.random_state)
        return int(generator.randint(SEED_LIMIT, dtype=np.int64))

    def _threads(self):
        if self.n_jobs is None:
            return 1
        if self.n_jobs > 0:
            return int(self.n_jobs)
        return max(1, _engine.available_cores() + 1 + int(self.n_jobs))

    @staticmethod
    def _labels(memberships):
        return np.argmax(memberships, axis=1).astype(np.int64)

    def _more_tags(self):
        return {}


def _beats(objective, best):
    """Whether a start's final objective beats the best so far: lower, and a number."""
    if np.isnan(objective):
        return False
    return bool(np.isnan(best) or objective < best)

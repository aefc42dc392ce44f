"""FuzzyCMeans: the plug-in's fuzzy c-means engine behind scikit-learn's estimator interface."""

import numbers
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin, TransformerMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted

from . import _compat, _engine
from ._degenerate import DegenerateClusteringWarning, degenerate_messages, find_degenerate

# The fuzzifier range of the command-line host: above 1, at most 3.
LARGEST_FUZZIFIER = _engine.LARGEST_FUZZIFIER
# Seeds are the C library's unsigned int: 0 .. 2**32 - 1.
SEED_LIMIT = 2**32
# Counts the engine takes as a C int (samples, features, threads): at most 2**31 - 1.
INT_LIMIT = 2**31 - 1


def estimate_fuzzifier(n_samples, n_features):
    """The fuzzifier the engine estimates for `n_samples` points in `n_features` dimensions.

    The estimate is the largest fuzzifier at which random data of that size still give a
    partition that is not uniform [1]_; it grows without bound as the dimensions fall, so
    ``fuzzifier="auto"`` holds it to at most 3, as the command-line host does.

    Parameters
    ----------
    n_samples : int
        Number of samples, at least 1.
    n_features : int
        Number of features (dimensions), at least 1.

    Returns
    -------
    float
        The estimate, above 1.

    References
    ----------
    .. [1] V. Schwämmle and O. N. Jensen, "A simple and fast method to determine the
       parameters for fuzzy c-means cluster analysis", *Bioinformatics* 26(22),
       pp. 2841-2848, 2010.

    Examples
    --------
    >>> from fuzzy_clustering import estimate_fuzzifier
    >>> round(estimate_fuzzifier(1000, 10), 4)
    1.3378
    """
    if not _is_integer(n_samples) or not _is_integer(n_features):
        raise ValueError("n_samples and n_features must be whole numbers.")
    if not (1 <= n_samples <= INT_LIMIT and 1 <= n_features <= INT_LIMIT):
        raise ValueError(f"The fuzzifier estimate needs from 1 to {INT_LIMIT} samples and "
                         f"features, got {n_samples} and {n_features}.")
    return _engine.estimate_fuzzifier(int(n_samples), int(n_features))


def _is_integer(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_real(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _constraints():
    """The parameter constraints in scikit-learn's terms, where it has them."""
    if _compat.Interval is None:
        return {}
    Interval, StrOptions = _compat.Interval, _compat.StrOptions
    return {
        "n_clusters": [Interval(numbers.Integral, 1, None, closed="left")],
        "fuzzifier": [Interval(numbers.Real, 1, LARGEST_FUZZIFIER, closed="right"),
                      StrOptions({"auto"})],
        "max_iter": [Interval(numbers.Integral, 1, _engine.MAX_ITERATIONS, closed="both")],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "n_init": [Interval(numbers.Integral, 1, None, closed="left")],
        "random_state": [Interval(numbers.Integral, 0, SEED_LIMIT - 1, closed="both"),
                         np.random.RandomState, None],
        "n_jobs": [Interval(numbers.Integral, 1, INT_LIMIT, closed="both"),
                   Interval(numbers.Integral, -INT_LIMIT, -1, closed="both"), None],
    }


class FuzzyCMeans(ClusterMixin, TransformerMixin, BaseEstimator):
    """Fuzzy c-means clustering by the C++ engine of the fMRI clustering plug-in.

    Every sample gets a membership in [0, 1] in every cluster, its memberships summing to 1
    [1]_. The centres are weighted by the memberships to the power `fuzzifier`; new
    memberships follow from the distances to the power -2 / (fuzzifier - 1). The iteration
    starts from random memberships drawn by the engine's own generator (the sequence of glibc's
    ``rand()`` for the run's seed, as the plug-in draws it), and stops when the objective
    changes by less than `tol` or after `max_iter` iterations.

    Parameters
    ----------
    n_clusters : int, default=2
        Number of clusters, at least 1 and at most the number of samples.
    fuzzifier : float or "auto", default=1.25
        The fuzzifier m, 1 < m <= 3; "auto" takes the engine's estimate for the data's size
        [2]_, held to at most 3.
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
        The centres of the last iteration.
    memberships_ : ndarray of shape (n_samples, n_clusters), float32
        The engine's final memberships, rounded to float as the plug-in's maps hold them.
    labels_ : ndarray of shape (n_samples,), int64
        The cluster of largest membership of each sample (the lowest among equals).
    objective_ : float
        The objective of the last iteration of the start kept.
    objective_history_ : ndarray of shape (n_iter_,)
        The objective of every iteration of the start kept.
    n_iter_ : int
        Iterations run by the start kept.
    fuzzifier_ : float
        The fuzzifier used.
    seed_ : int
        The seed of the start kept: ``FuzzyCMeans(random_state=seed_)`` repeats it.
    degenerate_ : dict
        What the checks for a result that says nothing found (empty when nothing): any of
        ``"uniform_memberships"``, ``"close_centres"`` and ``"empty_clusters"``, with their
        figures; each finding is also raised as a `DegenerateClusteringWarning`.
    n_features_in_ : int
        Number of features seen by fit.
    feature_names_in_ : ndarray of str
        The features' names, only when X has them.

    Warns
    -----
    DegenerateClusteringWarning
        When the fit is degenerate: memberships all about 1/C, two centres closer than 1 %
        of the data's spread, or a cluster that holds no sample's largest membership.
    ConvergenceWarning
        When the start kept reached `max_iter` before the objective settled within `tol`.

    See Also
    --------
    FuzzyParcellations : the same clustering of the voxels of 4-D images.

    References
    ----------
    .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
       New York: Plenum Press, 1981.
    .. [2] V. Schwämmle and O. N. Jensen, "A simple and fast method to determine the
       parameters for fuzzy c-means cluster analysis", *Bioinformatics* 26(22),
       pp. 2841-2848, 2010 (the estimate of ``fuzzifier="auto"``).

    Examples
    --------
    >>> import numpy as np
    >>> from fuzzy_clustering import FuzzyCMeans
    >>> X = np.array([[0.0, 0.0], [0.2, 0.1], [5.0, 5.0], [5.1, 4.8]])
    >>> model = FuzzyCMeans(n_clusters=2, random_state=0).fit(X)
    >>> model.labels_
    array([1, 1, 0, 0])
    >>> model.predict([[4.9, 5.2]])
    array([0])
    >>> model.memberships_.sum(axis=1)
    array([1., 1., 1., 1.], dtype=float32)
    """

    _parameter_constraints = _constraints()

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
        """Cluster the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The samples (voxels) by their features (time points), converted to float32 as the
            plug-in's data matrix is. Values must be finite numbers within float32's range.
        y : None
            Ignored; there for scikit-learn's conventions.

        Returns
        -------
        self : FuzzyCMeans
            The fitted estimator.

        Warns
        -----
        DegenerateClusteringWarning
            For each condition of a result that says nothing (see ``degenerate_``).
        ConvergenceWarning
            When `max_iter` was reached before the objective settled.

        References
        ----------
        .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
           New York: Plenum Press, 1981.
        .. [2] V. Schwämmle and O. N. Jensen, "A simple and fast method to determine the
           parameters for fuzzy c-means cluster analysis", *Bioinformatics* 26(22),
           pp. 2841-2848, 2010 (the estimate of ``fuzzifier="auto"``).

        Examples
        --------
        >>> import numpy as np
        >>> from fuzzy_clustering import FuzzyCMeans
        >>> X = np.array([[0.0], [0.1], [4.0], [4.2]])
        >>> FuzzyCMeans(n_clusters=2, random_state=3).fit(X).n_iter_ > 1
        True
        """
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
        self.degenerate_ = find_degenerate(X, memberships, self.labels_, centres)
        for message in degenerate_messages(self.degenerate_):
            warnings.warn(message, DegenerateClusteringWarning, stacklevel=2)
        if not self._settled(history):
            warnings.warn(f"FuzzyCMeans reached max_iter={self.max_iter} iterations before the "
                          f"objective changed by less than tol={self.tol:g}; raise max_iter "
                          f"(at most {_engine.MAX_ITERATIONS}) or tol.", ConvergenceWarning,
                          stacklevel=2)
        return self

    def fit_predict(self, X, y=None):
        """Cluster the rows of X and give the cluster of each.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The samples, as for `fit`.
        y : None
            Ignored.

        Returns
        -------
        labels : ndarray of shape (n_samples,), int64
            ``labels_``: the cluster of largest membership of each sample.

        References
        ----------
        .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
           New York: Plenum Press, 1981.

        Examples
        --------
        >>> from fuzzy_clustering import FuzzyCMeans
        >>> FuzzyCMeans(n_clusters=2, random_state=0).fit_predict([[0.0], [0.1], [5.0], [5.1]])
        array([1, 1, 0, 0])
        """
        return self.fit(X).labels_

    def fit_transform(self, X, y=None):
        """Cluster the rows of X and give their memberships by the fitted clusters.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The samples, as for `fit`.
        y : None
            Ignored.

        Returns
        -------
        memberships : ndarray of shape (n_samples, n_clusters), float64
            ``predict_proba(X)`` after the fit; rounded to float32, it is ``memberships_``.

        References
        ----------
        .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
           New York: Plenum Press, 1981.

        Examples
        --------
        >>> from fuzzy_clustering import FuzzyCMeans
        >>> u = FuzzyCMeans(n_clusters=2, random_state=0).fit_transform([[0.0], [5.0], [5.1]])
        >>> u.shape, bool(abs(u.sum(axis=1) - 1).max() < 1e-12)
        ((3, 2), True)
        """
        return self.fit(X).transform(X)

    # ---- new samples -----------------------------------------------------------------------

    def predict_proba(self, X):
        """Memberships of the samples of X in the fitted clusters.

        By the engine's update rule for the fitted centres: rows sum to 1; a sample on one or
        more centres (distance 0, where the rule has no value) takes the rule's limit, shared
        equally among them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            New samples, converted to float32 as for `fit`.

        Returns
        -------
        memberships : ndarray of shape (n_samples, n_clusters), float64
            On the training samples, the engine's last memberships before their rounding to
            float: ``predict_proba(X).astype("float32")`` equals ``memberships_``.

        References
        ----------
        .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
           New York: Plenum Press, 1981.

        Examples
        --------
        >>> from fuzzy_clustering import FuzzyCMeans
        >>> model = FuzzyCMeans(n_clusters=2, random_state=0).fit([[0.0], [0.1], [5.0], [5.1]])
        >>> model.predict_proba([[2.55]]).round(6)
        array([[0.5, 0.5]])
        """
        check_is_fitted(self)
        X = self._data(X, reset=False)
        return _engine.memberships(X, self.cluster_centers_, self.fuzzifier_)

    def transform(self, X):
        """The memberships of the samples of X, as `predict_proba` gives them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            New samples.

        Returns
        -------
        memberships : ndarray of shape (n_samples, n_clusters), float64
            Memberships, not distances (as k-means would give): rows sum to 1.

        References
        ----------
        .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
           New York: Plenum Press, 1981.

        Examples
        --------
        >>> from fuzzy_clustering import FuzzyCMeans
        >>> model = FuzzyCMeans(n_clusters=2, random_state=0).fit([[0.0], [0.1], [5.0], [5.1]])
        >>> model.transform([[0.0], [5.1]]).argmax(axis=1)
        array([1, 0])
        """
        return self.predict_proba(X)

    def predict(self, X):
        """The cluster of largest membership of each sample of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            New samples.

        Returns
        -------
        labels : ndarray of shape (n_samples,), int64
            The cluster of largest membership (the lowest among equals); on the training
            samples, ``labels_``.

        References
        ----------
        .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
           New York: Plenum Press, 1981.

        Examples
        --------
        >>> from fuzzy_clustering import FuzzyCMeans
        >>> model = FuzzyCMeans(n_clusters=2, random_state=0).fit([[0.0], [0.1], [5.0], [5.1]])
        >>> model.predict([[0.05], [6.0]])
        array([1, 0])
        """
        return self._labels(self.predict_proba(X))

    def score(self, X, y=None):
        """Minus the fuzzy c-means objective of X for the fitted centres; higher is better.

        The objective is the sum over clusters and samples of the distance squared times the
        membership to the power of the fuzzifier [1]_, with the memberships of
        `predict_proba`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples to score.
        y : None
            Ignored.

        Returns
        -------
        score : float
            Minus the objective.

        References
        ----------
        .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
           New York: Plenum Press, 1981.

        Examples
        --------
        >>> from fuzzy_clustering import FuzzyCMeans
        >>> model = FuzzyCMeans(n_clusters=2, random_state=0).fit([[0.0], [0.1], [5.0], [5.1]])
        >>> model.score([[0.05], [5.05]]) > model.score([[2.5], [2.6]])  # near the centres
        True
        """
        check_is_fitted(self)
        X = self._data(X, reset=False)
        return -_engine.objective(X, self.cluster_centers_, self.fuzzifier_)

    # ---- checks ----------------------------------------------------------------------------

    def _check_parameters(self):
        # scikit-learn's own check first, where it has one; then the same rules written out,
        # for a release without it and for what its constraints leave open (booleans, an
        # infinite tol).
        if self._parameter_constraints and hasattr(self, "_validate_params"):
            self._validate_params()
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
        if self.n_jobs is not None and (not _is_integer(self.n_jobs) or self.n_jobs == 0
                                        or abs(self.n_jobs) > INT_LIMIT):
            raise ValueError(f"n_jobs must be None or a whole number other than 0 from "
                             f"{-INT_LIMIT} to {INT_LIMIT}, got {self.n_jobs!r}.")

    def _data(self, X, reset):
        """X as a C-ordered float32 matrix of finite numbers; sets or checks n_features_in_."""
        with np.errstate(over="ignore", invalid="ignore"):
            X = _compat.validate_data(self, X, reset=reset, allow_non_finite=True,
                                      dtype=np.float32, order="C")
        if np.isnan(X).any():
            raise ValueError("X contains NaN; fuzzy c-means needs finite numbers.")
        if np.isinf(X).any():
            raise ValueError("X contains infinite values or values beyond float32's range "
                             "(about 3.4e38); fuzzy c-means needs finite numbers.")
        return X

    def _fuzzifier_for(self, n_samples, n_features):
        if isinstance(self.fuzzifier, str):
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

    def _settled(self, history):
        """Whether the start kept stopped because its objective settled, not at max_iter."""
        if len(history) < self.max_iter:
            return True
        return len(history) >= 2 and abs(history[-1] - history[-2]) < self.tol

    @staticmethod
    def _labels(memberships):
        return np.argmax(memberships, axis=1).astype(np.int64)

    # ---- tags ------------------------------------------------------------------------------
    # What scikit-learn's checks and meta-estimators need to know: the input is a dense 2-D
    # array of finite numbers (NaN is refused, sparse input too), transform gives float64
    # memberships whatever the input's type, and a fit with a fixed random_state is the same
    # bits every time. Releases up to 1.5 read _more_tags, 1.6 and later __sklearn_tags__.

    def _more_tags(self):
        return {"allow_nan": False, "X_types": ["2darray"], "preserves_dtype": [np.float64],
                "non_deterministic": False, "requires_y": False}

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = False
        tags.input_tags.sparse = False
        tags.input_tags.two_d_array = True
        tags.transformer_tags.preserves_dtype = ["float64"]
        tags.non_deterministic = False
        tags.target_tags.required = False
        return tags


def _beats(objective, best):
    """Whether a start's final objective beats the best so far: lower, and a number."""
    if np.isnan(objective):
        return False
    return bool(np.isnan(best) or objective < best)

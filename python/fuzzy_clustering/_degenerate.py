"""Results that are well formed but say nothing: the three checks mzhost runs on a partition,
with its thresholds and its advice, in the package's terms.

- uniform memberships: the partition coefficient (the mean over samples of the sum of squared
  memberships) lies within 1e-3 of 1/C, so every sample holds about 1/C of every cluster and
  fuzzy c-means ended at the grand mean;
- close centres: the two closest centres lie nearer to each other than 1 % of the data's
  spread (the root mean square distance of the samples from their mean), so two clusters are
  one;
- empty clusters: a cluster holds no sample's largest membership.

Each check runs only with at least two clusters. Clusters are numbered from 0 here, as in
``labels_`` (mzhost numbers its maps from 1).
"""

import numpy as np

UNIFORM_TOLERANCE = 1e-3
CLOSE_CENTRES_FRACTION = 0.01

ADVICE = ("try fuzzifier='auto' (or a smaller fuzzifier), or fewer dimensions: "
          "a PCA before FuzzyCMeans, or pca= in FuzzyParcellations")


class DegenerateClusteringWarning(UserWarning):
    """A fit ended in a partition that is well formed but says nothing.

    Raised by ``fit`` for the three conditions mzhost names, with its advice: memberships all
    about 1/C, two centres closer than 1 % of the data's spread, or a cluster that holds no
    sample's largest membership. The fitted estimator's ``degenerate_`` holds the figures.

    Examples
    --------
    >>> import warnings
    >>> issubclass(DegenerateClusteringWarning, UserWarning)
    True
    """


def _figure(value):
    return "%.6g" % value


def find_degenerate(X, memberships, labels, centres):
    """The degenerate findings of one fit, as a dict with one entry per failed check.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_features)
        The clustered samples (float32, as the engine saw them).
    memberships : ndarray of shape (n_samples, n_clusters)
    labels : ndarray of shape (n_samples,)
        The cluster of largest membership of each sample.
    centres : ndarray of shape (n_clusters, n_features)

    Returns
    -------
    dict
        Empty when the partition passes every check; otherwise any of
        ``"uniform_memberships"`` (``partition_coefficient``, ``one_over_c``, ``tolerance``),
        ``"close_centres"`` (``clusters``, the pair, ``distance``, ``data_spread``,
        ``fraction``) and ``"empty_clusters"`` (a list of clusters).

    Examples
    --------
    >>> import numpy as np
    >>> X = np.array([[0.0], [1.0], [2.0]], dtype=np.float32)
    >>> u = np.array([[0.5, 0.5], [0.5, 0.5], [0.5, 0.5]])
    >>> sorted(find_degenerate(X, u, np.array([0, 0, 0]), np.array([[1.0], [1.0]])))
    ['close_centres', 'empty_clusters', 'uniform_memberships']
    """
    n_samples, n_clusters = memberships.shape
    found = {}
    if n_clusters < 2 or n_samples == 0:
        return found
    u = np.asarray(memberships, dtype=np.float64)
    coefficient = float((u * u).sum(axis=1).mean())
    if abs(coefficient - 1.0 / n_clusters) <= UNIFORM_TOLERANCE:
        found["uniform_memberships"] = {"partition_coefficient": coefficient,
                                        "one_over_c": 1.0 / n_clusters,
                                        "tolerance": UNIFORM_TOLERANCE}
    X64 = np.asarray(X, dtype=np.float64)
    spread = float(np.sqrt(((X64 - X64.mean(axis=0)) ** 2).sum() / n_samples))
    best = None
    for a in range(n_clusters):
        for b in range(a + 1, n_clusters):
            distance = float(np.sqrt(((centres[a] - centres[b]) ** 2).sum()))
            if best is None or distance < best[0]:
                best = (distance, a, b)
    distance, a, b = best
    if distance < CLOSE_CENTRES_FRACTION * spread or (spread == 0 and distance == 0):
        found["close_centres"] = {"clusters": [a, b], "distance": distance,
                                  "data_spread": spread, "fraction": CLOSE_CENTRES_FRACTION}
    empty = [int(i) for i in np.flatnonzero(np.bincount(labels, minlength=n_clusters) == 0)]
    if empty:
        found["empty_clusters"] = empty
    return found


def degenerate_messages(found):
    """One sentence per finding of `find_degenerate`, each ending with the advice.

    Parameters
    ----------
    found : dict
        The findings of `find_degenerate`.

    Returns
    -------
    list of str

    Examples
    --------
    >>> degenerate_messages({"empty_clusters": [2]})[0].split(";")[0]
    "The clustering is degenerate: cluster 2 holds no sample's largest membership"
    """
    messages = []
    if "uniform_memberships" in found:
        f = found["uniform_memberships"]
        messages.append(
            f"The clustering is degenerate: the partition coefficient "
            f"{_figure(f['partition_coefficient'])} is within {_figure(f['tolerance'])} of "
            f"1/C = {_figure(f['one_over_c'])}, every sample holds about as much of every "
            f"cluster; {ADVICE}.")
    if "close_centres" in found:
        f = found["close_centres"]
        a, b = f["clusters"]
        messages.append(
            f"The clustering is degenerate: the centres of clusters {a} and {b} lie "
            f"{_figure(f['distance'])} apart, less than 1 % of the data's spread "
            f"{_figure(f['data_spread'])}; {ADVICE}.")
    if "empty_clusters" in found:
        empty = found["empty_clusters"]
        which = ("cluster " if len(empty) == 1 else "clusters ") + ", ".join(map(str, empty))
        verb = "holds" if len(empty) == 1 else "hold"
        messages.append(f"The clustering is degenerate: {which} {verb} no sample's largest "
                        f"membership; {ADVICE}.")
    return messages

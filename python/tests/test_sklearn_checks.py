"""scikit-learn's own estimator checks, every one of them, on the installed scikit-learn."""

import warnings

from sklearn.utils.estimator_checks import check_estimator

from fuzzy_clustering import FuzzyCMeans


def test_scikit_learn_estimator_checks_pass():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check_estimator(FuzzyCMeans(n_clusters=3, random_state=0))
    # A check skipped through the estimator's tags warns; none is.
    skipped = [str(w.message) for w in caught if w.category.__name__ == "SkipTestWarning"]
    assert skipped == []


def test_scikit_learn_estimator_checks_pass_with_the_estimated_fuzzifier():
    check_estimator(FuzzyCMeans(n_clusters=3, fuzzifier="auto", n_init=2, random_state=5))

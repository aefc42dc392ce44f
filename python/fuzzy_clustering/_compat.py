"""What differs between the scikit-learn releases the package works with (1.2 to 1.8).

- The keyword that lets values that are not finite through the input validation:
  ``force_all_finite`` up to 1.5, ``ensure_all_finite`` from 1.6 on (``force_all_finite`` is
  deprecated there and removed in 1.8). The one that ``check_array`` takes is used.
- The validation of the data: the function ``validate_data`` from 1.6 on, the estimator's
  method ``_validate_data`` before (removed in 1.7).
- The parameter constraints (``Interval``, ``StrOptions``) and the estimator's
  ``_validate_params``, present from 1.2 on in a private module that may move: without them
  the estimators' own checks, which they run in any case, say what is wrong.
"""

import inspect

from sklearn.utils import validation as _validation

try:
    from sklearn.utils._param_validation import Interval, StrOptions
except ImportError:  # pragma: no cover - a release without the private module
    Interval = StrOptions = None


def finite_keyword(check_array):
    """The keyword of `check_array` that lets values that are not finite through.

    Parameters
    ----------
    check_array : callable
        scikit-learn's ``check_array``, or a stand-in with its keywords.

    Returns
    -------
    str
        ``"ensure_all_finite"`` where `check_array` takes it (scikit-learn 1.6 and later),
        ``"force_all_finite"`` otherwise.

    Examples
    --------
    >>> def check_array(array, *, ensure_all_finite=True):
    ...     return array
    >>> finite_keyword(check_array)
    'ensure_all_finite'
    """
    parameters = inspect.signature(check_array).parameters
    return "ensure_all_finite" if "ensure_all_finite" in parameters else "force_all_finite"


FINITE_KEYWORD = finite_keyword(_validation.check_array)


def validate_data(estimator, X, *, reset, allow_non_finite=False, **check_params):
    """`X` validated for `estimator` as the installed scikit-learn does it, setting (`reset`)
    or checking ``n_features_in_`` and ``feature_names_in_``.

    Parameters
    ----------
    estimator : BaseEstimator
    X : array-like
    reset : bool
        Whether this is a fit, which records the features, or a later call, which checks them.
    allow_non_finite : bool, default=False
        Let NaN and infinite values through, for the caller to say what is wrong with them.
    **check_params
        Further keywords of ``check_array`` (``dtype``, ``order``, ...).

    Returns
    -------
    ndarray
        The validated array.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.base import BaseEstimator
    >>> validate_data(BaseEstimator(), [[1, 2], [3, 4]], reset=True, dtype=np.float32).dtype
    dtype('float32')
    """
    if allow_non_finite:
        check_params[FINITE_KEYWORD] = False
    validate = getattr(_validation, "validate_data", None)
    if validate is not None:
        return validate(estimator, X, reset=reset, **check_params)
    return estimator._validate_data(X, reset=reset, **check_params)

"""scikit-learn's conventions on the releases the package works with: parameter constraints,
validation with force_all_finite (up to 1.5) or ensure_all_finite (1.6 on), tags for both tag
interfaces, and numpydoc docstrings on every public class, method and function."""

import inspect
import re
import types

import numpy as np
import pytest
import sklearn
from sklearn.base import BaseEstimator
from sklearn.utils import validation

import fuzzy_clustering
from fuzzy_clustering import FuzzyCMeans, _compat

INSTALLED = tuple(int(p) for p in re.findall(r"\d+", sklearn.__version__)[:2])


def test_parameter_constraints_name_every_parameter_in_scikit_learns_terms():
    constraints = FuzzyCMeans._parameter_constraints
    assert set(constraints) == set(FuzzyCMeans().get_params())
    assert any(type(c).__name__ == "StrOptions" for c in constraints["fuzzifier"])
    # scikit-learn's own validation speaks first, in its words.
    with pytest.raises(ValueError, match="'max_iter' parameter of FuzzyCMeans"):
        FuzzyCMeans(max_iter=0).fit([[0.0], [1.0]])


def test_the_installed_release_takes_the_keyword_it_has():
    expected = "ensure_all_finite" if INSTALLED >= (1, 6) else "force_all_finite"
    assert _compat.FINITE_KEYWORD == expected


def old_check_array(array, *, force_all_finite=True, **others):
    return array


def new_check_array(array, *, ensure_all_finite=None, **others):
    return array


@pytest.mark.parametrize("stand_in,keyword", [(old_check_array, "force_all_finite"),
                                              (new_check_array, "ensure_all_finite")])
def test_the_finite_keyword_follows_check_arrays_signature(stand_in, keyword):
    assert _compat.finite_keyword(stand_in) == keyword


@pytest.mark.parametrize("keyword", ["force_all_finite", "ensure_all_finite"])
def test_a_fit_passes_the_keyword_of_either_release(monkeypatch, keyword):
    # A stand-in for scikit-learn's validate_data that knows only one of the two keywords, as
    # releases before 1.6 and from 1.8 on do; it validates with the installed release.
    seen = []

    def validate_data(estimator, X, *, reset, **check_params):
        unknown = {"force_all_finite", "ensure_all_finite"} - {keyword}
        assert not unknown & set(check_params), f"passed {unknown & set(check_params)}"
        seen.append(check_params[keyword])
        check_params[_compat.finite_keyword(validation.check_array)] = check_params.pop(keyword)
        X = validation.check_array(X, **check_params)
        if reset:
            estimator.n_features_in_ = X.shape[1]
        return X

    monkeypatch.setattr(_compat, "FINITE_KEYWORD", keyword)
    monkeypatch.setattr(validation, "validate_data", validate_data, raising=False)
    X = np.array([[0.0, 1.0], [0.1, 1.0], [5.0, 4.0], [5.2, 4.0]])
    model = FuzzyCMeans(n_clusters=2, random_state=0).fit(X)
    model.predict(X)
    assert seen == [False, False]
    with pytest.raises(ValueError, match="NaN"):  # let through, then refused in our words
        model.predict([[np.nan, 0.0]])


def test_tags_for_releases_up_to_1_5():
    tags = FuzzyCMeans()._more_tags()
    assert tags["allow_nan"] is False
    assert tags["preserves_dtype"] == [np.float64]
    assert tags["X_types"] == ["2darray"]
    if hasattr(FuzzyCMeans(), "_get_tags"):
        assert FuzzyCMeans()._get_tags()["allow_nan"] is False


def test_tags_for_releases_from_1_6_on(monkeypatch):
    # The tag objects of 1.6 and later, stood in for by plain namespaces where the installed
    # release has none.
    def base_tags(self):
        return types.SimpleNamespace(
            input_tags=types.SimpleNamespace(allow_nan=True, sparse=True, two_d_array=False),
            transformer_tags=types.SimpleNamespace(preserves_dtype=["float64", "float32"]),
            target_tags=types.SimpleNamespace(required=True),
            non_deterministic=True)

    if not hasattr(BaseEstimator, "__sklearn_tags__"):
        monkeypatch.setattr(BaseEstimator, "__sklearn_tags__", base_tags, raising=False)
    tags = FuzzyCMeans().__sklearn_tags__()
    assert tags.input_tags.allow_nan is False
    assert tags.input_tags.sparse is False
    assert tags.input_tags.two_d_array is True
    assert list(tags.transformer_tags.preserves_dtype) == ["float64"]
    assert tags.non_deterministic is False
    assert tags.target_tags.required is False


def public_objects():
    """Every public class and function of the package, and every public method a class of the
    package defines itself."""
    for name in fuzzy_clustering.__all__:
        obj = getattr(fuzzy_clustering, name)
        if inspect.isclass(obj) or inspect.isfunction(obj):
            yield name, obj
        if inspect.isclass(obj):
            for method, member in vars(obj).items():
                if inspect.isfunction(member) and not method.startswith("_"):
                    yield f"{name}.{method}", member


def wanted_sections(obj):
    if inspect.isclass(obj) and issubclass(obj, Warning):
        return ["Examples"]  # a warning class takes no parameters and returns nothing
    if inspect.isclass(obj):
        return ["Parameters", "Attributes", "References", "Examples"]
    return ["Parameters", "Returns", "References", "Examples"]


@pytest.mark.parametrize("name,obj", list(public_objects()), ids=lambda v: str(v))
def test_public_docstrings_have_the_numpydoc_sections(name, obj):
    doc = inspect.getdoc(obj)
    assert doc, name
    for section in wanted_sections(obj):
        assert re.search(rf"^{section}\n-+$", doc, re.M), f"{name} has no {section}"
    assert ">>> " in doc

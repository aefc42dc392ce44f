"""Fuzzy c-means clustering of fMRI time courses for Python.

- `FuzzyCMeans`: a scikit-learn estimator over the C++ engine of the fMRI clustering plug-in,
  called through a small extension module: for the same float32 matrix and seed, the
  memberships and centres are the plug-in's bit for bit.
- `DegenerateClusteringWarning`: raised by a fit whose partition is well formed but says
  nothing, for the conditions mzhost warns of.
"""

from ._degenerate import DegenerateClusteringWarning
from ._estimator import FuzzyCMeans, estimate_fuzzifier
from ._version import __version__

__all__ = ["DegenerateClusteringWarning", "FuzzyCMeans", "estimate_fuzzifier", "__version__"]

"""Fuzzy c-means clustering of voxel time courses as a scikit-learn estimator.

The clustering is the C++ engine of the fMRI clustering plug-in, called through a small
extension module: for the same float32 matrix and seed, the memberships and centres are the
plug-in's bit for bit.
"""

from ._estimator import FuzzyCMeans, estimate_fuzzifier
from ._version import __version__

__all__ = ["FuzzyCMeans", "estimate_fuzzifier", "__version__"]

"""Fuzzy c-means clustering of fMRI time courses for Python.

- `FuzzyCMeans`: a scikit-learn estimator over the C++ engine of the fMRI clustering plug-in,
  called through a small extension module: for the same float32 matrix and seed, the
  memberships and centres are the plug-in's bit for bit.
- `FuzzyParcellations`: the same clustering of the voxels of 4-D images (nibabel images or
  paths), in the shape of nilearn's parcellations: label and membership images, parcel
  signals and images back from them.
- `DegenerateClusteringWarning`: raised by a fit whose partition is well formed but says
  nothing, for the conditions mzhost warns of.
"""

from ._degenerate import DegenerateClusteringWarning
from ._estimator import FuzzyCMeans, estimate_fuzzifier
from ._parcellations import FuzzyParcellations
from ._version import __version__

__all__ = ["DegenerateClusteringWarning", "FuzzyCMeans", "FuzzyParcellations",
           "estimate_fuzzifier", "__version__"]

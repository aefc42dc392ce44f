"""FuzzyParcellations: fuzzy c-means of the voxels of 4-D images, in the shape of nilearn's
parcellations."""

import numbers
import warnings

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from . import _images
from ._estimator import FuzzyCMeans


def _as_list(imgs):
    """One image or path, or a list or tuple of them, as a list, and whether it was one."""
    if isinstance(imgs, (list, tuple)):
        if len(imgs) == 0:
            raise ValueError("imgs is an empty list; give a 4-D image, a path, or a list of "
                             "them.")
        return list(imgs), False
    return [imgs], True


class FuzzyParcellations(TransformerMixin, BaseEstimator):
    """Fuzzy c-means parcellation of the voxels of 4-D images, as mzhost clusters a run.

    Each voxel's time course is taken from the run as mzhost reads it, z-normalised as the
    plug-in does (``standardize``), and the voxels are clustered by `FuzzyCMeans` into
    `n_clusters` fuzzy parcels: every voxel gets a membership in [0, 1] in each parcel,
    summing to 1 [1]_. On one run with ``pca=None`` the memberships are those of
    ``mzhost --pca none`` on the same file and mask, bit for bit. Several runs are each
    standardised on their own and joined in time.

    Parameters
    ----------
    n_clusters : int
        Number of parcels, at least 1.
    mask_img : nibabel image, path or None, default=None
        The voxels to cluster: those where the mask is not 0 (nor NaN), on the runs' grid.
        None computes a brain mask from the first run by mzhost's rule for ``--mask epi``.
        Within the mask, a voxel whose time course has a mean of exactly 0 in any run is
        left out, as the plug-in leaves it out.
    standardize : bool, default=True
        Z-normalise each voxel's time course in each run, as the plug-in does (float32 mean
        and sample standard deviation); False clusters the samples as they are.
    fuzzifier : float or "auto", default=1.25
        The fuzzifier of `FuzzyCMeans`; "auto" takes the estimate for the data's size [2]_.
    n_init : int, default=1
        Starts of `FuzzyCMeans`; the lowest final objective is kept.
    random_state : int, RandomState instance or None, default=None
        The seed of the first start, as ``mzhost --seed``.
    n_jobs : int or None, default=None
        Threads of the engine; the results are the same bits for any value.
    pca : int, float or None, default=None
        None clusters the time courses themselves. An int K clusters the voxels' scores on the
        K principal components of the time courses (each time point's mean over voxels
        removed first); a float P in (0, 1) keeps the fewest components whose singular values
        add up to at least P of their sum, as ``mzhost --pca share:100P`` counts. The PCA is
        NumPy's in double precision, not the plug-in's: the maps then come near mzhost's, not
        bit for bit.

    Attributes
    ----------
    labels_img_ : nibabel.Nifti1Image
        3-D int32 image: the parcel of largest membership of each clustered voxel, from 1;
        0 outside.
    memberships_img_ : nibabel.Nifti1Image
        4-D float32 image with one volume per parcel: each clustered voxel's membership, 0
        elsewhere. Ten times it is what mzhost writes in its maps.
    mask_img_ : nibabel.Nifti1Image
        3-D uint8 image of the voxels clustered.
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        The centres, in the clustered features: the standardised time points (of all runs,
        joined), or the principal components with ``pca``.
    estimator_ : FuzzyCMeans
        The fitted estimator; its ``degenerate_`` says what its checks found.
    components_ : ndarray of shape (n_components, n_timepoints) or None
        The principal axes with ``pca``; None without.
    n_elements_ : int
        Number of voxels clustered.

    Warns
    -----
    DegenerateClusteringWarning
        From the estimator's fit, when the parcellation says nothing (see `FuzzyCMeans`).

    See Also
    --------
    FuzzyCMeans : the estimator on a samples-by-features matrix.

    References
    ----------
    .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
       New York: Plenum Press, 1981.
    .. [2] V. Schwämmle and O. N. Jensen, "A simple and fast method to determine the
       parameters for fuzzy c-means cluster analysis", *Bioinformatics* 26(22),
       pp. 2841-2848, 2010.

    Examples
    --------
    >>> import nibabel as nib
    >>> import numpy as np
    >>> from fuzzy_clustering import FuzzyParcellations
    >>> rng = np.random.default_rng(0)
    >>> waves = np.stack([np.sin(np.arange(40) / 3), np.cos(np.arange(40) / 5)])
    >>> data = 100 + waves[np.arange(8) // 4][:, None, None, :] * np.ones((8, 2, 2, 40))
    >>> data = data + 0.1 * rng.normal(size=data.shape)
    >>> run = nib.Nifti1Image(data.astype(np.float32), np.eye(4))
    >>> mask = nib.Nifti1Image(np.ones((8, 2, 2), np.uint8), np.eye(4))
    >>> parcels = FuzzyParcellations(2, mask_img=mask, fuzzifier=1.1, random_state=0).fit(run)
    >>> parcels.labels_img_.get_fdata()[:, 0, 0]
    array([1., 1., 1., 1., 2., 2., 2., 2.])
    >>> parcels.transform(run).shape
    (40, 2)
    """

    def __init__(self, n_clusters, mask_img=None, standardize=True, fuzzifier=1.25, n_init=1,
                 random_state=None, n_jobs=None, pca=None):
        self.n_clusters = n_clusters
        self.mask_img = mask_img
        self.standardize = standardize
        self.fuzzifier = fuzzifier
        self.n_init = n_init
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.pca = pca

    def fit(self, imgs, y=None):
        """Parcellate the voxels of one run or of several.

        Parameters
        ----------
        imgs : nibabel image, path, or list of them
            4-D runs on one grid (x, y, z, time). A list is joined in time, each run
            standardised on its own.
        y : None
            Ignored.

        Returns
        -------
        self : FuzzyParcellations
            The fitted parcellation.

        References
        ----------
        .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
           New York: Plenum Press, 1981.

        Examples
        --------
        >>> import nibabel as nib
        >>> import numpy as np
        >>> from fuzzy_clustering import FuzzyParcellations
        >>> t = np.arange(30)
        >>> data = np.ones((4, 1, 1, 30)) * 50 + np.array([1, 1, -1, -1])[:, None, None, None] * t
        >>> run = nib.Nifti1Image(data.astype(np.float32), np.eye(4))
        >>> mask = nib.Nifti1Image(np.ones((4, 1, 1), np.uint8), np.eye(4))
        >>> FuzzyParcellations(2, mask_img=mask, random_state=1).fit([run, run]).n_elements_
        4
        """
        self._check_parameters()
        runs, _ = _as_list(imgs)
        first, affine, name = _images.read_run(runs[0])
        shape = first.shape[:3]
        if self.mask_img is None:
            inside = _images.epi_mask(first)
        else:
            inside = _images.read_mask(self.mask_img, shape, affine)
        voxels = np.flatnonzero(inside.reshape(-1, order="F"))  # x fastest, as the plug-in
        if voxels.size == 0:
            raise ValueError("The mask holds no voxel: nothing to cluster.")

        blocks, used = [], np.ones(voxels.size, dtype=bool)
        for index, run in enumerate(runs):
            data, run_affine, run_name = (first, affine, name) if index == 0 else \
                _images.read_run(run)
            self._check_same_grid(data, run_affine, run_name, shape, affine)
            series = data.reshape(-1, data.shape[3], order="F")[voxels]
            prepared, mean = self._prepare(series)
            used &= mean != 0  # the plug-in's rule: a time course of mean 0 is no voxel's
            blocks.append(prepared)
        X = np.concatenate(blocks, axis=1) if len(blocks) > 1 else blocks[0]
        finite = np.isfinite(X).all(axis=1)
        if (used & ~finite).any():
            warnings.warn(f"{int((used & ~finite).sum())} voxels whose prepared time course is "
                          f"not finite, set aside as mzhost sets them aside", UserWarning,
                          stacklevel=2)
        used &= finite
        if not used.any():
            raise ValueError("No voxel of the mask has a time course to cluster (every one has "
                             "a mean of 0 or values that are not finite).")
        X = np.ascontiguousarray(X[used], dtype=np.float32)

        self.components_ = None
        features = self._reduce(X)
        estimator = FuzzyCMeans(n_clusters=self.n_clusters, fuzzifier=self.fuzzifier,
                                n_init=self.n_init, random_state=self.random_state,
                                n_jobs=self.n_jobs)
        estimator.fit(features)

        self.estimator_ = estimator
        self.cluster_centers_ = estimator.cluster_centers_
        self.n_elements_ = int(used.sum())
        self._shape, self._affine = shape, affine
        self._voxels = voxels[used]
        self._memberships = estimator.memberships_
        self.mask_img_ = self._volume(np.ones(self._voxels.size, dtype=np.uint8), np.uint8)
        self.labels_img_ = self._volume((estimator.labels_ + 1).astype(np.int32), np.int32)
        self.memberships_img_ = self._volume(estimator.memberships_, np.float32)
        return self

    def transform(self, imgs):
        """The membership-weighted mean time course of each parcel.

        For parcel i, the signal at time t is the sum over the clustered voxels j of
        u_ij x_j(t), divided by the sum of the u_ij, where x_j is voxel j's time course
        prepared as in the fit (standardised when ``standardize``).

        Parameters
        ----------
        imgs : nibabel image, path, or list of them
            4-D runs on the fitted grid.

        Returns
        -------
        signals : ndarray of shape (n_timepoints, n_clusters), or a list of them
            One array per run: a list for a list.

        References
        ----------
        .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
           New York: Plenum Press, 1981.

        Examples
        --------
        >>> import nibabel as nib
        >>> import numpy as np
        >>> from fuzzy_clustering import FuzzyParcellations
        >>> t = np.arange(30)
        >>> data = np.ones((4, 1, 1, 30)) * 50 + np.array([1, 1, -1, -1])[:, None, None, None] * t
        >>> run = nib.Nifti1Image(data.astype(np.float32), np.eye(4))
        >>> mask = nib.Nifti1Image(np.ones((4, 1, 1), np.uint8), np.eye(4))
        >>> parcels = FuzzyParcellations(2, mask_img=mask, standardize=False, random_state=1)
        >>> signals = parcels.fit(run).transform(run)
        >>> sorted(signals[-1].round(3))
        [21.0, 79.0]
        """
        check_is_fitted(self)
        runs, single = _as_list(imgs)
        weights = self._memberships.astype(np.float64)
        totals = weights.sum(axis=0)
        signals = []
        for run in runs:
            data, affine, name = _images.read_run(run)
            self._check_same_grid(data, affine, name, self._shape, self._affine)
            series = data.reshape(-1, data.shape[3], order="F")[self._voxels]
            prepared, _ = self._prepare(series)
            signals.append((prepared.astype(np.float64).T @ weights) / totals)
        return signals[0] if single else signals

    def inverse_transform(self, signals):
        """An image from parcel signals: each clustered voxel's time course is the
        membership-weighted sum of the parcels' signals, 0 elsewhere.

        Parameters
        ----------
        signals : array-like of shape (n_timepoints, n_clusters), or a list of them
            Signals as `transform` gives them.

        Returns
        -------
        img : nibabel.Nifti1Image, or a list of them
            4-D float32 image on the fitted grid, one volume per time point.

        References
        ----------
        .. [1] J. C. Bezdek, *Pattern Recognition with Fuzzy Objective Function Algorithms*.
           New York: Plenum Press, 1981.

        Examples
        --------
        >>> import nibabel as nib
        >>> import numpy as np
        >>> from fuzzy_clustering import FuzzyParcellations
        >>> t = np.arange(30)
        >>> data = np.ones((4, 1, 1, 30)) * 50 + np.array([1, 1, -1, -1])[:, None, None, None] * t
        >>> run = nib.Nifti1Image(data.astype(np.float32), np.eye(4))
        >>> mask = nib.Nifti1Image(np.ones((4, 1, 1), np.uint8), np.eye(4))
        >>> parcels = FuzzyParcellations(2, mask_img=mask, random_state=1).fit(run)
        >>> parcels.inverse_transform(np.zeros((5, 2))).shape
        (4, 1, 1, 5)
        """
        check_is_fitted(self)
        if isinstance(signals, (list, tuple)) and len(signals) and np.ndim(signals[0]) == 2:
            return [self.inverse_transform(s) for s in signals]
        signals = np.asarray(signals, dtype=np.float64)
        if signals.ndim != 2 or signals.shape[1] != self.n_clusters:
            raise ValueError(f"signals must be time points x {self.n_clusters} parcels, got "
                             f"shape {signals.shape}.")
        weights = self._memberships.astype(np.float64)
        courses = (weights @ signals.T).astype(np.float32)  # voxels x time points
        volume = np.zeros((int(np.prod(self._shape)), signals.shape[0]), dtype=np.float32)
        volume[self._voxels] = courses
        return self._image(volume.reshape(self._shape + (signals.shape[0],), order="F"))

    # ---- steps -----------------------------------------------------------------------------

    def _check_parameters(self):
        if not isinstance(self.n_clusters, numbers.Integral) or isinstance(self.n_clusters, bool) \
                or self.n_clusters < 1:
            raise ValueError(f"n_clusters must be a whole number of at least 1, got "
                             f"{self.n_clusters!r}.")
        if not isinstance(self.standardize, (bool, np.bool_)):
            raise ValueError(f"standardize must be True or False, got {self.standardize!r}.")
        pca = self.pca
        if pca is not None:
            whole = isinstance(pca, numbers.Integral) and not isinstance(pca, bool)
            share = isinstance(pca, numbers.Real) and not whole and not isinstance(pca, bool)
            if not ((whole and pca >= 1) or (share and 0 < pca < 1)):
                raise ValueError(f"pca must be None, a whole number of components of at least "
                                 f"1, or a share between 0 and 1, got {pca!r}.")
        # The rest (fuzzifier, n_init, random_state, n_jobs) the estimator checks.

    def _prepare(self, series):
        if self.standardize:
            return _images.zscore_as_the_plugin(series)
        with np.errstate(over="ignore", invalid="ignore"):
            mean = np.cumsum(series, axis=1, dtype=np.float32)[:, -1] / np.float32(
                series.shape[1])
        return series, mean

    def _reduce(self, X):
        if self.pca is None:
            return X
        centred = X.astype(np.float64) - X.astype(np.float64).mean(axis=0)
        u, s, vt = np.linalg.svd(centred, full_matrices=False)
        if isinstance(self.pca, numbers.Integral):
            k = min(int(self.pca), s.size)
        else:
            shares = np.cumsum(s) / s.sum() if s.sum() > 0 else np.ones_like(s)
            k = int(np.searchsorted(shares, self.pca) + 1)
            k = min(k, s.size)
        self.components_ = vt[:k]
        return np.ascontiguousarray((u[:, :k] * s[:k]).astype(np.float32))

    @staticmethod
    def _check_same_grid(data, affine, name, shape, fitted_affine):
        if data.shape[:3] != tuple(shape):
            raise ValueError(f"cannot read '{name}': grid {'x'.join(map(str, data.shape[:3]))} "
                             f"differs from the first run's {'x'.join(map(str, shape))}")
        if not np.allclose(affine, fitted_affine, rtol=0, atol=1e-4):
            raise ValueError(f"cannot read '{name}': its voxel-to-world transform differs from "
                             f"the first run's")

    def _volume(self, values, dtype):
        """Values of the clustered voxels (one row each) as an image, 0 elsewhere."""
        values = np.asarray(values)
        columns = values.shape[1:] if values.ndim > 1 else ()
        flat = np.zeros((int(np.prod(self._shape)),) + columns, dtype=dtype)
        flat[self._voxels] = values
        return self._image(flat.reshape(self._shape + columns, order="F"))

    def _image(self, array):
        import nibabel as nib

        img = nib.Nifti1Image(array, self._affine)
        img.header.set_data_dtype(array.dtype)
        return img

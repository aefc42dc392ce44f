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
    standardised on their own and joined in time. A run is a 4-D NIfTI volume, or a surface
    run (a CIFTI-2 dense time series or a GIFTI time series), clustered point by point, whose
    outputs come in its own format.

    Parameters
    ----------
    n_clusters : int
        Number of parcels, at least 1.
    mask_img : nibabel image, path or None, default=None
        The voxels to cluster: those where the mask is not 0 (nor NaN), on the runs' grid (for
        a surface run a ``.dscalar.nii`` of its brain models, or a GIFTI file of one value per
        vertex). None computes a brain mask from the first volume run by mzhost's rule for
        ``--mask epi``, and takes every point of a surface run.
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
    labels_img_ : nibabel image
        3-D int32 image: the parcel of largest membership of each clustered voxel, from 1;
        0 outside (for a surface run a CIFTI-2 dense label or GIFTI label image).
    memberships_img_ : nibabel image
        4-D float32 image with one volume per parcel: each clustered voxel's membership, 0
        elsewhere (a CIFTI-2 dense scalar or GIFTI image of one map per parcel). Ten times it
        is what mzhost writes in its maps.
    mask_img_ : nibabel image
        3-D uint8 image of the voxels clustered (one map for a surface run).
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
            4-D runs on one grid (x, y, z, time), or surface runs of the same points. A list is
            joined in time, each run standardised on its own.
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
        first = _images.read_run(runs[0])
        if self.mask_img is not None:
            inside = _images.read_mask(self.mask_img, first)
        elif first.kind == "volume":
            inside = _images.epi_mask(first.data).reshape(-1, order="F")
        else:  # a surface has no background to find: every point, as mzhost without a mask
            inside = np.ones(first.shape[0], dtype=bool)
        voxels = np.flatnonzero(inside)  # in the plug-in's order
        if voxels.size == 0:
            raise ValueError("The mask holds no voxel: nothing to cluster.")

        blocks, used = [], np.ones(voxels.size, dtype=bool)
        for index, img in enumerate(runs):
            run = first if index == 0 else _images.read_run(img)
            self._check_same_grid(first, run)
            prepared, mean = self._prepare(run.series[voxels])
            used &= mean != 0  # the plug-in's rule: a time course of mean 0 is no voxel's
            blocks.append(prepared)
            del run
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
        # What the outputs need of the first run: its grid and what a surface's files copy.
        self._grid = _images.Run(first.kind, first.name, None, first.shape, first.affine,
                                 template=first.template)
        del first

        self.components_ = None
        features = self._reduce(X)
        estimator = FuzzyCMeans(n_clusters=self.n_clusters, fuzzifier=self.fuzzifier,
                                n_init=self.n_init, random_state=self.random_state,
                                n_jobs=self.n_jobs)
        estimator.fit(features)

        self.estimator_ = estimator
        self.cluster_centers_ = estimator.cluster_centers_
        self.n_elements_ = int(used.sum())
        self._voxels = voxels[used]
        self._memberships = estimator.memberships_
        self.mask_img_ = self._maps(np.ones((self._voxels.size, 1)), np.uint8, ["mask"])
        self.labels_img_ = self._labels((estimator.labels_ + 1).astype(np.int32))
        self.memberships_img_ = self._maps(estimator.memberships_, np.float32,
                                           [f"Cluster {i + 1}" for i in range(self.n_clusters)])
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
        for img in runs:
            run = _images.read_run(img)
            self._check_same_grid(self._grid, run)
            prepared, _ = self._prepare(run.series[self._voxels])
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
        img : nibabel image, or a list of them
            4-D float32 image on the fitted grid, one volume per time point (a CIFTI-2 dense
            time series or GIFTI time series for a surface run).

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
        return self._series(courses)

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
    def _check_same_grid(first, run):
        problem = first.same_grid(run)
        if problem is not None:
            raise ValueError(f"cannot read '{run.name}': {problem}")

    def _full(self, values, dtype):
        """Values of the clustered points (one row each) on every point of the grid, 0
        elsewhere: points x columns."""
        values = np.asarray(values).reshape(self._voxels.size, -1)
        full = np.zeros((int(np.prod(self._grid.shape)), values.shape[1]), dtype=dtype)
        full[self._voxels] = values
        return full

    def _maps(self, values, dtype, names):
        """One map per column of `values`: a 4-D NIfTI image (3-D for one column), a CIFTI-2
        dense scalar file or a GIFTI file of one array per map."""
        import nibabel as nib

        full = self._full(values, dtype)
        grid = self._grid
        if grid.kind == "volume":
            shape = grid.shape + ((full.shape[1],) if full.shape[1] > 1 else ())
            return self._nifti(full.reshape(shape, order="F"))
        if grid.kind == "cifti":
            axes = (nib.cifti2.ScalarAxis(names), grid.template[0])
            img = nib.cifti2.Cifti2Image(full.T.astype(np.float32), header=axes)
            img.nifti_header.set_intent("ConnDenseScalar")
            return img
        return nib.gifti.GiftiImage(meta=grid.template, darrays=[
            nib.gifti.GiftiDataArray(full[:, k], intent="NIFTI_INTENT_NONE", datatype=dtype,
                                     meta=nib.gifti.GiftiMetaData(Name=names[k]))
            for k in range(full.shape[1])])

    def _labels(self, labels):
        """The parcel of each clustered point, from 1 (0 elsewhere), with a label table for a
        surface."""
        import nibabel as nib

        full = self._full(labels, np.int32)[:, 0]
        grid = self._grid
        names = {0: ("???", (0.0, 0.0, 0.0, 0.0))}
        for k in range(1, self.n_clusters + 1):
            hue = (k - 1) / max(1, self.n_clusters)
            names[k] = (f"Cluster {k}", (hue, 1.0 - hue, 0.5, 1.0))
        if grid.kind == "volume":
            return self._nifti(full.reshape(grid.shape, order="F"))
        if grid.kind == "cifti":
            axes = (nib.cifti2.LabelAxis(["parcels"], names), grid.template[0])
            img = nib.cifti2.Cifti2Image(full[None, :].astype(np.float32), header=axes)
            img.nifti_header.set_intent("ConnDenseLabel")
            return img
        table = nib.gifti.GiftiLabelTable()
        for key, (name, rgba) in names.items():
            label = nib.gifti.GiftiLabel(key, *rgba)
            label.label = name
            table.labels.append(label)
        return nib.gifti.GiftiImage(meta=grid.template, labeltable=table, darrays=[
            nib.gifti.GiftiDataArray(full, intent="NIFTI_INTENT_LABEL", datatype=np.int32)])

    def _series(self, courses):
        """Time courses of the clustered points (points x time points) as a run's image."""
        import nibabel as nib

        full = self._full(courses, np.float32)
        grid = self._grid
        if grid.kind == "volume":
            return self._nifti(full.reshape(grid.shape + (full.shape[1],), order="F"))
        if grid.kind == "cifti":
            step = grid.template[1]
            series = nib.cifti2.SeriesAxis(step.start, step.step, full.shape[1], step.unit)
            img = nib.cifti2.Cifti2Image(full.T, header=(series, grid.template[0]))
            img.nifti_header.set_intent("ConnDenseSeries")
            return img
        return nib.gifti.GiftiImage(meta=grid.template, darrays=[
            nib.gifti.GiftiDataArray(full[:, t], intent="NIFTI_INTENT_TIME_SERIES",
                                     datatype=np.float32) for t in range(full.shape[1])])

    def _nifti(self, array):
        import nibabel as nib

        img = nib.Nifti1Image(array, self._grid.affine)
        img.header.set_data_dtype(array.dtype)
        return img

"""Runs and masks read as mzhost reads them (NIfTI volumes, CIFTI-2 and GIFTI surfaces), the
plug-in's z-normalisation, and the EPI mask, for FuzzyParcellations. Each step gives mzhost's numbers bit for bit where the same file goes
in: the samples in float32 from the stored values and the header's scaling in double
precision; each time course's mean and variance in float32, added in time order; the mask's
rule (non-zero and not NaN is inside); the voxels of mean exactly 0 left out."""

import os
import warnings

import numpy as np


def load_image(img, what):
    """A nibabel image from an image or a path; `what` names it in errors."""
    import nibabel as nib

    if isinstance(img, (str, os.PathLike)):
        try:
            return nib.load(os.fspath(img)), os.fspath(img)
        except FileNotFoundError:
            raise ValueError(f"cannot read {what} '{os.fspath(img)}': no such file") from None
        except Exception as error:
            raise ValueError(f"cannot read {what} '{os.fspath(img)}': {error}") from None
    if hasattr(img, "dataobj") and hasattr(img, "affine") and hasattr(img, "shape"):
        name = img.get_filename() if hasattr(img, "get_filename") else None
        return img, name or f"the {what} image"
    raise TypeError(f"The {what} must be a nibabel image or a path, got {type(img).__name__}.")


def float_samples(img):
    """The image's samples in float32, as mzhost reads them: the stored values, with the
    header's slope and intercept applied in double precision, then rounded to float. (nibabel
    keeps a loaded file's scaling on its data proxy and clears it from the header; an image
    made in memory holds its values themselves.)"""
    dataobj = img.dataobj
    if not hasattr(dataobj, "get_unscaled"):
        raw = np.asarray(dataobj)
        if raw.dtype.kind not in "biuf":
            raise ValueError(f"data type {raw.dtype} is not real-valued")
        return raw.astype(np.float32, copy=False)
    raw = np.asarray(dataobj.get_unscaled())
    if raw.dtype.kind not in "biuf":
        raise ValueError(f"data type {raw.dtype} is not real-valued")
    slope = float(getattr(dataobj, "slope", 1.0))
    inter = float(getattr(dataobj, "inter", 0.0))
    if not np.isfinite(slope) or slope == 0:
        slope, inter = 1.0, 0.0
    if not np.isfinite(inter):
        inter = 0.0
    if slope == 1.0 and inter == 0.0 and not (raw.dtype.kind in "iu" and raw.dtype.itemsize > 4):
        return raw.astype(np.float32, copy=False)  # exact, or one rounding as mzhost's
    with np.errstate(over="ignore", invalid="ignore"):
        return (raw.astype(np.float64) * slope + inter).astype(np.float32)


class Run:
    """One run as mzhost reads it. `series` holds one row per point (voxel, grayordinate or
    vertex) in the plug-in's order (for a volume x fastest, then y, then z; for a surface the
    file's order), one float32 column per time point. `kind` is "volume", "cifti" or "gifti";
    `shape` the grid ((x, y, z), or (points,)); `data` the (x, y, z, t) samples of a volume;
    `template` what a surface's outputs copy (the CIFTI brain models and series, or the GIFTI
    file's meta data)."""

    def __init__(self, kind, name, series, shape, affine=None, data=None, template=None):
        self.kind, self.name, self.series, self.shape = kind, name, series, tuple(shape)
        self.affine, self.data, self.template = affine, data, template

    def same_grid(self, other):
        """None when `other` lies on this run's grid, else what differs."""
        if other.kind != self.kind:
            return f"a {other.kind} run, the first run is a {self.kind} run"
        if other.shape != self.shape:
            return (f"grid {'x'.join(map(str, other.shape))} differs from the first run's "
                    f"{'x'.join(map(str, self.shape))}")
        if self.kind == "volume" and not np.allclose(other.affine, self.affine, rtol=0,
                                                     atol=1e-4):
            return "its voxel-to-world transform differs from the first run's"
        if self.kind == "cifti" and other.template[0] != self.template[0]:
            return "its brain models differ from the first run's"
        return None


def _surface_kind(img):
    import nibabel as nib

    if isinstance(img, nib.cifti2.Cifti2Image):
        return "cifti"
    if isinstance(img, nib.gifti.GiftiImage):
        return "gifti"
    return None


def _gifti_columns(img, name):
    """A GIFTI file's values as points x arrays: one 2-D array of points by columns, or one
    1-D array per column."""
    arrays = [d for d in img.darrays if d.intent != 1008]  # not a mesh's point set
    arrays = [d for d in arrays if d.intent != 1009]  # nor its triangles
    if len(arrays) == 1 and np.ndim(arrays[0].data) == 2:
        values = np.asarray(arrays[0].data)
    elif arrays and all(np.ndim(d.data) == 1 for d in arrays):
        if len({d.data.shape[0] for d in arrays}) != 1:
            raise ValueError(f"cannot read '{name}': its arrays have different lengths")
        values = np.column_stack([np.asarray(d.data) for d in arrays])
    else:
        raise ValueError(f"cannot read '{name}': no arrays of values")
    if values.dtype.kind not in "biuf":
        raise ValueError(f"cannot read '{name}': data type {values.dtype} is not real-valued")
    return values.astype(np.float64).astype(np.float32)


def _left_out(series, name):
    """Points with a sample that is not finite get every sample 0, so the plug-in leaves them
    out, with a warning."""
    bad = ~np.isfinite(series).all(axis=1)
    if bad.any():
        series = np.array(series)
        series[bad] = 0
        warnings.warn(f"'{name}': {int(bad.sum())} voxels with a sample that is not a finite "
                      f"number, left out of the run", UserWarning, stacklevel=5)
    return series


def read_run(img):
    """A run from a 4-D NIfTI image, a CIFTI-2 dense time series or a GIFTI time series (or a
    path to one), as a Run."""
    img, name = load_image(img, "run")
    kind = _surface_kind(img)
    if kind == "cifti":
        axes = (img.header.get_axis(1), img.header.get_axis(0))  # brain models, series
        if type(axes[1]).__name__ != "SeriesAxis":
            raise ValueError(f"cannot read '{name}': its rows are not a series, a run needs a "
                             f"series (a .dtseries.nii)")
        try:
            samples = float_samples(img)
        except ValueError as error:
            raise ValueError(f"cannot read '{name}': {error}") from None
        series = _left_out(np.ascontiguousarray(samples.T), name)
        run = Run("cifti", name, series, (series.shape[0],), template=axes)
    elif kind == "gifti":
        series = _left_out(_gifti_columns(img, name), name)
        run = Run("gifti", name, series, (series.shape[0],), template=img.meta)
    else:
        shape = img.shape
        if len(shape) < 4 or any(n != 1 for n in shape[4:]):
            raise ValueError(f"cannot read '{name}': {len(shape)}-D image, a run needs 4 "
                             f"dimensions")
        try:
            data = float_samples(img).reshape(shape[:4])
        except ValueError as error:
            raise ValueError(f"cannot read '{name}': {error}") from None
        bad = ~np.isfinite(data).all(axis=3)
        if bad.any():
            data = np.array(data)
            data[bad] = 0
            warnings.warn(f"'{name}': {int(bad.sum())} voxels with a sample that is not a "
                          f"finite number, left out of the run", UserWarning, stacklevel=4)
        series = data.reshape(-1, data.shape[3], order="F")
        run = Run("volume", name, series, shape[:3], affine=img.affine, data=data)
    if run.series.shape[1] < 2:
        raise ValueError(f"cannot read '{name}': {run.series.shape[1]} time point, a run needs "
                         f"at least 2")
    return run


def read_mask(mask_img, run):
    """The inside of a mask image or path on the run's grid, one flag per point in the
    plug-in's order: non-zero and not NaN."""
    img, name = load_image(mask_img, "mask")
    kind = _surface_kind(img)
    if run.kind == "volume":
        if kind is not None:
            raise ValueError(f"cannot read '{name}': a surface mask, the run is a volume")
        dims = img.shape[:3] if len(img.shape) == 4 and img.shape[3] == 1 else img.shape
        if tuple(dims) != run.shape:
            raise ValueError(f"cannot read '{name}': grid {'x'.join(map(str, dims))} differs "
                             f"from the run's {'x'.join(map(str, run.shape))}")
        if not np.allclose(img.affine, run.affine, rtol=0, atol=1e-4):
            raise ValueError(f"cannot read '{name}': its voxel-to-world transform differs from "
                             f"the run's")
        values = float_samples(img).reshape(run.shape).reshape(-1, order="F")
    elif run.kind == "cifti":
        if kind != "cifti" or img.header.get_axis(1) != run.template[0]:
            raise ValueError(f"cannot read '{name}': a mask of a CIFTI-2 run must be a "
                             f".dscalar.nii of the same brain models")
        values = float_samples(img)[0]
    else:
        if kind != "gifti":
            raise ValueError(f"cannot read '{name}': a mask of a GIFTI run must be a .gii of "
                             f"one value per vertex")
        values = _gifti_columns(img, name)[:, 0]
        if values.shape[0] != run.shape[0]:
            raise ValueError(f"cannot read '{name}': {values.shape[0]} vertices, the run has "
                             f"{run.shape[0]}")
    nan = np.isnan(values)
    if nan.any():
        warnings.warn(f"'{name}': {int(nan.sum())} voxels of the mask are NaN, taken as "
                      f"outside", UserWarning, stacklevel=4)
    return (values != 0) & ~nan


def _sums_in_order(a):
    """Row sums in float32, added left to right as the plug-in adds them."""
    return np.cumsum(a, axis=1, dtype=np.float32)[:, -1]


def zscore_as_the_plugin(series):
    """Each row's mean and sample variance in float32 (the variance corrected by the rounding
    error of the mean), then (value - mean) / sd, or value - mean where sd is 0: the plug-in's
    z-normalisation, bit for bit. Returns the z-scores and the means."""
    n = np.float32(series.shape[1])
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        mean = _sums_in_order(series) / n
        centred = series - mean[:, None]
        c = _sums_in_order(centred)
        variance = ((_sums_in_order(centred * centred) - c * c / n)
                    / np.float32(series.shape[1] - 1))
        sd = np.sqrt(variance)
        z = np.where(sd[:, None] != 0, centred / np.where(sd != 0, sd, 1)[:, None], centred)
    return z, mean


def epi_mask(data):
    """A brain mask of a run's (x, y, z, t) samples by mzhost's rule for `--mask epi`.

    The mean image (each voxel's samples added in time order in double precision, rounded to
    float) is thresholded at the valley of its histogram (256 bins from its smallest to its
    largest value, smoothed over 5 bins): the lowest bin between the background's peak (the
    highest bin of the lower half) and the highest bin above the background's slope. Of the
    voxels above the threshold the largest 26-connected component is kept, and every hole in
    it is filled (a voxel outside it that the grid's border cannot reach through 6-neighbours
    outside it joins the mask)."""
    from scipy import ndimage

    total = np.zeros(data.shape[:3], dtype=np.float64)
    for t in range(data.shape[3]):
        total += data[..., t]
    mean = (total / data.shape[3]).astype(np.float32)
    finite = np.isfinite(mean)
    if not finite.any():
        return np.zeros(mean.shape, dtype=bool)
    threshold = _valley_threshold(mean[finite])
    above = np.where(finite, mean, -np.inf).astype(np.float64) > threshold
    labels, count = ndimage.label(above, structure=np.ones((3, 3, 3)))
    if count == 0:
        return np.zeros(mean.shape, dtype=bool)
    sizes = np.bincount(labels.ravel(order="F"))[1:]
    # The largest component; among equals, the one reached first in the plug-in's voxel order
    # (x fastest).
    order = labels.ravel(order="F")
    first = {}
    for index in np.flatnonzero(order):
        first.setdefault(order[index], index)
        if len(first) == count:
            break
    largest = max(range(1, count + 1), key=lambda k: (sizes[k - 1], -first[k]))
    component = labels == largest
    six = ndimage.generate_binary_structure(3, 1)
    return ndimage.binary_fill_holes(component, structure=six)


def _valley_threshold(values):
    bins = 256
    lo, hi = np.float32(values.min()), np.float32(values.max())
    if not hi > lo:
        return float(lo)
    width = (float(hi) - float(lo)) / bins
    index = np.minimum(bins - 1, ((values - lo).astype(np.float64) / width).astype(np.int64))
    counts = np.bincount(index, minlength=bins).astype(np.float64)
    h = np.empty(bins)
    for b in range(bins):
        window = counts[max(0, b - 2):min(bins - 1, b + 2) + 1]
        h[b] = window.sum() / len(window)
    background = int(np.argmax(h[:bins // 2]))
    slope_end = background
    while slope_end + 1 < bins and h[slope_end + 1] <= h[slope_end]:
        slope_end += 1
    if slope_end + 1 >= bins:
        return float(lo) + width * (slope_end + 0.5)
    tissue = slope_end + int(np.argmax(h[slope_end:]))
    valley = background + int(np.argmin(h[background:tissue + 1]))
    return float(lo) + width * (valley + 0.5)

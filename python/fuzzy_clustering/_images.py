"""Runs and masks read as mzhost reads them, the plug-in's z-normalisation, and the EPI mask,
for FuzzyParcellations. Each step gives mzhost's numbers bit for bit where the same file goes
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


def read_run(img):
    """(x, y, z, t) float32 samples of a 4-D run, its affine and its name; a voxel with a
    sample that is not finite is set to 0 throughout (so left out), with a warning."""
    img, name = load_image(img, "run")
    shape = img.shape
    if len(shape) < 4 or any(n != 1 for n in shape[4:]):
        raise ValueError(f"cannot read '{name}': {len(shape)}-D image, a run needs 4 dimensions")
    if shape[3] < 2:
        raise ValueError(f"cannot read '{name}': {shape[3]} time point, a run needs at least 2")
    try:
        data = float_samples(img).reshape(shape[:4])
    except ValueError as error:
        raise ValueError(f"cannot read '{name}': {error}") from None
    bad = ~np.isfinite(data).all(axis=3)
    if bad.any():
        data = data.copy() if not data.flags.writeable else data
        data[bad] = 0
        warnings.warn(f"'{name}': {int(bad.sum())} voxels with a sample that is not a finite "
                      f"number, left out of the run", UserWarning, stacklevel=4)
    return data, img.affine, name


def read_mask(mask_img, shape, affine):
    """The inside of a mask image or path on the run's grid: non-zero and not NaN."""
    img, name = load_image(mask_img, "mask")
    dims = img.shape
    if len(dims) == 4 and dims[3] == 1:
        dims = dims[:3]
    if tuple(dims) != tuple(shape):
        raise ValueError(f"cannot read '{name}': grid {'x'.join(map(str, dims))} differs from "
                         f"the run's {'x'.join(map(str, shape))}")
    if not np.allclose(img.affine, affine, rtol=0, atol=1e-4):
        raise ValueError(f"cannot read '{name}': its voxel-to-world transform differs from "
                         f"the run's")
    values = float_samples(img).reshape(shape)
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

"""FuzzyParcellations on images: planted regions come apart, the maps are mzhost's bit for bit
on the same file, signals and images back have the shapes and values they should, and runs
given as a list are joined in time after their own standardisation."""

import json
import os
import subprocess
import warnings

import nibabel as nib
import numpy as np
import pytest
from sklearn.metrics import adjusted_rand_score

from fuzzy_clustering import DegenerateClusteringWarning, FuzzyCMeans, FuzzyParcellations

BIN = os.path.join(os.environ["MZ_BUILD_DIR"], "bin")
AFFINE = np.diag([3.0, 3.0, 3.0, 1.0])


def planted(seed=0, T=80, noise=0.6, shift=0.0):
    """A 10 x 9 x 4 run of three regions (slabs along x) with their own signals, noise and a
    background of zeros outside a mask that leaves a border out."""
    rng = np.random.default_rng(seed)
    t = np.arange(T)
    signals = np.stack([np.sin(t / 4 + shift), np.sign(np.sin(t / 9)), np.cos(t / 2.5)])
    region = np.zeros((10, 9, 4), dtype=int)
    region[1:4], region[4:7], region[7:9] = 1, 2, 3
    region[:, 0], region[:, -1] = 0, 0
    data = np.zeros((10, 9, 4, T), dtype=np.float32)
    inside = region > 0
    data[inside] = (500 + 20 * signals[region[inside] - 1]
                    + 20 * noise * rng.normal(size=(inside.sum(), T)))
    return nib.Nifti1Image(data, AFFINE), nib.Nifti1Image(inside.astype(np.uint8), AFFINE), region


def test_planted_regions_come_apart():
    run, mask, region = planted()
    parcels = FuzzyParcellations(3, mask_img=mask, fuzzifier=1.1, random_state=0).fit(run)
    labels = np.asarray(parcels.labels_img_.dataobj)
    inside = region > 0
    assert labels.shape == (10, 9, 4) and labels.dtype == np.int32
    assert (labels[~inside] == 0).all() and set(np.unique(labels[inside])) == {1, 2, 3}
    assert adjusted_rand_score(region[inside], labels[inside]) >= 0.95
    u = np.asarray(parcels.memberships_img_.dataobj)
    assert u.shape == (10, 9, 4, 3) and u.dtype == np.float32
    assert (u[~inside] == 0).all() and (u >= 0).all() and (u <= 1).all()
    np.testing.assert_allclose(u[inside].sum(axis=1), 1.0, atol=1e-6)
    assert parcels.n_elements_ == inside.sum()
    assert isinstance(parcels.estimator_, FuzzyCMeans)
    assert parcels.cluster_centers_.shape == (3, 80)
    np.testing.assert_array_equal(np.asarray(parcels.mask_img_.dataobj) != 0, inside)


def test_paths_are_read_like_images(tmp_path):
    run, mask, _ = planted(1)
    nib.save(run, tmp_path / "run.nii.gz")
    nib.save(mask, tmp_path / "mask.nii")
    from_images = FuzzyParcellations(3, mask_img=mask, random_state=4).fit(run)
    from_paths = FuzzyParcellations(3, mask_img=str(tmp_path / "mask.nii"),
                                    random_state=4).fit(tmp_path / "run.nii.gz")
    assert (np.asarray(from_paths.memberships_img_.dataobj).tobytes()
            == np.asarray(from_images.memberships_img_.dataobj).tobytes())


# ---- the same maps as mzhost ------------------------------------------------------------------

@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    folder = tmp_path_factory.mktemp("demo")
    subprocess.run([os.path.join(BIN, "make_demo_data"), str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    # The same run stored as scaled int16, which both read with the header's slope and
    # intercept applied in double precision before rounding to float.
    bold = nib.load(folder / "bold.nii.gz")
    stored = np.asarray(bold.dataobj).astype(np.float64)
    scaled = nib.Nifti1Image(np.round((stored - 100.0) / 0.5).astype(np.int16), bold.affine)
    scaled.header.set_data_dtype(np.int16)
    scaled.header.set_slope_inter(0.5, 100.0)
    nib.save(scaled, folder / "scaled.nii")
    return folder


def mzhost(folder, run, out, *options):
    subprocess.run([os.path.join(BIN, "mzhost"), "--vtc", run, "--pca", "none", "--clusters",
                    "4", *options, "--out", out], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return np.asarray(nib.load(folder / out).dataobj)


@pytest.mark.parametrize("run,mask,options,params", [
    ("bold.nii.gz", "mask.nii.gz", ["--fuzzifier", "1.1", "--seed", "1"],
     dict(fuzzifier=1.1, random_state=1)),
    ("scaled.nii", "mask.nii.gz", ["--fuzzifier", "auto", "--seed", "5", "--restarts", "2"],
     dict(fuzzifier="auto", random_state=5, n_init=2)),
    ("bold.nii.gz", None, ["--fuzzifier", "1.1", "--seed", "3"],
     dict(fuzzifier=1.1, random_state=3)),
], ids=["demo", "scaled-int16", "epi-mask"])
def test_the_maps_are_mzhosts_bit_for_bit(demo, run, mask, options, params):
    name = f"maps_{run.split('.')[0]}_{mask is None}.nii.gz"
    mask_options = ["--mask", mask] if mask else ["--mask", "epi"]
    theirs = mzhost(demo, run, name, *mask_options, *options)
    parcels = FuzzyParcellations(4, mask_img=demo / mask if mask else None, **params)
    parcels.fit(demo / run)
    ours = np.asarray(parcels.memberships_img_.dataobj) * np.float32(10)
    assert ours.shape == theirs.shape and theirs.dtype == np.float32
    assert ours.tobytes() == theirs.tobytes()
    used = theirs.sum(axis=3) > 0
    assert parcels.n_elements_ == used.sum() > 1000


def test_a_degenerate_fit_finds_what_mzhost_finds(demo):
    # The whole z-scored demo run at the default fuzzifier ends at the grand mean.
    subprocess.run([os.path.join(BIN, "mzhost"), "--vtc", "bold.nii.gz", "--mask", "mask.nii.gz",
                    "--pca", "none", "--clusters", "4", "--seed", "2", "--out", "flat.nii.gz"],
                   cwd=demo, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    theirs = json.loads((demo / "flat.json").read_text())["degenerate"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        parcels = FuzzyParcellations(4, mask_img=demo / "mask.nii.gz", random_state=2)
        parcels.fit(demo / "bold.nii.gz")
    ours = parcels.estimator_.degenerate_
    assert theirs is not None and set(ours) == set(theirs)
    degenerate = [w for w in caught if w.category is DegenerateClusteringWarning]
    assert len(degenerate) == len(ours)


# ---- signals and images back ------------------------------------------------------------------

def test_transform_gives_each_parcels_membership_weighted_mean():
    run, mask, region = planted(2)
    parcels = FuzzyParcellations(3, mask_img=mask, standardize=False, fuzzifier=1.1,
                                 random_state=0).fit(run)
    signals = parcels.transform(run)
    assert signals.shape == (80, 3)
    # By hand: the weighted mean of the raw time courses with the memberships as weights.
    data = np.asarray(run.dataobj, dtype=np.float64)
    u = np.asarray(parcels.memberships_img_.dataobj, dtype=np.float64)
    inside = region > 0
    expected = (data[inside].T @ u[inside]) / u[inside].sum(axis=0)
    np.testing.assert_allclose(signals, expected, rtol=1e-12)
    # Crisp memberships make it the region's mean: each parcel's signal follows one region.
    labels = np.asarray(parcels.labels_img_.dataobj)
    for parcel in (1, 2, 3):
        region_mean = data[labels == parcel].mean(axis=0)
        assert np.corrcoef(region_mean, signals[:, parcel - 1])[0, 1] > 0.999


def test_inverse_transform_spreads_signals_by_membership():
    run, mask, region = planted(3)
    parcels = FuzzyParcellations(3, mask_img=mask, fuzzifier=1.1, random_state=0).fit(run)
    signals = np.arange(15, dtype=np.float64).reshape(5, 3)
    img = parcels.inverse_transform(signals)
    back = np.asarray(img.dataobj)
    assert back.shape == (10, 9, 4, 5) and back.dtype == np.float32
    np.testing.assert_array_equal(img.affine, AFFINE)
    u = np.asarray(parcels.memberships_img_.dataobj, dtype=np.float64)
    inside = region > 0
    np.testing.assert_allclose(back[inside], u[inside] @ signals.T, rtol=1e-6)
    assert (back[~inside] == 0).all()
    # Signals of ones come back as ones (memberships add up to 1), and a list as a list.
    ones = parcels.inverse_transform([np.ones((2, 3)), np.ones((4, 3))])
    assert [np.asarray(i.dataobj).shape[3] for i in ones] == [2, 4]
    np.testing.assert_allclose(np.asarray(ones[0].dataobj)[inside], 1.0, atol=1e-6)
    with pytest.raises(ValueError, match="3 parcels"):
        parcels.inverse_transform(np.ones((5, 2)))


# ---- several runs -----------------------------------------------------------------------------

def test_runs_in_a_list_are_standardised_each_and_joined_in_time():
    first, mask, region = planted(4, T=60)
    second, _, _ = planted(5, T=40, shift=1.0)
    # The second run at another level and scale: its own standardisation takes both out.
    second = nib.Nifti1Image(np.asarray(second.dataobj) * 3 + 70 * (region > 0)[..., None],
                             AFFINE)
    parcels = FuzzyParcellations(3, mask_img=mask, fuzzifier=1.1, random_state=6)
    parcels.fit([first, second])
    assert parcels.cluster_centers_.shape == (3, 100)
    inside = region > 0
    labels = np.asarray(parcels.labels_img_.dataobj)[inside]
    assert adjusted_rand_score(region[inside], labels) >= 0.95
    # The same as the estimator on the two z-scored matrices side by side (z-scores by NumPy in
    # double precision here, so the partition, not the bits, is compared).
    def z(img):
        x = np.asarray(img.dataobj, dtype=np.float64).reshape(-1, img.shape[3], order="F")
        x = x[np.flatnonzero(inside.reshape(-1, order="F"))]
        return (x - x.mean(axis=1, keepdims=True)) / x.std(axis=1, ddof=1, keepdims=True)
    joined = FuzzyCMeans(3, fuzzifier=1.1, random_state=6).fit(np.hstack([z(first), z(second)]))
    assert adjusted_rand_score(joined.labels_, parcels.estimator_.labels_) >= 0.99
    signals = parcels.transform([first, second])
    assert [s.shape for s in signals] == [(60, 3), (40, 3)]


@pytest.mark.parametrize("make,word", [
    (lambda run, mask: ([run, nib.Nifti1Image(np.zeros((9, 9, 4, 10), np.float32), AFFINE)],
                        mask), "grid 9x9x4 differs"),
    (lambda run, mask: (run, nib.Nifti1Image(np.ones((10, 9, 3), np.uint8), AFFINE)),
     "grid 10x9x3 differs from the run's 10x9x4"),
    (lambda run, mask: (nib.Nifti1Image(np.ones((10, 9, 4), np.float32), AFFINE), mask),
     "a run needs 4 dimensions"),
    (lambda run, mask: (run, nib.Nifti1Image(np.zeros((10, 9, 4), np.uint8), AFFINE)),
     "no voxel"),
    (lambda run, mask: ("no-such-run.nii.gz", mask), "no such file"),
    (lambda run, mask: ([], mask), "empty list"),
])
def test_bad_images_raise_one_clear_value_error(make, word):
    run, mask, _ = planted(6)
    imgs, mask = make(run, mask)
    with pytest.raises(ValueError, match=word):
        FuzzyParcellations(3, mask_img=mask, random_state=0).fit(imgs)


# ---- surfaces -----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def surfaces(tmp_path_factory):
    """A CIFTI-2 dense time series and a GIFTI time series of the same 200 vertices of three
    rhythms, and a mask of each leaving 40 vertices out."""
    from nibabel import cifti2

    folder = tmp_path_factory.mktemp("surfaces")
    rng = np.random.default_rng(0)
    t = np.arange(60)
    courses = np.array([100 + 3 * np.sin(t / (3 + g % 3)) + rng.normal(0, 0.3, 60)
                        for g in range(200)]).astype(np.float32)
    cortex = cifti2.BrainModelAxis.from_surface(np.arange(200), 400, name="CortexLeft")
    series = cifti2.SeriesAxis(start=0, step=2.0, size=60, unit="second")
    cifti2.Cifti2Image(courses.T, header=(series, cortex)).to_filename(folder / "rest.dtseries.nii")
    inside = (np.arange(200) >= 40).astype(np.float32)
    cifti2.Cifti2Image(inside[None, :], header=(cifti2.ScalarAxis(["mask"]), cortex)).to_filename(
        folder / "mask.dscalar.nii")
    arrays = [nib.gifti.GiftiDataArray(courses[:, i], intent="NIFTI_INTENT_TIME_SERIES")
              for i in range(60)]
    nib.save(nib.gifti.GiftiImage(darrays=arrays), folder / "lh.func.gii")
    nib.save(nib.gifti.GiftiImage(darrays=[nib.gifti.GiftiDataArray(inside)]),
             folder / "mask.shape.gii")
    return folder


def surface_values(img):
    """Points x maps of a CIFTI-2 or GIFTI image."""
    if isinstance(img, nib.gifti.GiftiImage):
        return np.column_stack([d.data for d in img.darrays])
    return np.asarray(img.dataobj).T


@pytest.mark.parametrize("run,mask,maps,labels", [
    ("rest.dtseries.nii", None, "fcm.dscalar.nii", "fcm.dlabel.nii"),
    ("rest.dtseries.nii", "mask.dscalar.nii", "fcm.dscalar.nii", "fcm.dlabel.nii"),
    ("lh.func.gii", None, "fcm.func.gii", "fcm.label.gii"),
    ("lh.func.gii", "mask.shape.gii", "fcm.func.gii", "fcm.label.gii"),
])
def test_surface_runs_give_mzhosts_maps_in_their_format(surfaces, run, mask, maps, labels):
    out = f"{run.split('.')[0]}_{mask is not None}_fcm"
    mask_options = ["--mask", mask] if mask else []
    subprocess.run([os.path.join(BIN, "mzhost"), "--vtc", run, *mask_options, "--pca", "none",
                    "--clusters", "3", "--seed", "1", "--fuzzifier", "1.1", "--out", out],
                   cwd=surfaces, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    theirs = surface_values(nib.load(surfaces / (out + maps[3:])))
    parcels = FuzzyParcellations(3, mask_img=surfaces / mask if mask else None, fuzzifier=1.1,
                                 random_state=1).fit(surfaces / run)
    ours = surface_values(parcels.memberships_img_)
    assert ours.dtype == np.float32 and ours.shape == theirs.shape == (200, 3)
    assert (ours * np.float32(10)).tobytes() == theirs.astype(np.float32).tobytes()
    their_labels = surface_values(nib.load(surfaces / (out + labels[3:])))[:, 0]
    np.testing.assert_array_equal(surface_values(parcels.labels_img_)[:, 0], their_labels)
    assert parcels.n_elements_ == (160 if mask else 200)
    # The outputs are files of the run's format, and the signals go back into a run of it.
    for img, name in [(parcels.labels_img_, labels), (parcels.memberships_img_, maps)]:
        img.to_filename(surfaces / ("py_" + name))
        assert surface_values(nib.load(surfaces / ("py_" + name))).shape[0] == 200
    signals = parcels.transform(surfaces / run)
    assert signals.shape == (60, 3)
    back = parcels.inverse_transform(signals)
    suffix = ".dtseries.nii" if run.endswith(".nii") else ".func.gii"
    back.to_filename(surfaces / ("back" + suffix))
    values = surface_values(nib.load(surfaces / ("back" + suffix)))
    assert values.shape == (200, 60)
    u = surface_values(parcels.memberships_img_).astype(np.float64)
    np.testing.assert_allclose(values, u @ signals.T, rtol=1e-5, atol=1e-5)


# ---- a PCA first, and parameters that cannot be ---------------------------------------------------

def test_a_pca_first_clusters_the_scores_on_the_components_kept():
    run, mask, region = planted(7)
    inside = region > 0
    by_number = FuzzyParcellations(3, mask_img=mask, pca=4, fuzzifier=1.2, random_state=0)
    by_number.fit(run)
    assert by_number.components_.shape == (4, 80)
    assert by_number.cluster_centers_.shape == (3, 4)
    labels = np.asarray(by_number.labels_img_.dataobj)[inside]
    assert adjusted_rand_score(region[inside], labels) >= 0.95
    # The axes are orthonormal, and the share counts singular values as mzhost's share does:
    # the fewest components whose values add up to the share of their sum.
    np.testing.assert_allclose(by_number.components_ @ by_number.components_.T, np.eye(4),
                               atol=1e-10)
    by_share = FuzzyParcellations(3, mask_img=mask, pca=0.5, random_state=0).fit(run)
    series = np.asarray(run.dataobj, dtype=np.float32)[inside]
    z = (series - series.mean(axis=1, keepdims=True)) / series.std(axis=1, ddof=1, keepdims=True)
    s = np.linalg.svd(z - z.mean(axis=0), compute_uv=False)
    expected = int(np.argmax(np.cumsum(s) / s.sum() >= 0.5)) + 1
    assert by_share.components_.shape[0] == expected


@pytest.mark.parametrize("params,word", [
    (dict(n_clusters=0), "n_clusters"),
    (dict(n_clusters=3, pca=0), "pca"),
    (dict(n_clusters=3, pca=1.5), "pca"),
    (dict(n_clusters=3, pca=True), "pca"),
    (dict(n_clusters=3, standardize="yes"), "standardize"),
    (dict(n_clusters=3, fuzzifier=4.0), "fuzzifier"),
])
def test_bad_parameters_raise_one_clear_value_error(params, word):
    run, mask, _ = planted(8)
    with pytest.raises(ValueError, match=word):
        FuzzyParcellations(mask_img=mask, **params).fit(run)

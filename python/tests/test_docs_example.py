"""The NIfTI examples of docs/python.md, run as written on the demo run, give mzhost's maps
bit for bit (mzhost without averaging and without PCA, with the same choices): the
FuzzyParcellations example and the recipe by hand; and so does the recipe's pipeline with
other fuzzifiers and with restarts."""

import os
import re
import subprocess
import sys

import nibabel as nib
import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
CHAPTER = os.path.join(HERE, "..", "..", "docs", "python.md")
BIN = os.path.join(os.environ["MZ_BUILD_DIR"], "bin")


def example_code():
    """The chapter's one Python block that reads a run."""
    blocks = re.findall(r"```python\n(.*?)```", open(CHAPTER).read(), re.S)
    examples = [b for b in blocks if "nib.load" in b]
    assert len(examples) == 1
    return examples[0]


def parcellation_example():
    """The chapter's one Python block that makes a FuzzyParcellations."""
    blocks = re.findall(r"```python\n(.*?)```", open(CHAPTER).read(), re.S)
    examples = [b for b in blocks if "import FuzzyParcellations" in b and "nib.load" not in b]
    assert len(examples) == 1
    return examples[0]


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    folder = tmp_path_factory.mktemp("demo")
    subprocess.run([os.path.join(BIN, "make_demo_data"), str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    return folder


def mzhost_maps(folder, name, *options):
    subprocess.run([os.path.join(BIN, "mzhost"), "--vtc", "bold.nii.gz", "--mask", "mask.nii.gz",
                    "--pca", "none", "--clusters", "4", *options, "--out", name],
                   cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return nib.load(folder / name)


def test_the_example_gives_mzhosts_maps(demo):
    theirs = mzhost_maps(demo, "maps.nii.gz", "--fuzzifier", "1.1", "--seed", "1")
    (demo / "example.py").write_text(example_code())
    subprocess.run([sys.executable, "example.py"], cwd=demo, check=True)
    ours = nib.load(demo / "memberships.nii.gz")

    assert ours.shape == theirs.shape == (24, 28, 20, 4)
    a, b = np.asarray(ours.dataobj), np.asarray(theirs.dataobj)
    assert a.dtype == b.dtype == np.float32
    assert a.tobytes() == b.tobytes()
    np.testing.assert_array_equal(ours.affine, theirs.affine)
    used = a.sum(axis=3) > 0
    assert used.sum() == 4640  # the demo's mask
    np.testing.assert_allclose(a[used].sum(axis=1), 10.0, atol=1e-4)
    # The four regions of the demo come apart: almost all of each region's voxels lie in a
    # cluster of its own.
    regions = np.asarray(nib.load(demo / "regions.nii.gz").dataobj)[used]
    labels = a[used].argmax(axis=1)
    majorities = []
    for region in np.unique(regions):
        counts = np.bincount(labels[regions == region], minlength=4)
        assert counts.max() >= 0.99 * counts.sum()
        majorities.append(counts.argmax())
    assert sorted(majorities) == [0, 1, 2, 3]


def test_the_parcellation_example_gives_mzhosts_maps(demo):
    code = parcellation_example()
    assert len([line for line in code.splitlines() if line.strip()]) < 10
    theirs = np.asarray(mzhost_maps(demo, "maps_p.nii.gz", "--fuzzifier", "1.1", "--seed",
                                    "1").dataobj)
    (demo / "parcels.py").write_text(code)
    subprocess.run([sys.executable, "parcels.py"], cwd=demo, check=True)
    memberships = np.asarray(nib.load(demo / "memberships.nii.gz").dataobj)
    assert (memberships * np.float32(10)).tobytes() == theirs.tobytes()
    labels = np.asarray(nib.load(demo / "labels.nii.gz").dataobj)
    used = theirs.sum(axis=3) > 0
    assert (labels[~used] == 0).all() and set(np.unique(labels[used])) == {1, 2, 3, 4}
    np.testing.assert_array_equal(labels[used], memberships[used].argmax(axis=1) + 1)


@pytest.mark.parametrize("options,params", [
    (["--seed", "7"], dict(random_state=7)),
    (["--fuzzifier", "auto", "--seed", "2"], dict(fuzzifier="auto", random_state=2)),
    (["--fuzzifier", "1.1", "--restarts", "3", "--seed", "4294967295"],
     dict(fuzzifier=1.1, n_init=3, random_state=4294967295)),
])
def test_the_pipeline_follows_mzhosts_choices(demo, options, params):
    namespace = {}
    code = example_code()
    exec(code[:code.index("run = nib.load")], namespace)  # the example's functions
    name = "maps_" + "_".join(o.strip("-") for o in options) + ".nii.gz"
    theirs = np.asarray(mzhost_maps(demo, name, *options).dataobj)

    run = nib.load(demo / "bold.nii.gz")
    data = np.asarray(run.dataobj, dtype=np.float32)
    series = data.reshape(-1, data.shape[3], order="F")
    inside = np.flatnonzero(np.asarray(nib.load(demo / "mask.nii.gz").dataobj).reshape(-1, order="F"))
    z, mean = namespace["zscore_as_the_plugin"](series[inside])
    model = namespace["FuzzyCMeans"](n_clusters=4, **params).fit(z[mean != 0])
    ours = theirs.reshape(-1, 4, order="F")[inside[mean != 0]]
    assert (model.memberships_ * np.float32(10)).tobytes() == ours.tobytes()

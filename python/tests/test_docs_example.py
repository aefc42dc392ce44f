"""The NIfTI example of docs/python.md, run as written on the demo run, gives mzhost's maps
bit for bit (mzhost without averaging and without PCA, same clusters and seed)."""

import os
import re
import subprocess
import sys

import nibabel as nib
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CHAPTER = os.path.join(HERE, "..", "..", "docs", "python.md")
BIN = os.path.join(os.environ["MZ_BUILD_DIR"], "bin")


def example_code():
    """The chapter's one Python block that reads a run."""
    blocks = re.findall(r"```python\n(.*?)```", open(CHAPTER).read(), re.S)
    examples = [b for b in blocks if "nib.load" in b]
    assert len(examples) == 1
    return examples[0]


def test_the_example_gives_mzhosts_maps(tmp_path):
    subprocess.run([os.path.join(BIN, "make_demo_data"), str(tmp_path)], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(BIN, "mzhost"), "--vtc", "bold.nii.gz", "--mask", "mask.nii.gz",
                    "--pca", "none", "--clusters", "4", "--seed", "1", "--out", "maps.nii.gz"],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    (tmp_path / "example.py").write_text(example_code())
    subprocess.run([sys.executable, "example.py"], cwd=tmp_path, check=True)

    ours = nib.load(tmp_path / "memberships.nii.gz")
    theirs = nib.load(tmp_path / "maps.nii.gz")
    assert ours.shape == theirs.shape == (24, 28, 20, 4)
    a, b = np.asarray(ours.dataobj), np.asarray(theirs.dataobj)
    assert a.dtype == b.dtype == np.float32
    assert a.tobytes() == b.tobytes()
    np.testing.assert_array_equal(ours.affine, theirs.affine)
    used = a.sum(axis=3) > 0
    assert used.sum() == 4640  # the demo's mask
    np.testing.assert_allclose(a[used].sum(axis=1), 10.0, atol=1e-4)

"""The cleaning does its own arithmetic: a cleaned run is the same bytes whichever BLAS and
LAPACK builds the machine holds. mzhost cleans one run of the synthetic data set (make_bids.py)
with LD_LIBRARY_PATH pointing at each build present (Debian's reference build, OpenBLAS, ATLAS),
and the cleaned run, the regressors set aside and the maps are compared byte for byte with the
reference build's; the dynamic linker's own record of what it loaded shows that none of them
was loaded at all.

MZHOST names the built program. MZ_BLAS_BUILDS_REQUIRED (names separated by spaces) makes a
missing build a failure rather than a note, for the CI step that installs them.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_bids  # noqa: E402

MZHOST = os.environ.get("MZHOST", "mzhost")
LIBRARIES = os.path.join("/usr/lib", sysconfig.get_config_var("MULTIARCH") or "")

# Each build as Debian installs it: the folders that hold its libblas.so.3 and liblapack.so.3.
BUILDS = {
    "reference": [os.path.join(LIBRARIES, "blas"), os.path.join(LIBRARIES, "lapack")],
    "openblas-pthread": [os.path.join(LIBRARIES, "openblas-pthread")],
    "atlas": [os.path.join(LIBRARIES, "atlas")],
}


def present(folders):
    names = set()
    for folder in folders:
        names.update(os.path.basename(p) for p in glob.glob(os.path.join(folder, "lib*.so.3")))
    return {"libblas.so.3", "liblapack.so.3"} <= names


class SameBytesUnderEveryBlasBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="mz_blas_")
        cls.bold = make_bids.make_dataset(os.path.join(cls.tmp, "bids"), ("01",))[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def clean(self, name, folders):
        """Cleans the run with `folders` first on the library path; the outputs' bytes, the
        sidecar's preparation and the libraries the process loaded."""
        out = os.path.join(self.tmp, name)
        os.makedirs(out)
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = ":".join(folders)
        env["LD_DEBUG"] = "files"
        env["LD_DEBUG_OUTPUT"] = os.path.join(out, "loaded")
        o = subprocess.run(
            [MZHOST, "--bold", self.bold, "--skip-volumes", "2", "--detrend", "--high-pass",
             "--confounds", "auto", "--confound", "trans_x,cosine_drift",
             "--cleaned-run", "cleaned.nii", "--clusters", "3", "--seed", "1", "--batch",
             "--threads", "2", "--out", "maps.nii"],
            cwd=out, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(o.returncode, 0, name + ": " + o.stderr)
        loaded = ""
        for record in glob.glob(os.path.join(out, "loaded.*")):
            with open(record, errors="replace") as f:
                loaded += f.read()
        with open(os.path.join(out, "maps.json")) as f:
            preparation = json.load(f)["preparation"]
        outputs = {}
        for output in ("cleaned.nii", "maps.nii"):
            with open(os.path.join(out, output), "rb") as f:
                outputs[output] = f.read()
        return outputs, preparation, loaded

    def test_cleaned_run_set_aside_and_maps_are_the_same_bytes(self):
        builds = {name: folders for name, folders in BUILDS.items() if present(folders)}
        required = os.environ.get("MZ_BLAS_BUILDS_REQUIRED", "").split()
        for name in required:
            self.assertIn(name, builds, "the BLAS build '%s' is not installed" % name)
        missing = sorted(set(BUILDS) - set(builds))
        if missing:
            print("not installed, not compared: " + ", ".join(missing), file=sys.stderr)
        if not builds:
            self.skipTest("no BLAS build is installed where Debian puts them")
        first = "reference" if "reference" in builds else sorted(builds)[0]
        want, want_preparation, _ = self.clean(first, builds[first])
        self.assertEqual(want_preparation["cleaning"]["set_aside"], ["cosine_drift"])
        for name, folders in builds.items():
            with self.subTest(build=name):
                got, preparation, loaded = self.clean(name + "-again" if name == first else name,
                                                      folders)
                self.assertTrue(loaded, "the dynamic linker left no record")
                for library in ("libblas", "liblapack", "libopenblas", "libatlas"):
                    self.assertNotIn(library, loaded)
                self.assertEqual(preparation["cleaning"], want_preparation["cleaning"])
                for output, data in want.items():
                    self.assertTrue(got[output] == data, "%s differs from %s's" % (output, first))
        print("compared with %s: %s" % (first, ", ".join(sorted(builds))), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()

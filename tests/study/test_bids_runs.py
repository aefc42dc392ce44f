"""`mzhost bids` and `--derivatives` as a study runs them: the per-run outputs under BIDS names
with the indexes that link them, the options refused before any run, and a parent that passes
a signal on to its child and waits for it.

MZHOST names the built program. Each test class makes its own data set (make_bids.py) in a
temporary folder; the reference values come from the data set's own definition (its brain box),
never from mzhost.
"""
import html.parser
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import nibabel as nib
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_bids  # noqa: E402

MZHOST = os.environ.get("MZHOST", "mzhost")


def mzhost(*args, cwd=None, env=None):
    return subprocess.run([MZHOST, *args], cwd=cwd, capture_output=True, text=True, timeout=120,
                          env=env)


def files_under(folder):
    found = set()
    for root, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(root, name), folder))
    return found


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.hrefs = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.hrefs += [v for k, v in attrs if k == "href"]


def links_of(path):
    parser = Links()
    with open(path) as f:
        parser.feed(f.read())
    return parser.hrefs


class BidsData(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="mz_bidsrun_")
        cls.bids = os.path.join(cls.tmp, "bids")
        cls.bolds = make_bids.make_dataset(cls.bids)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)


class PerRunOutputs(BidsData):
    def test_reports_cleaned_runs_masks_and_voxels_go_to_bids_names_with_indexes(self):
        out = os.path.join(self.tmp, "out")
        o = mzhost("bids", self.bids, out, "participant", "--clusters", "3", "--seed", "1",
                   "--mask", "epi", "--detrend", "--report", "--cleaned-run", cwd=self.tmp)
        self.assertEqual(o.returncode, 0, o.stderr)
        box = make_bids.brain_mask()
        # The voxels in the order the plug-in numbers them: x fastest, then y, then z.
        z, y, x = np.nonzero(box.transpose(2, 1, 0))
        want_voxels = np.column_stack([x, y, z]) + 1
        for sub in ("01", "02", "03"):
            func = os.path.join(out, f"sub-{sub}", "func")
            stem = os.path.join(func, f"sub-{sub}_task-faces")
            report = stem + "_desc-fcm_report.html"
            cleaned = stem + "_desc-cleaned_bold.nii.gz"
            mask = stem + "_desc-epi_mask.nii.gz"
            voxels = stem + "_desc-fcm_voxels.tsv"
            for path in (report, cleaned, mask, voxels):
                self.assertTrue(os.path.isfile(path), path)
            self.assertNotIn("Clustering.vox", os.listdir(func))
            self.assertEqual(nib.load(cleaned).shape, make_bids.SHAPE + (make_bids.VOLUMES,))
            computed = np.asarray(nib.load(mask).dataobj)
            np.testing.assert_array_equal(computed, box)
            table = np.loadtxt(voxels, skiprows=1, dtype=int, delimiter="\t")
            with open(voxels) as f:
                self.assertEqual(f.readline(), "x\ty\tz\n")
            np.testing.assert_array_equal(table, want_voxels)
            # The participant's index links every output, and every link resolves.
            page = os.path.join(out, f"sub-{sub}.html")
            hrefs = links_of(page)
            for path in (report, cleaned, mask, voxels, stem + "_desc-fcm_probseg.nii.gz"):
                self.assertIn(os.path.relpath(path, out), hrefs)
            for href in hrefs:
                self.assertTrue(os.path.exists(os.path.join(out, href)), href)
        study = links_of(os.path.join(out, "index.html"))
        self.assertEqual(study, ["sub-01.html", "sub-02.html", "sub-03.html"])
        # The group level adds its report to the study's index.
        o = mzhost("bids", self.bids, out, "group", cwd=self.tmp)
        self.assertEqual(o.returncode, 0, o.stderr)
        self.assertIn("group/report.html", links_of(os.path.join(out, "index.html")))

    def test_single_run_with_derivatives_names_the_report_itself(self):
        out = os.path.join(self.tmp, "single")
        o = mzhost("--bold", self.bolds[0], "--derivatives", out, "--report", "--clusters", "2",
                   "--seed", "1", "--batch", cwd=self.tmp)
        self.assertEqual(o.returncode, 0, o.stderr)
        self.assertTrue(os.path.isfile(os.path.join(
            out, "sub-01", "func", "sub-01_task-faces_desc-fcm_report.html")))


    def test_mask_computed_from_the_run_is_written_beside_the_maps(self):
        out = os.path.join(self.tmp, "beside", "maps.nii.gz")
        os.makedirs(os.path.dirname(out))
        o = mzhost("--bold", self.bolds[1], "--mask", "epi", "--clusters", "2", "--seed", "1",
                   "--batch", "--out", out, cwd=self.tmp)
        self.assertEqual(o.returncode, 0, o.stderr)
        mask = os.path.join(os.path.dirname(out), "maps_mask.nii.gz")
        np.testing.assert_array_equal(np.asarray(nib.load(mask).dataobj), make_bids.brain_mask())
        self.assertIn(f"wrote the mask computed from the run to '{mask}'", o.stderr)


class RefusedBeforeAnyRun(BidsData):
    def test_options_that_make_no_sense_per_run_and_unknown_labels(self):
        cases = [
            (["--info"], "--info does not apply to the runs of mzhost bids"),
            (["--version"], "--version does not apply"),
            (["--trace", "t.txt"], "--trace does not apply"),
            (["--report", "r.html"], "--report takes no file name in mzhost bids"),
            (["--cleaned-run", "c.nii.gz"], "--cleaned-run takes no file name in mzhost bids"),
            (["--participant-label", "01", "99"], "--participant-label 99: no participant sub-99"),
            (["--participant-label", "02", "--task", "rest"],
             "--participant-label 02: sub-02 in"),
            (["--clusters", "two"], "--clusters needs a whole number"),
        ]
        for extra, says in cases:
            with self.subTest(extra=extra):
                out = os.path.join(self.tmp, "refused")
                o = mzhost("bids", self.bids, out, "participant", "--clusters", "2", *extra,
                           cwd=self.tmp)
                self.assertEqual(o.returncode, 2, o.stderr)
                self.assertIn(says, o.stderr)
                self.assertEqual(o.stderr.count("\n"), 1, o.stderr)
                self.assertFalse(os.path.exists(out), "written before the refusal")

    def test_per_run_names_given_outside_the_derivatives_are_refused(self):
        cases = [
            (["--bold", self.bolds[0], "--report", "--out", "m.nii.gz"],
             "--report needs a file name (--report FILE.html), or --derivatives DIR"),
            (["--bold", self.bolds[0], "--derivatives", "d", "--report", "r.html"],
             "--report 'r.html': with --derivatives it is written under its BIDS name"),
            (["--bold", self.bolds[0], "--derivatives", "d", "--cleaned-run", "c.nii.gz"],
             "--cleaned-run 'c.nii.gz': with --derivatives"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                o = mzhost(*args, "--clusters", "2", "--batch", cwd=self.tmp)
                self.assertEqual(o.returncode, 2, o.stderr)
                self.assertIn(says, o.stderr)


class Signals(BidsData):
    def test_a_signal_to_the_parent_alone_leaves_no_child_and_no_new_derivative(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                self.interrupt(sig)

    def interrupt(self, sig):
        out = os.path.join(self.tmp, "interrupted-" + sig.name)
        env = dict(os.environ, MZHOST_TEST_WRITING_PAUSE_MS="4000")
        parent = subprocess.Popen(
            [MZHOST, "bids", self.bids, out, "participant", "--clusters", "2", "--seed", "1"],
            cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        try:
            # The first child has clustered and now holds its outputs unrenamed for 4 s.
            deadline = time.monotonic() + 60
            for text in parent.stdout:
                if "Fuzzy Clustering Plugin completed!" in text or time.monotonic() > deadline:
                    break
            children = [int(p) for p in os.listdir("/proc") if p.isdigit() and
                        self.parent_of(int(p)) == parent.pid]
            self.assertEqual(len(children), 1, "one child runs the first participant")
            os.kill(parent.pid, sig)  # the parent alone, not its process group
            started = time.monotonic()
            parent.wait(timeout=30)
            self.assertLess(time.monotonic() - started, 30)
        finally:
            if parent.poll() is None:
                os.killpg(parent.pid, signal.SIGKILL)
                parent.wait()
        stderr = parent.stderr.read()
        parent.stdout.close()
        parent.stderr.close()
        self.assertEqual(parent.returncode, -sig, stderr)
        self.assertIn("stopped by " + sig.name, stderr)
        for child in children:
            self.assertFalse(os.path.exists(f"/proc/{child}"), "the child still runs")
        # Nothing of any run is in place, and no temporary is left behind.
        self.assertEqual(files_under(out), {"dataset_description.json"})

    @staticmethod
    def parent_of(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            return None


if __name__ == "__main__":
    unittest.main()

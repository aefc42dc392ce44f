"""The study tools from the outside: mzhost on a small synthetic BIDS data set (make_bids.py),
its cleaning checked against NumPy's least squares, the BIDS look-ups, the derivatives, the
group matching, and the workflow engines (Snakemake, Nipype) driving it.

MZHOST names the built program. Each test class makes its own data set in a temporary folder.
"""
import glob
import json
import math
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import nibabel as nib
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "workflow"))
import make_bids  # noqa: E402

MZHOST = os.environ.get("MZHOST", "mzhost")
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))


def load_json(path):
    with open(path) as f:
        return json.load(f)


def mzhost(*args, cwd=None):
    return subprocess.run([MZHOST, *args], cwd=cwd, capture_output=True, text=True, timeout=120)


class Study(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="mz_study_")
        cls.bids = os.path.join(cls.tmp, "bids")
        cls.bolds = make_bids.make_dataset(cls.bids)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_ok(self, *args):
        o = mzhost(*args, cwd=self.tmp)
        self.assertEqual(o.returncode, 0, o.stderr)
        return o


class Cleaning(Study):
    def test_cleaned_run_equals_numpy_least_squares(self):
        cleaned = os.path.join(self.tmp, "cleaned.nii.gz")
        self.run_ok("--bold", self.bolds[0], "--skip-volumes", "2", "--detrend", "--high-pass",
                    "--confounds", "auto", "--confound", "trans_x,cosine_drift",
                    "--cleaned-run", cleaned, "--clusters", "3", "--seed", "1", "--batch",
                    "--out", os.path.join(self.tmp, "maps.nii.gz"))
        got = np.asarray(nib.load(cleaned).dataobj, dtype=np.float64)
        raw = np.asarray(nib.load(self.bolds[0]).dataobj, dtype=np.float64)[..., 2:]
        T = raw.shape[-1]
        self.assertEqual(got.shape, raw.shape)
        # The reference design, written from the definitions: a constant, the centred trend,
        # floor(2 T TR / 128) cosines, the two confound columns (collinear with the trend: a
        # rank-deficient design, which lstsq's SVD handles as well).
        t = np.arange(T)
        columns = [np.ones(T), t - (T - 1) / 2]
        for k in range(1, int(math.floor(2 * T * make_bids.TR / 128)) + 1):
            columns.append(np.sqrt(2 / T) * np.cos(np.pi * k * (2 * t + 1) / (2 * T)))
        c = make_bids.confounds()
        columns += [c["trans_x"][2:], c["cosine_drift"][2:]]
        X = np.column_stack(columns)
        Y = raw.reshape(-1, T).T
        beta, *_ = np.linalg.lstsq(X, Y, rcond=None)
        want = (Y - X @ beta + Y.mean(axis=0)).T.reshape(raw.shape)
        np.testing.assert_allclose(got, want, rtol=0, atol=2e-3)
        # The planted spike and drift are gone from a brain voxel.
        voxel = got[4, 4, 4]
        self.assertLess(abs(np.corrcoef(voxel, c["trans_x"][2:])[0, 1]), 1e-3)
        self.assertLess(abs(np.corrcoef(voxel, t)[0, 1]), 1e-3)
        record = load_json(os.path.join(self.tmp, "maps.json"))["preparation"]
        self.assertEqual(record["skipped_volumes"], 2)
        self.assertEqual(record["high_pass_seconds"], 128)
        self.assertEqual(record["cleaning"]["rank"], X.shape[1] - 1)
        # The trend and cosine_drift span one direction beside the constant: the later column,
        # the confound, is the one set aside.
        self.assertEqual(record["cleaning"]["set_aside"], ["cosine_drift"])

    def test_not_available_outside_skipped_volumes_is_refused(self):
        for skip, status in (("0", 2), ("1", 0)):
            o = mzhost("--bold", self.bolds[0], "--skip-volumes", skip, "--confounds", "auto",
                       "--confound", "framewise_displacement", "--clusters", "2", "--seed",
                       "1", "--batch", "--out", os.path.join(self.tmp, "fd.nii.gz"))
            self.assertEqual(o.returncode, status, o.stderr)
            if status:
                self.assertIn("n/a at volume 1", o.stderr)

    def test_skip_volumes_moves_every_event_exactly(self):
        # Onsets 10, 50, 90, 130 s (faces) and 30, 70, 110 s (houses) at TR 2 s start at
        # volumes round(onset / 2) + 1; skipping N moves each N volumes earlier.
        faces, houses = [6, 26, 46, 66], [16, 36, 56]
        for skip in (0, 3, 8):
            out = os.path.join(self.tmp, f"skip{skip}.nii.gz")
            self.run_ok("--bold", self.bolds[0], "--condition", "faces", "--skip-volumes",
                        str(skip), "--clusters", "2", "--seed", "1", "--batch", "--out", out)
            starts = load_json(out.replace(".nii.gz", ".json"))["preparation"][
                "event_start_volumes"]
            self.assertEqual(starts["faces"], [v - skip for v in faces if v - skip >= 1])
            self.assertEqual(starts["houses"], [v - skip for v in houses if v - skip >= 1])


class Lookups(Study):
    def test_companions_are_found_and_named(self):
        o = self.run_ok("--bold", self.bolds[1], "--mask", "auto", "--confounds", "auto",
                        "--confound", "trans_x", "--clusters", "2", "--seed", "1", "--batch",
                        "--out", os.path.join(self.tmp, "found.nii.gz"))
        stem = self.bolds[1][: -len("_bold.nii.gz")]
        for what, path in (("sidecar", stem + "_bold.json"), ("events", stem + "_events.tsv"),
                           ("brain mask", stem + "_desc-brain_mask.nii.gz"),
                           ("confounds table", stem + "_desc-confounds_timeseries.tsv")):
            self.assertIn(f"found the {what} '{path}'", o.stderr)
        found = load_json(os.path.join(self.tmp, "found.json"))["preparation"][
            "bids_lookups"]
        self.assertEqual(found["brain mask"], stem + "_desc-brain_mask.nii.gz")

    def test_sidecar_inherited_from_the_top_and_other_tasks_passed_over(self):
        root = os.path.join(self.tmp, "inherit")
        bold = make_bids.make_dataset(root, ("07",))[0]
        stem = bold[: -len("_bold.nii.gz")]
        os.remove(stem + "_bold.json")
        with open(os.path.join(root, "task-faces_bold.json"), "w") as f:
            json.dump({"RepetitionTime": 2.5}, f)
        shutil.copy(stem + "_desc-brain_mask.nii.gz",
                    stem.replace("task-faces", "task-houses") + "_desc-brain_mask.nii.gz")
        o = self.run_ok("--bold", bold, "--mask", "auto", "--clusters", "2", "--seed", "1",
                        "--batch", "--out", os.path.join(self.tmp, "inherit.nii.gz"))
        self.assertIn("task-faces_bold.json' (RepetitionTime 2.5 s)", o.stderr)
        self.assertIn(f"found the brain mask '{stem}_desc-brain_mask.nii.gz'", o.stderr)

    def test_ambiguous_and_unsafe_names_are_refused(self):
        root = os.path.join(self.tmp, "twice")
        bold = make_bids.make_dataset(root, ("08",))[0]
        stem = bold[: -len("_bold.nii.gz")]
        shutil.copy(stem + "_desc-brain_mask.nii.gz", stem + "_desc-brain_mask.nii")
        o = mzhost("--bold", bold, "--mask", "auto", "--batch", "--clusters", "2")
        self.assertEqual(o.returncode, 2)
        self.assertIn("ambiguous mask", o.stderr)
        self.assertEqual(o.stderr.count("ambiguous mask"), 1, o.stderr)
        self.assertIn("ambiguous mask", o.stderr.strip().splitlines()[-1])
        bad = os.path.join(root, "sub-08", "func", "sub-0.8_task-faces_bold.nii.gz")
        shutil.copy(bold, bad)
        o = mzhost("--bold", bad, "--batch")
        self.assertEqual(o.returncode, 2)
        self.assertIn("is not a BIDS file name", o.stderr)
        o = mzhost("bids", root, os.path.join(self.tmp, "o"), "participant",
                   "--participant-label", "../08")
        self.assertEqual(o.returncode, 2)
        self.assertIn("is not a label", o.stderr)
        o = mzhost("bids", root, root, "participant")
        self.assertEqual(o.returncode, 2)
        self.assertIn("is the BIDS data set itself", o.stderr)
        o = mzhost("--vtc", bold, "--mask", "auto", "--batch")
        self.assertEqual(o.returncode, 2)
        self.assertIn("--mask auto needs the run named as BIDS with --bold", o.stderr)


DERIVATIVE = re.compile(r"^sub-[A-Za-z0-9]+(_[a-z]+-[A-Za-z0-9]+)*_desc-fcm_"
                        r"(probseg\.nii\.gz|probseg\.json|dseg\.nii\.gz|dseg\.tsv|timeseries\.tsv|voxels\.tsv)$")


class Derivatives(Study):
    def test_participant_level_writes_valid_derivatives(self):
        out = os.path.join(self.tmp, "derivatives")
        self.run_ok("bids", self.bids, out, "participant", "--participant-label", "01", "03",
                    "--clusters", "3", "--seed", "2", "--mask", "auto")
        description = load_json(os.path.join(out, "dataset_description.json"))
        self.assertEqual(description["DatasetType"], "derivative")
        self.assertEqual(description["GeneratedBy"][0]["Name"], "mzhost")
        self.assertIn("BIDSVersion", description)
        self.assertFalse(os.path.exists(os.path.join(out, "sub-02")))
        for sub in ("01", "03"):
            func = os.path.join(out, f"sub-{sub}", "func")
            # The plug-in's voxel table lies beside its outputs as *_desc-fcm_voxels.tsv.
            files = sorted(os.listdir(func))
            self.assertEqual(len(files), 6, files)
            self.assertIn(f"sub-{sub}_task-faces_desc-fcm_voxels.tsv", files)
            for name in files:
                self.assertRegex(name, DERIVATIVE)
            stem = os.path.join(func, f"sub-{sub}_task-faces_desc-fcm")
            probseg = np.asarray(nib.load(stem + "_probseg.nii.gz").dataobj)
            dseg = np.asarray(nib.load(stem + "_dseg.nii.gz").dataobj)
            self.assertEqual(probseg.shape, make_bids.SHAPE + (3,))
            self.assertEqual(dseg.shape, make_bids.SHAPE)
            self.assertEqual(dseg.dtype, np.int16)
            inside = make_bids.brain_mask() == 1
            self.assertTrue(np.all((probseg >= 0) & (probseg <= 1)))
            np.testing.assert_allclose(probseg[inside].sum(axis=1), 1, atol=1e-5)
            self.assertTrue(np.all(dseg[~inside] == 0))
            np.testing.assert_array_equal(dseg[inside], probseg[inside].argmax(axis=1) + 1)
            with open(stem + "_dseg.tsv") as f:
                self.assertEqual(f.readline(), "index\tname\n")


    def test_mask_computed_from_the_run_is_the_brain_and_the_report_shows_the_cleaning(self):
        out = os.path.join(self.tmp, "epi.nii.gz")
        report = os.path.join(self.tmp, "epi.html")
        self.run_ok("--bold", self.bolds[2], "--mask", "epi", "--detrend", "--clusters", "2",
                    "--seed", "1", "--batch", "--out", out, "--report", report)
        sidecar = load_json(out.replace(".nii.gz", ".json"))
        self.assertTrue(sidecar["preparation"]["mask_computed_from_run"])
        self.assertEqual(sidecar["used_voxels"], int(make_bids.brain_mask().sum()))
        with open(report) as f:
            page = f.read()
        for text in ("Mask computed", "Cleaning", "linear trend", "Gram-Schmidt", "Found sidecar"):
            self.assertIn(text, page)


class PreprocessedLayout(unittest.TestCase):
    """A raw data set (runs, sidecars, events) beside a pipeline's derivatives folder in
    fMRIPrep's layout (preprocessed bold, brain mask, confounds table)."""

    SPACE = "MNI152NLin2009cAsym"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="mz_fmriprep_")
        cls.raw = os.path.join(cls.tmp, "raw")
        cls.prep = os.path.join(cls.raw, "derivatives", "fmriprep")
        cls.bolds = make_bids.make_fmriprep_pair(cls.raw, cls.prep, space=cls.SPACE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def raw_file(self, sub, ending):
        return os.path.join(self.raw, f"sub-{sub}", "func", f"sub-{sub}_task-faces_{ending}")

    def prep_file(self, sub, ending):
        return os.path.join(self.prep, f"sub-{sub}", "func", f"sub-{sub}_task-faces_{ending}")

    def check_lookups(self, sidecar, sub):
        self.assertEqual(sidecar["inputs"]["vtc"],
                         self.prep_file(sub, f"space-{self.SPACE}_desc-preproc_bold.nii.gz"))
        found = sidecar["preparation"]["bids_lookups"]
        self.assertEqual(found["sidecar"], self.raw_file(sub, "bold.json"))
        self.assertEqual(found["events"], self.raw_file(sub, "events.tsv"))
        self.assertEqual(found["brain mask"],
                         self.prep_file(sub, f"space-{self.SPACE}_desc-brain_mask.nii.gz"))
        self.assertEqual(found["confounds table"],
                         self.prep_file(sub, "desc-confounds_timeseries.tsv"))
        # The events of the raw set were averaged (onsets 10, 50, 90, 130 s at TR 2 s), the
        # confound regressed out.
        self.assertEqual(sidecar["preparation"]["event_start_volumes"]["faces"], [6, 26, 46, 66])
        self.assertEqual(sidecar["preparation"]["cleaning"]["regressors"], ["constant", "trans_x"])

    def test_participant_level_takes_runs_from_the_derivatives_and_events_from_raw(self):
        out = os.path.join(self.tmp, "fcm")
        options = ["--clusters", "3", "--seed", "1", "--mask", "auto", "--confounds", "auto",
                   "--confound", "trans_x", "--condition", "faces"]
        listing = mzhost("bids", self.raw, out, "participant", "--derivatives-in", self.prep,
                         "--list-runs")
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual([line.split("\t")[0] for line in listing.stdout.splitlines()],
                         self.bolds)
        o = mzhost("bids", self.raw, out, "participant", "--derivatives-in", self.prep, *options)
        self.assertEqual(o.returncode, 0, o.stderr)
        for sub in ("01", "02", "03"):
            stem = os.path.join(out, f"sub-{sub}", "func",
                                f"sub-{sub}_task-faces_space-{self.SPACE}_desc-fcm")
            self.check_lookups(load_json(stem + "_probseg.json"), sub)
            self.assertEqual(nib.load(stem + "_probseg.nii.gz").shape, make_bids.SHAPE + (3,))

    def test_snakemake_takes_the_same_runs_from_the_derivatives(self):
        out = os.path.join(self.tmp, "snakemake_fcm")
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(os.path.abspath(MZHOST)) + os.pathsep + env["PATH"]
        o = subprocess.run(
            ["snakemake", "-s", os.path.join(SOURCE, "workflow", "Snakefile"), "-j", "3",
             "--config", f"bids={self.raw}", f"out={out}", f"derivatives_in={self.prep}",
             f"space={self.SPACE}", "options=--clusters 3 --seed 1 --mask auto --condition faces",
             "--directory", self.tmp, "--quiet"],
            env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(o.returncode, 0, o.stdout + o.stderr)
        for sub in ("01", "02", "03"):
            sidecar = load_json(os.path.join(
                out, f"sub-{sub}", "func",
                f"sub-{sub}_task-faces_space-{self.SPACE}_desc-fcm_probseg.json"))
            self.assertEqual(sidecar["inputs"]["protocol"], self.raw_file(sub, "events.tsv"))
        self.assertTrue(os.path.exists(os.path.join(
            out, "group", f"task-faces_space-{self.SPACE}_desc-fcm_probseg.nii.gz")))

    def test_single_run_form_names_the_raw_set_with_events_from(self):
        out = os.path.join(self.tmp, "single.nii.gz")
        args = ["--bold", self.bolds[1], "--mask", "auto", "--confounds", "auto", "--confound",
                "trans_x", "--condition", "faces", "--clusters", "2", "--seed", "1", "--batch",
                "--out", out]
        o = mzhost(*args)
        self.assertEqual(o.returncode, 2)
        self.assertIn("--events-from RAW_DIR", o.stderr)
        o = mzhost(*args, "--events-from", self.raw)
        self.assertEqual(o.returncode, 0, o.stderr)
        self.check_lookups(load_json(out.replace(".nii.gz", ".json")), "02")

    def test_every_file_found_is_an_input(self):
        # An output over the events or the sidecar found in the raw set is refused before any
        # work, and both stay as they were.
        for found in (self.raw_file("03", "events.tsv"), self.raw_file("03", "bold.json")):
            with open(found, "rb") as f:
                before = f.read()
            o = mzhost("--bold", self.bolds[2], "--events-from", self.raw, "--condition",
                       "faces", "--clusters", "2", "--seed", "1", "--batch", "--out",
                       os.path.join(self.tmp, "x.nii.gz"), "--trace", found)
            self.assertEqual(o.returncode, 2, o.stderr)
            self.assertIn("it is an input", o.stderr)
            with open(found, "rb") as f:
                self.assertEqual(f.read(), before)

    def test_folders_that_cannot_serve_are_refused(self):
        out = os.path.join(self.tmp, "refused")
        empty = os.path.join(self.tmp, "empty_raw")
        os.makedirs(empty, exist_ok=True)
        cases = [
            (["bids", self.raw, out, "participant", "--derivatives-in",
              os.path.join(self.tmp, "nowhere")], "--derivatives-in: cannot read"),
            (["bids", self.raw, self.prep, "participant", "--derivatives-in", self.prep],
             "is the --derivatives-in folder"),
            (["--vtc", self.bolds[0], "--events-from", self.raw, "--batch"],
             "--events-from needs the run named as BIDS with --bold"),
            (["--bold", self.bolds[0], "--events-from", empty, "--batch", "--out",
              os.path.join(self.tmp, "r.nii.gz")], "has no folder"),
            (["bids", self.raw, out, "participant", "--space", "MNI/x"], "is not a label"),
        ]
        for args, message in cases:
            o = mzhost(*args)
            self.assertEqual(o.returncode, 2, args)
            self.assertIn(message, o.stderr, args)
            self.assertEqual(len(o.stderr.strip().splitlines()), 1, o.stderr)
        self.assertFalse(os.path.exists(out))

    def test_two_spaces_are_refused_unless_one_is_chosen(self):
        raw = os.path.join(self.tmp, "two_spaces")
        prep = os.path.join(self.tmp, "two_spaces_prep")
        make_bids.make_fmriprep_pair(raw, prep, ("04",))
        other = os.path.join(prep, "sub-04", "func", "sub-04_task-faces_space-T1w_desc-preproc")
        shutil.copy(self.prep_file("01", f"space-{self.SPACE}_desc-preproc_bold.nii.gz"),
                    other + "_bold.nii.gz")
        out = os.path.join(self.tmp, "two_spaces_out")
        o = mzhost("bids", raw, out, "participant", "--derivatives-in", prep, "--list-runs")
        self.assertEqual(o.returncode, 2)
        self.assertIn("several preprocessed runs fit 'sub-04_task-faces_bold.nii.gz'", o.stderr)
        self.assertIn("space-T1w", o.stderr)
        self.assertIn("--space LABEL", o.stderr)
        o = mzhost("bids", raw, out, "participant", "--derivatives-in", prep, "--space", "T1w",
                   "--list-runs")
        self.assertEqual(o.returncode, 0, o.stderr)
        self.assertEqual(o.stdout.split("\t")[0], other + "_bold.nii.gz")
        # A raw run without a preprocessed one stops the study before any work.
        o = mzhost("bids", raw, out, "participant", "--derivatives-in", prep, "--space",
                   "fsnative", "--clusters", "2")
        self.assertEqual(o.returncode, 2)
        self.assertIn("no preprocessed run for 'sub-04_task-faces_bold.nii.gz'", o.stderr)
        self.assertFalse(os.path.exists(out))


class Group(Study):
    def test_matching_recovers_a_planted_correspondence(self):
        out = os.path.join(self.tmp, "group_derivatives")
        for seed, bold in enumerate(self.bolds, start=1):
            self.run_ok("--bold", bold, "--derivatives", out, "--mask", "auto", "--clusters",
                        "3", "--seed", str(seed), "--batch")
        # Plant a known relabelling in sub-02: its clusters 1, 2, 3 become 3, 1, 2.
        stem = os.path.join(out, "sub-02", "func", "sub-02_task-faces_desc-fcm")
        permutation = [2, 0, 1]  # new cluster of old cluster c: permutation[c]
        with open(stem + "_timeseries.tsv") as f:
            rows = [line.rstrip("\n").split("\t") for line in f]
        with open(stem + "_timeseries.tsv", "w") as f:
            for row in rows:
                moved = [None] * 3
                for c in range(3):
                    moved[permutation[c]] = row[c]
                f.write("\t".join(moved) + "\n")
        image = nib.load(stem + "_dseg.nii.gz")
        dseg = np.asarray(image.dataobj).copy()
        relabelled = np.where(dseg > 0, np.array([0] + [p + 1 for p in permutation])[dseg], 0)
        nib.save(nib.Nifti1Image(relabelled.astype(np.int16), image.affine), stem + "_dseg.nii.gz")
        image = nib.load(stem + "_probseg.nii.gz")
        probseg = np.asarray(image.dataobj)
        moved = np.empty_like(probseg)
        for c in range(3):
            moved[..., permutation[c]] = probseg[..., c]
        nib.save(nib.Nifti1Image(moved, image.affine, image.header), stem + "_probseg.nii.gz")
        o = self.run_ok("bids", self.bids, out, "group")
        group = load_json(os.path.join(out, "group", "group.json"))
        regions = make_bids.region_of_voxels()

        def region_of(sub, cluster):
            d = np.asarray(nib.load(os.path.join(
                out, f"sub-{sub}", "func", f"sub-{sub}_task-faces_desc-fcm_dseg.nii.gz")).dataobj)
            return np.bincount(regions[d == cluster], minlength=4)[1:].argmax() + 1

        reference = group["participants"][0]
        self.assertEqual(reference["participant_id"], "sub-01")
        for p in group["participants"][1:]:
            sub = p["participant_id"][4:]
            for i, matched in enumerate(p["matched_clusters"]):
                self.assertEqual(region_of(sub, matched), region_of("01", i + 1), (sub, i))
            self.assertGreater(min(p["correlations"]), 0.99)
        for a in group["agreement"]:
            self.assertGreater(a["mean_correlation"], 0.99)
        for name in ("report.html", "matching.tsv"):
            self.assertTrue(os.path.exists(os.path.join(out, "group", name)))

        # The runs share a space: the group's mean maps, computed here with NumPy from each
        # participant's probseg and the matching in group.json.
        maps = os.path.join(out, "group", "task-faces_desc-fcm_probseg")
        self.assertIn(f"the mean maps '{maps}.nii.gz'", o.stderr)
        image = nib.load(maps + ".nii.gz")
        self.assertEqual(image.shape, make_bids.SHAPE + (3,))
        np.testing.assert_array_equal(image.affine, nib.load(stem + "_probseg.nii.gz").affine)
        want = np.zeros(make_bids.SHAPE + (3,))
        for p in group["participants"]:
            sub = p["participant_id"][4:]
            u = np.asarray(nib.load(os.path.join(
                out, p["participant_id"], "func", f"sub-{sub}_task-faces_desc-fcm_probseg.nii.gz"
            )).dataobj, dtype=np.float64)
            for i, matched in enumerate(p["matched_clusters"]):
                want[..., i] += u[..., matched - 1] / 3
        np.testing.assert_allclose(np.asarray(image.dataobj), want, atol=1e-6)
        # Each mean map is its region: the planted relabelling was undone by the matching.
        for i in range(3):
            inside = regions == region_of("01", i + 1)
            self.assertGreater(np.asarray(image.dataobj)[..., i][inside].mean(), 0.9)
        sidecar = load_json(maps + ".json")
        self.assertEqual(sidecar["reference"], "sub-01")
        self.assertEqual(len(sidecar["Sources"]), 3)
        for i, volume in enumerate(sidecar["volumes"]):
            for p in group["participants"]:
                self.assertEqual(volume["matched_clusters"][p["participant_id"]],
                                 p["matched_clusters"][i])
        self.check_report_renders(os.path.join(out, "group", "report.html"), clusters=3,
                                  participants=3, maps=True)

        # One participant's maps in another space: no mean map, and the report says why.
        moved = nib.load(stem + "_probseg.nii.gz")
        shifted = moved.affine.copy()
        shifted[0, 3] += 1.5
        nib.save(nib.Nifti1Image(np.asarray(moved.dataobj), shifted), stem + "_probseg.nii.gz")
        os.remove(maps + ".nii.gz")
        o = self.run_ok("bids", self.bids, out, "group")
        self.assertIn("no mean membership map for the group: sub-02's maps lie in another space",
                      o.stderr)
        self.assertFalse(os.path.exists(maps + ".nii.gz"))
        self.check_report_renders(os.path.join(out, "group", "report.html"), clusters=3,
                                  participants=3, maps=False)

    def check_report_renders(self, page, clusters, participants, maps):
        """Headless Chromium loads the group report without a console message; its DOM holds a
        plot of centres per reference cluster, the heat map and, with maps, their slices."""
        chromium = os.environ.get("MZ_CHROMIUM") or shutil.which("chromium") or shutil.which(
            "chromium-browser")
        self.assertTrue(chromium, "no chromium on PATH (scripts/install-deps installs it)")
        profile = tempfile.mkdtemp(prefix="profile_", dir=self.tmp)
        args = [chromium, "--headless", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--disable-quic", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                "--enable-logging=stderr", "--v=0", "--dump-dom"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        o = subprocess.run(args + ["file://" + page], capture_output=True, text=True, timeout=90)
        self.assertEqual(o.returncode, 0, o.stderr[-2000:])
        console = [line for line in o.stderr.splitlines() if ":CONSOLE" in line]
        self.assertEqual(console, [])
        dom = o.stdout
        self.assertEqual(dom.count('<svg class="plot"'), clusters)
        self.assertEqual(dom.count('<svg class="heatmap"'), 1)
        self.assertEqual(dom.count('class="cell"'), clusters * participants)
        self.assertEqual(dom.count('class="spread"'), clusters)
        self.assertEqual(dom.count('<img src="data:image/png;base64,'), 3 * clusters if maps else 0)
        if not maps:
            self.assertIn("No mean membership map", dom)


class Workflows(Study):
    def environment(self):
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(os.path.abspath(MZHOST)) + os.pathsep + env["PATH"]
        return env

    def snakemake(self, snakefile, *args, timeout=300):
        return subprocess.run(["snakemake", "-s", snakefile, *args], env=self.environment(),
                              capture_output=True, text=True, timeout=timeout)

    def check_study(self, out, clusters=3):
        for sub in ("01", "02", "03"):
            found = glob.glob(os.path.join(out, f"sub-{sub}", "func", "*_desc-fcm_*"))
            self.assertEqual(len(found), 6, sub)  # with the voxel table
            self.assertTrue(os.path.exists(os.path.join(
                out, "logs", f"sub-{sub}", "func", f"sub-{sub}_task-faces.log")))
        self.assertEqual(len(load_json(os.path.join(out, "group", "group.json"))[
            "participants"]), 3)
        self.assertTrue(os.path.exists(os.path.join(out, "logs", "group.log")))

    def test_snakemake_runs_every_participant_and_the_group(self):
        out = os.path.join(self.tmp, "snakemake_out")
        o = self.snakemake(os.path.join(SOURCE, "workflow", "Snakefile"), "-j", "6", "--config",
                           f"bids={self.bids}", f"out={out}", "threads=2",
                           "options=--clusters 3 --seed 1 --mask auto", "--directory", self.tmp,
                           "--quiet")
        self.assertEqual(o.returncode, 0, o.stdout + o.stderr)
        self.check_study(out)

    def test_snakemake_takes_the_outputs_of_surface_runs(self):
        # Grayordinate runs: each job names the CIFTI-2 outputs mzhost writes for its run.
        bids = os.path.join(self.tmp, "surface_bids")
        make_bids.make_surface_dataset(bids)
        out = os.path.join(self.tmp, "surface_out")
        o = self.snakemake(os.path.join(SOURCE, "workflow", "Snakefile"), "-j", "2", "--config",
                           f"bids={bids}", f"out={out}", "options=--clusters 3 --seed 1",
                           "--directory", self.tmp, "--quiet")
        self.assertEqual(o.returncode, 0, o.stdout + o.stderr)
        for sub in ("01", "02"):
            stem = os.path.join(out, f"sub-{sub}", "func", f"sub-{sub}_task-faces_desc-fcm")
            for ending in ("_probseg.dscalar.nii", "_dseg.dlabel.nii", "_probseg.json"):
                self.assertTrue(os.path.exists(stem + ending), stem + ending)
        self.assertEqual(len(load_json(os.path.join(out, "group", "group.json"))[
            "participants"]), 2)

    def test_nipype_interface_lists_the_files_mzhost_writes(self):
        # A run beside another that differs in its desc alone (its derivatives keep the desc:
        # desc-fcmA), the run without the desc, and a run of grayordinates.
        os.environ["PATH"] = self.environment()["PATH"]
        from mzhost_nipype import FuzzyClustering

        root = os.path.join(self.tmp, "named")
        plain = make_bids.make_dataset(root, ("05",))[0]
        with_desc = plain.replace("_bold.nii.gz", "_desc-a_bold.nii.gz")
        shutil.copy(plain, with_desc)
        shutil.copy(plain.replace(".nii.gz", ".json"), with_desc.replace(".nii.gz", ".json"))
        surface = make_bids.write_surface_run(root, "06", 6)
        out = os.path.join(self.tmp, "named_out")
        listed = {}
        for bold in (with_desc, plain, surface):
            result = FuzzyClustering(bold=bold, derivatives_dir=out, clusters=2, seed=1).run(
                cwd=self.tmp)
            self.assertEqual(result.runtime.returncode, 0, result.runtime.stderr)
            listed[bold] = {getattr(result.outputs, field) for field in
                            ("probseg", "dseg", "dseg_table", "timeseries", "sidecar")}
            stem = result.outputs.sidecar[: -len("_probseg.json")]
            self.assertEqual(set(glob.glob(stem + "_*")), listed[bold] | {stem + "_voxels.tsv"},
                             bold)
        self.assertIn("_desc-fcmA_probseg.nii.gz", " ".join(listed[with_desc]))
        self.assertFalse(listed[with_desc] & listed[plain])
        self.assertIn("_desc-fcm_probseg.dscalar.nii", " ".join(listed[surface]))

    def test_snakefile_is_lint_clean_and_checks_its_configuration(self):
        snakefile = os.path.join(SOURCE, "workflow", "Snakefile")
        config = ["--config", f"bids={self.bids}", f"out={os.path.join(self.tmp, 'lint')}"]
        o = self.snakemake(snakefile, "--lint", *config, "--directory", self.tmp)
        self.assertEqual(o.returncode, 0, o.stdout + o.stderr)
        self.assertIn("Congratulations, your workflow is in a good condition!",
                      o.stdout + o.stderr)
        # Reading the workflow starts nothing (the runs are listed by a job): with no mzhost
        # anywhere a dry run still plans the listing.
        env = dict(os.environ, PATH="/usr/bin:/bin")
        o = subprocess.run(["snakemake", "-s", snakefile, "-n", *config, "mzhost=/nonexistent",
                            "--directory", self.tmp], env=env, capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(o.returncode, 0, o.stdout + o.stderr)
        self.assertRegex(o.stdout, r"runs\s+1")
        # A configuration the schema refuses stops the workflow before any job, naming the key.
        for key, value in (("threads", "0"), ("space", "MNI/../x")):
            o = self.snakemake(snakefile, "-n", *config, f"{key}={value}", "--directory",
                               self.tmp, timeout=120)
            self.assertNotEqual(o.returncode, 0, key)
            self.assertIn(key, o.stdout + o.stderr)

    def test_slurm_profile_plans_one_job_per_run(self):
        # A dry run once the runs are listed: the profile is read and the jobs planned; nothing
        # is submitted. (Study.Slurm runs the same profile on a real scheduler.)
        snakefile = os.path.join(SOURCE, "workflow", "Snakefile")
        config = ["--config", f"bids={self.bids}", f"out={os.path.join(self.tmp, 'slurm_out')}",
                  "--directory", self.tmp]
        o = self.snakemake(snakefile, "-j", "1", "--until", "runs", *config)
        self.assertEqual(o.returncode, 0, o.stdout + o.stderr)
        o = self.snakemake(snakefile, "--profile",
                           os.path.join(SOURCE, "workflow", "profiles", "slurm"), "-n", *config)
        self.assertEqual(o.returncode, 0, o.stdout + o.stderr)
        self.assertRegex(o.stdout, r"participant\s+3\s")

    def test_installed_workflow_runs_from_its_share_folder(self):
        build = os.environ.get("MZ_BUILD_DIR")
        if not build:
            self.skipTest("MZ_BUILD_DIR names no build folder to install from")
        prefix = os.path.join(self.tmp, "prefix")
        o = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(o.returncode, 0, o.stdout + o.stderr)
        share = os.path.join(prefix, "share", "mzhost", "workflow")
        out = os.path.join(self.tmp, "installed_out")
        env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + "/usr/bin:/bin")
        o = subprocess.run(["snakemake", "-s", os.path.join(share, "Snakefile"), "-j", "3",
                            "--config", f"bids={self.bids}", f"out={out}",
                            "options=--clusters 3 --seed 1 --mask auto", "--directory",
                            self.tmp, "--quiet"], env=env, capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(o.returncode, 0, o.stdout + o.stderr)
        self.check_study(out)
        # The Nipype interface imports from there, as docs/study.md says.
        o = subprocess.run([sys.executable, "-c",
                            "import mzhost_nipype; print(mzhost_nipype.__file__)"],
                           env=dict(env, PYTHONPATH=share), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(o.returncode, 0, o.stderr)
        self.assertTrue(o.stdout.strip().startswith(share), o.stdout)

    def test_nipype_interface_runs_in_a_multiproc_workflow(self):
        os.environ["PATH"] = self.environment()["PATH"]
        from nipype import Node, Workflow
        from nipype.interfaces.utility import IdentityInterface
        from mzhost_nipype import FuzzyClustering

        out = os.path.join(self.tmp, "nipype_out")
        runs = Node(IdentityInterface(fields=["bold"]), name="runs")
        runs.iterables = ("bold", self.bolds)
        fcm = Node(FuzzyClustering(derivatives_dir=out, clusters=3, seed=1, mask="auto",
                                   skip_volumes=2, detrend=True, confounds="auto",
                                   confound=["trans_x"], num_threads=2, restarts=2, tr=2.0,
                                   fuzzifier=1.5, pca="number", pca_components=10),
                   name="fcm")
        # MultiProc gives the node the cores it asks for.
        self.assertEqual(fcm.n_procs, 2)
        flow = Workflow(name="study", base_dir=os.path.join(self.tmp, "nipype_work"))
        # A failing node's crash file goes to the test's folder, never the working folder.
        flow.config["execution"]["crashdump_dir"] = os.path.join(self.tmp, "nipype_crashes")
        flow.connect(runs, "bold", fcm, "bold")
        graph = flow.run(plugin="MultiProc", plugin_args={"n_procs": 4})
        results = [node.result for node in graph.nodes() if node.name.startswith("fcm")]
        self.assertEqual(len(results), 3)
        for result in results:
            outputs = result.outputs
            for field in ("probseg", "dseg", "dseg_table", "timeseries", "sidecar"):
                self.assertTrue(os.path.exists(getattr(outputs, field)), field)
            sidecar = load_json(outputs.sidecar)
            self.assertEqual(sidecar["preparation"]["skipped_volumes"], 2)
            self.assertEqual(sidecar["pca"]["mode"], "number")
            self.assertEqual(sidecar["pca"]["components"], 10)
            argv = shlex.split(result.runtime.cmdline)
            for option, value in (("--threads", "2"), ("--restarts", "2"), ("--tr", "2"),
                                  ("--fuzzifier", "1.5"), ("--pca", "number:10")):
                self.assertEqual(argv[argv.index(option) + 1], value, option)

    def test_nipype_interface_builds_its_arguments_from_the_traits(self):
        from mzhost_nipype import FuzzyClustering

        bold = self.bolds[0]
        cases = [
            ({}, ["--threads", "1", "--batch"]),
            ({"num_threads": 4, "clusters": 5}, ["--threads", "4", "--clusters", "5", "--batch"]),
            ({"pca": "share", "pca_share": 90.0}, ["--threads", "1", "--pca", "share:90",
                                                   "--batch"]),
            ({"fuzzifier": "auto", "detrend": True, "confound": ["a", "b_*"]},
             ["--threads", "1", "--fuzzifier", "auto", "--detrend", "--confound", "a,b_*",
              "--batch"]),
            ({"batch": False, "high_pass": 100.0}, ["--threads", "1", "--high-pass", "100"]),
        ]
        for given, tail in cases:
            interface = FuzzyClustering(bold=bold, derivatives_dir="d", **given)
            self.assertEqual(interface.argv(), ["mzhost", "--bold", bold, "--derivatives", "d"] +
                             tail, given)
        with self.assertRaisesRegex(ValueError, "pca_components"):
            FuzzyClustering(bold=bold, derivatives_dir="d", pca="number").argv()
        # Without mzhost on the node's PATH, one clear error and nothing run.
        interface = FuzzyClustering(bold=bold, derivatives_dir=os.path.join(self.tmp, "none"),
                                    environ={"PATH": os.path.join(self.tmp, "nowhere")})
        with self.assertRaisesRegex(OSError, "no program 'mzhost' on PATH"):
            interface.run(cwd=self.tmp)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "none")))

    def test_nipype_interface_passes_paths_without_a_shell(self):
        # Folders whose names a shell would split, unquote or run: each reaches mzhost as is.
        os.environ["PATH"] = self.environment()["PATH"]
        from mzhost_nipype import FuzzyClustering

        for folder in ("My Study", "x$(touch PWNED)y", "it's \"quoted\" `touch PWNED2`"):
            root = os.path.join(self.tmp, "hostile", folder)
            bold = make_bids.make_dataset(root, ("09",))[0]
            out = os.path.join(root, "derivatives", "fcm $(touch PWNED3)")
            work = os.path.join(self.tmp, "hostile_work")
            os.makedirs(work, exist_ok=True)
            interface = FuzzyClustering(bold=bold, derivatives_dir=out, clusters=2, seed=1,
                                        mask="auto")
            cwd = os.getcwd()
            os.chdir(work)
            try:
                result = interface.run()
            finally:
                os.chdir(cwd)
            self.assertEqual(result.runtime.returncode, 0, result.runtime.stderr)
            self.assertTrue(os.path.exists(result.outputs.probseg), result.outputs.probseg)
            self.assertEqual(shlex.split(interface.cmdline)[2], bold)
            for name in ("PWNED", "PWNED2", "PWNED3"):
                for where in (work, self.tmp, root, cwd):
                    self.assertFalse(os.path.exists(os.path.join(where, name)), (folder, where))


if __name__ == "__main__":
    unittest.main()

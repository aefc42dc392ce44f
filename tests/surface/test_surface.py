"""mzhost on surface runs, checked with nibabel.

The fixtures are made with nibabel's CIFTI-2 and GIFTI classes (and one of nibabel's own GIFTI
test files, a real task run); mzhost's outputs are read back with nibabel. The reference for the
values is mzhost's volume path on the same matrix written as a G x 1 x 1 x T NIfTI image, which
nibabel writes and reads independently of the surface readers and writers under test: the maps,
labels and centres must be the same numbers, bit for bit.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import nibabel as nib
import numpy as np
from nibabel import cifti2 as ci
from nibabel import gifti as gi

MZHOST = os.environ.get("MZHOST", "mzhost")
NIBABEL_DATA = os.path.join(os.path.dirname(nib.__file__), "gifti", "tests", "data")

T = 36
CLUSTERS = 3
SEED = 7


def mzhost(*args, cwd):
    return subprocess.run([MZHOST, *args, "--batch"], cwd=cwd, capture_output=True, text=True,
                          timeout=120)


def time_courses(points, volumes=T, seed=1):
    """Three groups of points following a sine, a cosine and a ramp, with noise: points x time."""
    rng = np.random.default_rng(seed)
    t = np.arange(volumes)
    shapes = [np.sin(t / 3.0), np.cos(t / 5.0), (t - volumes / 2) / volumes]
    rows = [100 + 3 * shapes[g % 3] + rng.normal(0, 0.2, volumes) for g in range(points)]
    return np.array(rows, dtype=np.float32)


def brain_models():
    """A left cortex of 40 vertices out of 64 and a small thalamus of 6 voxels."""
    cortex = ci.BrainModelAxis.from_surface(np.arange(0, 80, 2), 80, name="CortexLeft")
    voxels = np.zeros((3, 3, 3), bool)
    voxels[1, 1, :] = True
    voxels[0, 2, :] = True
    thalamus = ci.BrainModelAxis.from_mask(voxels, affine=np.diag([2.0, 2.0, 2.0, 1.0]),
                                           name="ThalamusLeft")
    return cortex + thalamus


def load_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def save_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_volume(path, data):
    """The points x time matrix as the G x 1 x 1 x T NIfTI run of the volume path."""
    nib.save(nib.Nifti1Image(data.reshape(data.shape[0], 1, 1, data.shape[1]), np.eye(4)), path)


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mzhost-surface-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_ok(self, *args):
        done = mzhost(*args, cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def volume_reference(self, data, *extra):
        """The maps (C x G), labels (G) and centres of the volume path for `data`."""
        write_volume(self.path("reference_run.nii.gz"), data)
        self.run_ok("--vtc", "reference_run.nii.gz", "--clusters", str(CLUSTERS), "--seed",
                    str(SEED), "--out", "reference.nii.gz", *extra)
        maps = np.asanyarray(nib.load(self.path("reference.nii.gz")).dataobj)
        labels = np.asanyarray(nib.load(self.path("reference_dseg.nii.gz")).dataobj)
        with open(self.path("reference_centres.tsv")) as f:
            centres = f.read()
        return maps.reshape(-1, maps.shape[-1]).T, labels.reshape(-1), centres

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()


class Cifti(Folder):
    def write_run(self, data, name="run.dtseries.nii", models=None, step=2.0):
        models = models if models is not None else brain_models()
        series = ci.SeriesAxis(start=0, step=step, size=data.shape[1], unit="second")
        ci.Cifti2Image(data.T, header=(series, models)).to_filename(self.path(name))

    def test_dtseries_to_dscalar_and_dlabel(self):
        models = brain_models()
        data = time_courses(len(models))
        self.write_run(data)
        self.run_ok("--vtc", "run.dtseries.nii", "--clusters", str(CLUSTERS), "--seed",
                    str(SEED), "--out", "maps", "--probabilities")
        want_maps, want_labels, want_centres = self.volume_reference(data)

        scalars = nib.load(self.path("maps.dscalar.nii"))
        names, points = (scalars.header.get_axis(i) for i in range(2))
        self.assertIsInstance(names, ci.ScalarAxis)
        self.assertEqual(list(names.name), [f"Cluster {c + 1}" for c in range(CLUSTERS)])
        self.assertEqual(points, models)
        np.testing.assert_array_equal(np.asanyarray(scalars.dataobj), want_maps)

        labels = nib.load(self.path("maps.dlabel.nii"))
        table, points = (labels.header.get_axis(i) for i in range(2))
        self.assertIsInstance(table, ci.LabelAxis)
        self.assertEqual(points, models)
        keys = table.label[0]
        self.assertEqual(sorted(keys), list(range(CLUSTERS + 1)))
        self.assertEqual([keys[k][0] for k in range(1, CLUSTERS + 1)],
                         [f"Cluster {c + 1}" for c in range(CLUSTERS)])
        np.testing.assert_array_equal(np.asanyarray(labels.dataobj)[0], want_labels)

        probabilities = nib.load(self.path("maps_probseg.dscalar.nii"))
        np.testing.assert_allclose(np.asanyarray(probabilities.dataobj), want_maps / 10,
                                   rtol=1e-6)
        self.assertEqual(self.read("maps_centres.tsv"), want_centres)
        sidecar = json.loads(self.read("maps.json"))
        self.assertEqual(sidecar["outputs"]["maps"], "maps.dscalar.nii")
        self.assertEqual(sidecar["outputs"]["dseg"], "maps.dlabel.nii")
        self.assertEqual(sidecar["surface"]["format"], "CIFTI-2")
        self.assertEqual(sidecar["surface"]["points"], len(models))
        self.assertEqual(sidecar["surface"]["brain_models"],
                         ["CIFTI_STRUCTURE_CORTEX_LEFT: 40 vertices",
                          "CIFTI_STRUCTURE_THALAMUS_LEFT: 6 voxels"])

    def test_float64_matrix_reads_as_float32(self):
        models = brain_models()
        data = time_courses(len(models))
        series = ci.SeriesAxis(start=0, step=2.0, size=T, unit="second")
        ci.Cifti2Image(data.T.astype(np.float64), header=(series, models)).to_filename(
            self.path("run64.dtseries.nii"))
        self.run_ok("--vtc", "run64.dtseries.nii", "--clusters", str(CLUSTERS), "--seed",
                    str(SEED), "--out", "maps64")
        want_maps, _, _ = self.volume_reference(data)
        np.testing.assert_array_equal(
            np.asanyarray(nib.load(self.path("maps64.dscalar.nii")).dataobj), want_maps)

    def test_big_endian_file_reads_alike(self):
        models = brain_models()
        data = time_courses(len(models))
        self.write_run(data)
        little = nib.load(self.path("run.dtseries.nii"))
        header = little.nifti_header
        big = nib.Nifti2Image(np.asanyarray(little.dataobj).reshape(1, 1, 1, 1, *little.shape)
                              .astype(">f4"), None, header=header.as_byteswapped(">"))
        big.header.extensions.extend(header.extensions)
        big.to_filename(self.path("big.dtseries.nii"))
        for run in ("run", "big"):
            self.run_ok("--vtc", f"{run}.dtseries.nii", "--clusters", str(CLUSTERS), "--seed",
                        str(SEED), "--out", f"{run}_maps")
        self.assertEqual(load_bytes(self.path("big_maps.dscalar.nii")),
                         load_bytes(self.path("run_maps.dscalar.nii")))

    def test_mask_of_the_same_brain_models(self):
        models = brain_models()
        data = time_courses(len(models))
        self.write_run(data)
        inside = np.ones(len(models), np.float32)
        inside[[0, 5, 41]] = 0
        ci.Cifti2Image(inside[None, :], header=(ci.ScalarAxis(["brain"]), models)).to_filename(
            self.path("mask.dscalar.nii"))
        self.run_ok("--vtc", "run.dtseries.nii", "--mask", "mask.dscalar.nii", "--clusters",
                    str(CLUSTERS), "--seed", str(SEED), "--out", "maps")
        # The same run with the masked-out points silent is the volume path's reference.
        silent = data.copy()
        silent[inside == 0] = 0
        want_maps, _, _ = self.volume_reference(silent)
        maps = np.asanyarray(nib.load(self.path("maps.dscalar.nii")).dataobj)
        np.testing.assert_array_equal(maps, want_maps)
        self.assertTrue(np.all(maps[:, inside == 0] == 0))

        # A mask of other brain models is refused, naming the file.
        other = ci.BrainModelAxis.from_surface(np.arange(len(models)), 100, name="CortexRight")
        ci.Cifti2Image(inside[None, :], header=(ci.ScalarAxis(["brain"]), other)).to_filename(
            self.path("other.dscalar.nii"))
        done = mzhost("--vtc", "run.dtseries.nii", "--mask", "other.dscalar.nii", "--clusters",
                      "3", "--out", "refused", cwd=self.dir)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("cannot read 'other.dscalar.nii': its brain models differ", done.stderr)
        self.assertFalse(os.path.exists(self.path("refused.dscalar.nii")))

    def test_series_step_is_the_tr_of_the_events(self):
        models = brain_models()
        data = time_courses(len(models))
        self.write_run(data, step=1.5)
        with open(self.path("events.tsv"), "w") as f:
            f.write("onset\tduration\ttrial_type\n")
            for onset in (6, 18, 30):
                f.write(f"{onset}\t1\ttask\n")
        common = ["--events", "events.tsv", "--condition", "task", "--pre", "1", "--post", "4",
                  "--clusters", "2", "--seed", str(SEED)]
        self.run_ok("--vtc", "run.dtseries.nii", *common, "--out", "header")
        self.run_ok("--vtc", "run.dtseries.nii", *common, "--tr", "1.5", "--out", "given")
        self.assertEqual(self.read("header_centres.tsv"), self.read("given_centres.tsv"))
        self.run_ok("--vtc", "run.dtseries.nii", *common, "--tr", "3", "--out", "other")
        self.assertNotEqual(self.read("header_centres.tsv"), self.read("other_centres.tsv"))

    def test_report_has_no_slices(self):
        models = brain_models()
        self.write_run(time_courses(len(models)))
        self.run_ok("--vtc", "run.dtseries.nii", "--clusters", "3", "--seed", str(SEED), "--out",
                    "maps", "--report", "report.html")
        page = self.read("report.html")
        self.assertNotIn('class="slice"', page)
        self.assertNotIn("Slices are axial", page)
        self.assertIn(f"{len(models)} grayordinates", page)
        self.assertIn("CIFTI_STRUCTURE_CORTEX_LEFT: 40 vertices", page)
        self.assertIn("Partition coefficient", page)


class Gifti(Folder):
    def write_run(self, data, name, encoding="GIFTI_ENCODING_B64GZ", two_d=False):
        meta = gi.GiftiMetaData({"AnatomicalStructurePrimary": "CortexLeft"})
        if two_d:
            arrays = [gi.GiftiDataArray(data, intent="NIFTI_INTENT_TIME_SERIES",
                                        datatype="NIFTI_TYPE_FLOAT32", encoding=encoding)]
        else:
            arrays = [gi.GiftiDataArray(data[:, t], intent="NIFTI_INTENT_TIME_SERIES",
                                        datatype="NIFTI_TYPE_FLOAT32", encoding=encoding)
                      for t in range(data.shape[1])]
        nib.save(gi.GiftiImage(darrays=arrays, meta=meta), self.path(name))

    def write_external(self, data, name, data_file):
        """One array per volume, stored big-endian in an external file (written by hand:
        nibabel reads this encoding but does not write it)."""
        with open(self.path(data_file), "wb") as f:
            f.write(b"0123")  # the arrays start past an offset
            f.write(data.T.astype(">f4").tobytes())
        arrays = []
        for t in range(data.shape[1]):
            arrays.append(
                f'<DataArray Intent="NIFTI_INTENT_TIME_SERIES" DataType="NIFTI_TYPE_FLOAT32" '
                f'ArrayIndexingOrder="RowMajorOrder" Dimensionality="1" Dim0="{data.shape[0]}" '
                f'Encoding="ExternalFileBinary" Endian="BigEndian" '
                f'ExternalFileName="{data_file}" ExternalFileOffset="{4 + 4 * t * data.shape[0]}">'
                f"<MetaData/><Data/></DataArray>")
        with open(self.path(name), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                    f'<GIFTI Version="1.0" NumberOfDataArrays="{data.shape[1]}">'
                    "<MetaData/><LabelTable/>" + "".join(arrays) + "</GIFTI>\n")

    def test_every_encoding_gives_the_volume_path_maps(self):
        data = time_courses(50)
        want_maps, want_labels, want_centres = self.volume_reference(data)
        cases = [
            ("gzip base64, one array per volume", "GIFTI_ENCODING_B64GZ", False),
            ("base64", "GIFTI_ENCODING_B64BIN", False),
            ("ASCII", "GIFTI_ENCODING_ASCII", False),
            ("one 2-D array, vertices by volumes", "GIFTI_ENCODING_B64GZ", True),
            ("external big-endian file", None, False),
        ]
        for n, (what, encoding, two_d) in enumerate(cases):
            with self.subTest(what):
                run = f"lh{n}.func.gii"
                if encoding is None:
                    self.write_external(data, run, f"lh{n}.dat")
                else:
                    self.write_run(data, run, encoding, two_d)
                self.run_ok("--vtc", run, "--clusters", str(CLUSTERS), "--seed", str(SEED),
                            "--out", f"maps{n}")
                maps = nib.load(self.path(f"maps{n}.func.gii"))
                self.assertEqual([a.meta.get("Name") for a in maps.darrays],
                                 [f"Cluster {c + 1}" for c in range(CLUSTERS)])
                np.testing.assert_array_equal(np.stack([a.data for a in maps.darrays]),
                                              want_maps)
                labels = nib.load(self.path(f"maps{n}.label.gii"))
                self.assertEqual(labels.darrays[0].intent, nib.nifti1.intent_codes["label"])
                np.testing.assert_array_equal(labels.darrays[0].data, want_labels)
                self.assertEqual(labels.labeltable.get_labels_as_dict(),
                                 {0: "unassigned", 1: "Cluster 1", 2: "Cluster 2",
                                  3: "Cluster 3"})
                self.assertEqual(self.read(f"maps{n}_centres.tsv"), want_centres)
                if encoding is not None:
                    self.assertEqual(dict(maps.meta), {"AnatomicalStructurePrimary": "CortexLeft"})

    def test_real_task_run_from_nibabel(self):
        # nibabel's own test file: a task run of 10 volumes on 642 vertices.
        task = os.path.join(NIBABEL_DATA, "task.func.gii")
        if not os.path.exists(task):
            self.skipTest("nibabel ships no task.func.gii here")
        source = nib.load(task)
        data = np.stack([a.data for a in source.darrays], axis=1).astype(np.float32)
        shutil.copy(task, self.path("task.func.gii"))
        self.run_ok("--vtc", "task.func.gii", "--clusters", str(CLUSTERS), "--seed", str(SEED),
                    "--out", "maps")
        want_maps, _, _ = self.volume_reference(data)
        maps = nib.load(self.path("maps.func.gii"))
        self.assertEqual(len(maps.darrays), CLUSTERS)
        self.assertEqual(maps.darrays[0].data.shape, (642,))
        np.testing.assert_array_equal(np.stack([a.data for a in maps.darrays]), want_maps)

    def test_mask_of_one_value_per_vertex(self):
        data = time_courses(50)
        self.write_run(data, "lh.func.gii")
        inside = np.ones(50, np.float32)
        inside[:7] = 0
        nib.save(gi.GiftiImage(darrays=[gi.GiftiDataArray(inside, datatype="NIFTI_TYPE_FLOAT32")]),
                 self.path("mask.shape.gii"))
        self.run_ok("--vtc", "lh.func.gii", "--mask", "mask.shape.gii", "--clusters",
                    str(CLUSTERS), "--seed", str(SEED), "--out", "maps")
        silent = data.copy()
        silent[:7] = 0
        want_maps, _, _ = self.volume_reference(silent)
        maps = nib.load(self.path("maps.func.gii"))
        np.testing.assert_array_equal(np.stack([a.data for a in maps.darrays]), want_maps)

    def test_an_external_data_file_is_never_replaced(self):
        data = time_courses(20)
        self.write_external(data, "lh.func.gii", "maps_dseg.tsv")
        before = load_bytes(self.path("maps_dseg.tsv"))
        done = mzhost("--vtc", "lh.func.gii", "--clusters", "2", "--out", "maps", cwd=self.dir)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("maps_dseg.tsv", done.stderr)
        self.assertEqual(load_bytes(self.path("maps_dseg.tsv")), before)
        self.assertFalse(os.path.exists(self.path("maps.func.gii")))


class Cleaned(Folder):
    def test_cleaned_run_in_the_run_format_equals_the_volume_path(self):
        models = brain_models()
        data = time_courses(len(models))
        series = ci.SeriesAxis(start=1.0, step=2.0, size=T, unit="second")
        ci.Cifti2Image(data.T, header=(series, models)).to_filename(self.path("run.dtseries.nii"))
        arrays = [gi.GiftiDataArray(data[:, t], intent="NIFTI_INTENT_TIME_SERIES")
                  for t in range(T)]
        nib.save(gi.GiftiImage(darrays=arrays), self.path("lh.func.gii"))
        write_volume(self.path("volume.nii.gz"), data)
        cleaning = ["--skip-volumes", "3", "--detrend", "--clusters", "2", "--seed", str(SEED)]
        self.run_ok("--vtc", "volume.nii.gz", *cleaning, "--cleaned-run", "want.nii.gz", "--out",
                    "v")
        want = np.asanyarray(nib.load(self.path("want.nii.gz")).dataobj).reshape(len(models), -1)
        self.assertEqual(want.shape[1], T - 3)

        self.run_ok("--vtc", "run.dtseries.nii", *cleaning, "--cleaned-run",
                    "clean.dtseries.nii", "--out", "c")
        cleaned = nib.load(self.path("clean.dtseries.nii"))
        axis = cleaned.header.get_axis(0)
        self.assertEqual((axis.size, axis.start, axis.step), (T - 3, 7.0, 2.0))
        self.assertEqual(cleaned.header.get_axis(1), models)
        np.testing.assert_array_equal(np.asanyarray(cleaned.dataobj).T, want)

        self.run_ok("--vtc", "lh.func.gii", *cleaning, "--cleaned-run", "clean.func.gii", "--out",
                    "g")
        cleaned = nib.load(self.path("clean.func.gii"))
        np.testing.assert_array_equal(np.stack([a.data for a in cleaned.darrays], axis=1), want)

        # A cleaned run named for another format is refused before the clustering.
        done = mzhost("--vtc", "lh.func.gii", *cleaning, "--cleaned-run", "clean.nii.gz", "--out",
                      "never", cwd=self.dir)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("cannot write 'clean.nii.gz': the run is a surface run", done.stderr)
        self.assertFalse(os.path.exists(self.path("never.func.gii")))


class Faults(Folder):
    """Each malformed surface file ends the run with one line naming it, and nothing written."""

    def cases(self):
        data = time_courses(12, volumes=6)
        good = Gifti.write_run
        yield "cut.func.gii", lambda p: save_bytes(p, b"<GIFTI><DataArray Dim0='3'"), \
            "malformed XML"

        def mesh(p):
            arrays = [gi.GiftiDataArray(np.zeros((4, 3), np.float32), intent="NIFTI_INTENT_POINTSET")]
            nib.save(gi.GiftiImage(darrays=arrays), p)
        yield "mesh.func.gii", mesh, "surface mesh"

        def uneven(p):
            arrays = [gi.GiftiDataArray(np.zeros(n, np.float32)) for n in (5, 5, 4)]
            nib.save(gi.GiftiImage(darrays=arrays), p)
        yield "uneven.func.gii", uneven, "data array 3 has 4 values"

        def damaged(p):
            good(self, data, os.path.basename(p))
            text = load_bytes(p)
            save_bytes(p, re.sub(rb"<Data>(.{8})", rb"<Data>AAAA\1", text, count=1))
        yield "damaged.func.gii", damaged, "data array 1"

        def short_base64(p):
            good(self, data, os.path.basename(p), "GIFTI_ENCODING_B64BIN")
            # Four Base64 characters fewer: 3 bytes of the 48 that 12 float32 values need.
            save_bytes(p, re.sub(rb"<Data>....", b"<Data>", load_bytes(p), count=1))
        yield "short.func.gii", short_base64, "data array 1 holds 45 bytes, its dimensions say 48"

        def claims_billions(p, encoding, data_text):
            save_bytes(p, (
                '<GIFTI Version="1.0" NumberOfDataArrays="1"><DataArray Intent="NIFTI_INTENT_NONE" '
                'DataType="NIFTI_TYPE_FLOAT32" ArrayIndexingOrder="RowMajorOrder" '
                f'Dimensionality="1" Dim0="1000000000" Encoding="{encoding}" '
                f'Endian="LittleEndian"><Data>{data_text}</Data></DataArray></GIFTI>').encode())
        yield "huge_gzip.func.gii", lambda p: claims_billions(p, "GZipBase64Binary", "eJwDAAAAAAE="), \
            "too few for the 4000000000"
        yield "huge_ascii.func.gii", lambda p: claims_billions(p, "ASCII", "1 2 3"), \
            "fewer ASCII values"

        def one_volume(p):
            nib.save(gi.GiftiImage(darrays=[gi.GiftiDataArray(np.ones(5, np.float32))]), p)
        yield "single.func.gii", one_volume, "one volume"

        def no_extension(p):
            img = nib.Nifti2Image(np.zeros((1, 1, 1, 1, 6, 12), np.float32), np.eye(4))
            nib.save(img, p)
        yield "plain.dtseries.nii", no_extension, "no CIFTI extension"

        def scalars(p):
            models = ci.BrainModelAxis.from_surface(np.arange(12), 12, name="CortexLeft")
            ci.Cifti2Image(np.ones((2, 12), np.float32),
                           header=(ci.ScalarAxis(["a", "b"]), models)).to_filename(p)
        yield "scalars.dtseries.nii", scalars, "a run needs a series"

        def bad_xml(p):
            models = ci.BrainModelAxis.from_surface(np.arange(12), 12, name="CortexLeft")
            series = ci.SeriesAxis(0, 2, 6)
            ci.Cifti2Image(np.ones((6, 12), np.float32), header=(series, models)).to_filename(p)
            raw = bytearray(load_bytes(p))
            at = raw.index(b"<CIFTI")
            raw[at + 1:at + 6] = b"CIF<<"
            save_bytes(p, bytes(raw))
        yield "badxml.dtseries.nii", bad_xml, "CIFTI XML is malformed"

        def truncated(p):
            models = ci.BrainModelAxis.from_surface(np.arange(12), 12, name="CortexLeft")
            ci.Cifti2Image(np.ones((6, 12), np.float32),
                           header=(ci.SeriesAxis(0, 2, 6), models)).to_filename(p)
            save_bytes(p, load_bytes(p)[:-10])
        yield "truncated.dtseries.nii", truncated, "ends before its data"

        # Real data from nibabel: a dense connectome, whose rows are brain models, not a series.
        dconn = os.path.join(os.path.dirname(nib.__file__), "tests", "data", "row_major.dconn.nii")
        if os.path.exists(dconn):
            yield "connectome.dtseries.nii", lambda p: shutil.copy(dconn, p), \
                "its rows are CIFTI_INDEX_TYPE_BRAIN_MODELS, a run needs a series"

    def test_malformed_files(self):
        for name, make, problem in self.cases():
            with self.subTest(name):
                make(self.path(name))
                done = mzhost("--vtc", name, "--clusters", "2", "--out", "never", cwd=self.dir)
                self.assertEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith(f"mzhost: cannot read '{name}': "), lines[0])
                self.assertIn(problem, lines[0])
                self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("never")], [])


class Bids(Folder):
    def test_participant_level_finds_surface_runs(self):
        raw = self.path("raw")
        func = os.path.join(raw, "sub-01", "func")
        os.makedirs(func)
        with open(os.path.join(raw, "dataset_description.json"), "w") as f:
            json.dump({"Name": "surface", "BIDSVersion": "1.8.0"}, f)
        with open(os.path.join(func, "sub-01_task-rest_bold.json"), "w") as f:
            json.dump({"RepetitionTime": 2.0}, f)
        models = brain_models()
        series = ci.SeriesAxis(start=0, step=2.0, size=T, unit="second")
        ci.Cifti2Image(time_courses(len(models)).T, header=(series, models)).to_filename(
            os.path.join(func, "sub-01_task-rest_space-fsLR_den-91k_bold.dtseries.nii"))
        vertices = time_courses(30, seed=2)
        arrays = [gi.GiftiDataArray(vertices[:, t], intent="NIFTI_INTENT_TIME_SERIES")
                  for t in range(T)]
        nib.save(gi.GiftiImage(darrays=arrays),
                 os.path.join(func, "sub-01_task-rest_hemi-L_space-fsaverage5_bold.func.gii"))
        self.run_ok("bids", "raw", "out", "participant", "--clusters", "3", "--seed", str(SEED))
        out = os.path.join(self.dir, "out", "sub-01", "func")
        cifti = "sub-01_task-rest_space-fsLR_den-91k_desc-fcm_"
        gifti = "sub-01_task-rest_hemi-L_space-fsaverage5_desc-fcm_"
        probseg = nib.load(os.path.join(out, cifti + "probseg.dscalar.nii"))
        self.assertEqual(probseg.header.get_axis(1), models)
        dseg = nib.load(os.path.join(out, cifti + "dseg.dlabel.nii"))
        self.assertEqual(len(dseg.header.get_axis(0).label[0]), 4)
        surface = nib.load(os.path.join(out, gifti + "probseg.func.gii"))
        self.assertEqual([a.data.shape for a in surface.darrays], [(30,)] * 3)
        labels = nib.load(os.path.join(out, gifti + "dseg.label.gii"))
        self.assertEqual(labels.darrays[0].data.shape, (30,))
        for stem in (cifti, gifti):
            with open(os.path.join(out, stem + "probseg.json")) as f:
                self.assertEqual(json.load(f)["clusters"], 3)

    def test_surface_derivatives_are_checked_before_the_run(self):
        # A read-only map of an earlier run, under the name a CIFTI run's derivatives take, is
        # refused before any work, as a volume's is, and left as it was.
        func = os.path.join(self.path("raw"), "sub-01", "func")
        os.makedirs(func)
        with open(os.path.join(self.path("raw"), "dataset_description.json"), "w") as f:
            json.dump({"Name": "surface", "BIDSVersion": "1.8.0"}, f)
        run = os.path.join(func, "sub-01_task-rest_space-fsLR_den-91k_bold.dtseries.nii")
        series = ci.SeriesAxis(start=0, step=2.0, size=T, unit="second")
        models = brain_models()
        ci.Cifti2Image(time_courses(len(models)).T, header=(series, models)).to_filename(run)
        earlier = os.path.join(self.path("out"), "sub-01", "func",
                               "sub-01_task-rest_space-fsLR_den-91k_desc-fcm_probseg.dscalar.nii")
        os.makedirs(os.path.dirname(earlier))
        save_bytes(earlier, b"an earlier run's maps")
        os.chmod(earlier, 0o444)
        done = mzhost("--bold", run, "--derivatives", "out", "--clusters", "3", "--seed",
                      str(SEED), cwd=self.dir)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("read-only", done.stderr)
        self.assertNotIn("Running Fuzzy Clustering", done.stdout)
        self.assertEqual(load_bytes(earlier), b"an earlier run's maps")

    def test_fmriprep_grayordinates_with_raw_events(self):
        raw, prep = self.path("raw"), self.path("raw/derivatives/fmriprep")
        func, prep_func = (os.path.join(d, "sub-01", "func") for d in (raw, prep))
        os.makedirs(func)
        os.makedirs(prep_func)
        for folder in (raw, prep):
            with open(os.path.join(folder, "dataset_description.json"), "w") as f:
                json.dump({"Name": "surface", "BIDSVersion": "1.8.0"}, f)
        models = brain_models()
        data = time_courses(len(models))
        write_volume(os.path.join(func, "sub-01_task-rest_bold.nii.gz"), data)
        with open(os.path.join(func, "sub-01_task-rest_bold.json"), "w") as f:
            json.dump({"RepetitionTime": 2.0}, f)
        with open(os.path.join(func, "sub-01_task-rest_events.tsv"), "w") as f:
            f.write("onset\tduration\ttrial_type\n6\t1\ttask\n30\t1\ttask\n")
        # fMRIPrep's outputs: a volume in a template space and the grayordinates.
        write_volume(os.path.join(prep_func, "sub-01_task-rest_space-MNI152NLin2009cAsym_bold"
                                             ".nii.gz"), data)
        series = ci.SeriesAxis(start=0, step=2.0, size=T, unit="second")
        ci.Cifti2Image(data.T, header=(series, models)).to_filename(
            os.path.join(prep_func, "sub-01_task-rest_space-fsLR_den-91k_bold.dtseries.nii"))
        self.run_ok("bids", "raw", "out", "participant", "--derivatives-in",
                    "raw/derivatives/fmriprep", "--space", "fsLR", "--condition", "task",
                    "--clusters", "2", "--seed", str(SEED))
        stem = "out/sub-01/func/sub-01_task-rest_space-fsLR_den-91k_desc-fcm_"
        probseg = nib.load(self.path(stem + "probseg.dscalar.nii"))
        self.assertEqual(probseg.header.get_axis(1), models)
        with open(self.path(stem + "probseg.json")) as f:
            sidecar = json.load(f)
        self.assertEqual(sidecar["averaging"]["condition_name"], "task")
        self.assertTrue(sidecar["inputs"]["vtc"].endswith("_space-fsLR_den-91k_bold.dtseries.nii"))
        # Without --space, two preprocessed runs fit: refused, naming both.
        done = mzhost("bids", "raw", "out2", "participant", "--derivatives-in",
                      "raw/derivatives/fmriprep", "--clusters", "2", cwd=self.dir)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("several preprocessed runs fit", done.stderr)
        self.assertIn("dtseries.nii", done.stderr)

    def test_group_mean_map_on_fslr(self):
        raw = self.path("raw")
        with_description = os.path.join(raw, "dataset_description.json")
        os.makedirs(raw)
        with open(with_description, "w") as f:
            json.dump({"Name": "surface", "BIDSVersion": "1.8.0"}, f)
        models = brain_models()
        series = ci.SeriesAxis(start=0, step=2.0, size=T, unit="second")
        for participant, seed in (("01", 1), ("02", 2), ("03", 3)):
            func = os.path.join(raw, f"sub-{participant}", "func")
            os.makedirs(func)
            with open(os.path.join(func, f"sub-{participant}_task-rest_bold.json"), "w") as f:
                json.dump({"RepetitionTime": 2.0}, f)
            ci.Cifti2Image(time_courses(len(models), seed=seed).T,
                           header=(series, models)).to_filename(os.path.join(
                               func, f"sub-{participant}_task-rest_space-fsLR_den-91k_bold"
                               ".dtseries.nii"))
        self.run_ok("bids", "raw", "out", "participant", "--clusters", "3", "--seed", str(SEED))
        self.run_ok("bids", "raw", "out", "group")
        group = nib.load(self.path("out/group/task-rest_space-fsLR_den-91k_desc-fcm_probseg"
                                   ".dscalar.nii"))
        self.assertEqual(group.header.get_axis(1), models)
        # The mean, in NumPy, of each participant's memberships in the cluster matched to the
        # reference's, as matching.tsv gives them.
        matched = {}
        with open(self.path("out/group/matching.tsv")) as f:
            next(f)
            for line in f:
                who, reference, cluster, _ = line.split("\t")
                matched.setdefault(who, {})[int(reference)] = int(cluster)
        self.assertEqual(sorted(matched), ["sub-01", "sub-02", "sub-03"])
        total = np.zeros((3, len(models)))
        for who, clusters in matched.items():
            own = np.asanyarray(nib.load(self.path(
                f"out/{who}/func/{who}_task-rest_space-fsLR_den-91k_desc-fcm_probseg.dscalar.nii"
            )).dataobj).astype(np.float64)
            for reference, cluster in clusters.items():
                total[reference - 1] += own[cluster - 1]
        np.testing.assert_allclose(np.asanyarray(group.dataobj), total / 3, rtol=1e-6, atol=1e-7)
        page = self.read("out/group/report.html")
        self.assertIn(f"The mean map lies on {len(models)} grayordinates", page)


if __name__ == "__main__":
    unittest.main()

"""A small synthetic BIDS data set for the study tests, made with NumPy and nibabel.

Three participants, one run each of task "faces": 16 x 16 x 10 voxels, 80 volumes, TR 2 s.
Inside a box-shaped brain three regions (x < 8, 8 <= x < 12, x >= 12 of the brain's slab) each
follow their own time course, the same in every participant; the whole brain carries a linear
drift and a motion spike at volume 30 that the confounds table names (columns trans_x, a motion
spike, and cosine_drift, a drift), plus noise. Beside each run: its sidecar, events, a brain
mask and the confounds table.
"""
import json
import os
import shutil

import nibabel as nib
import numpy as np

SHAPE = (16, 16, 10)
VOLUMES = 80
TR = 2.0
SPIKE = 30
REGIONS = 3


def region_courses(volumes=VOLUMES):
    t = np.arange(volumes)
    return np.array([
        np.sin(2 * np.pi * t / 20.0),
        np.sign(np.sin(2 * np.pi * t / 32.0)),
        np.cos(2 * np.pi * t / 11.0),
    ])


def brain_mask():
    mask = np.zeros(SHAPE, dtype=np.uint8)
    mask[2:14, 2:14, 2:8] = 1
    return mask


def region_of_voxels():
    """0 outside the brain, else 1..3 by the region of the voxel's x."""
    regions = np.zeros(SHAPE, dtype=np.int16)
    x = np.arange(SHAPE[0])[:, None, None] * np.ones(SHAPE)
    inside = brain_mask() == 1
    regions[inside & (x < 6)] = 1
    regions[inside & (x >= 6) & (x < 10)] = 2
    regions[inside & (x >= 10)] = 3
    return regions


def confounds(volumes=VOLUMES):
    t = np.arange(volumes, dtype=float)
    spike = np.zeros(volumes)
    spike[SPIKE] = 1.0
    drift = (t - t.mean()) / volumes
    framewise = np.abs(np.diff(spike, prepend=0.0))
    return {"trans_x": spike, "cosine_drift": drift, "framewise_displacement": framewise}


def write_sidecar_and_events(stem):
    """The run's sidecar (TR, task) and its events: faces and houses every 20 s from 10 s."""
    with open(stem + "_bold.json", "w") as f:
        json.dump({"RepetitionTime": TR, "TaskName": "faces"}, f)
    with open(stem + "_events.tsv", "w") as f:
        f.write("onset\tduration\ttrial_type\n")
        for k, onset in enumerate(range(10, 150, 20)):
            f.write(f"{onset}\t2\t{'faces' if k % 2 == 0 else 'houses'}\n")


def write_run(root, sub, seed):
    rng = np.random.default_rng(seed)
    func = os.path.join(root, f"sub-{sub}", "func")
    os.makedirs(func, exist_ok=True)
    stem = os.path.join(func, f"sub-{sub}_task-faces")
    regions = region_of_voxels()
    courses = region_courses()
    c = confounds()
    data = np.zeros(SHAPE + (VOLUMES,), dtype=np.float32)
    inside = regions > 0
    data[~inside] = rng.normal(0, 1, ((~inside).sum(), VOLUMES)) + 5
    for r in range(1, REGIONS + 1):
        where = regions == r
        n = where.sum()
        signal = 1000 + 20 * courses[r - 1] + 40 * c["trans_x"] + 300 * c["cosine_drift"]
        data[where] = signal + rng.normal(0, 2, (n, VOLUMES))
    affine = np.diag([3.0, 3.0, 3.0, 1.0])
    image = nib.Nifti1Image(data, affine)
    image.header.set_xyzt_units("mm", "sec")
    image.header["pixdim"][4] = TR
    nib.save(image, stem + "_bold.nii.gz")
    write_sidecar_and_events(stem)
    nib.save(nib.Nifti1Image(brain_mask(), affine), stem + "_desc-brain_mask.nii.gz")
    with open(stem + "_desc-confounds_timeseries.tsv", "w") as f:
        names = list(c)
        f.write("\t".join(names) + "\n")
        for t in range(VOLUMES):
            cells = ["n/a" if (n == "framewise_displacement" and t == 0) else repr(c[n][t])
                     for n in names]
            f.write("\t".join(cells) + "\n")
    return stem + "_bold.nii.gz"


def write_surface_run(root, sub, seed, vertices=240):
    """A raw run of grayordinates (CIFTI-2 dense time series on a left cortex of `vertices`
    vertices) whose thirds follow the three region courses, with its sidecar and events; the
    same brain models for every participant. Returns its path."""
    from nibabel import cifti2

    rng = np.random.default_rng(seed)
    func = os.path.join(root, f"sub-{sub}", "func")
    os.makedirs(func, exist_ok=True)
    stem = os.path.join(func, f"sub-{sub}_task-faces")
    courses = region_courses()
    data = np.array([1000 + 20 * courses[3 * v // vertices] + rng.normal(0, 2, VOLUMES)
                     for v in range(vertices)], dtype=np.float32)
    models = cifti2.BrainModelAxis.from_surface(np.arange(vertices), vertices, name="CortexLeft")
    series = cifti2.SeriesAxis(start=0, step=TR, size=VOLUMES, unit="second")
    cifti2.Cifti2Image(data.T, header=(series, models)).to_filename(stem + "_bold.dtseries.nii")
    write_sidecar_and_events(stem)
    return stem + "_bold.dtseries.nii"


def make_surface_dataset(root, participants=("01", "02")):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "dataset_description.json"), "w") as f:
        json.dump({"Name": "synthetic faces on the cortex", "BIDSVersion": "1.8.0"}, f)
    return [write_surface_run(root, sub, seed)
            for seed, sub in enumerate(participants, start=1)]


def make_fmriprep_pair(raw, fmriprep, participants=("01", "02", "03"),
                       space="MNI152NLin2009cAsym"):
    """A raw data set holding the runs, sidecars and events, and a preprocessing pipeline's
    derivatives folder in fMRIPrep's layout holding, per run, the preprocessed bold of `space`,
    its brain mask and the confounds table (and no events). Returns the preprocessed bolds."""
    make_dataset(raw, participants)
    os.makedirs(fmriprep, exist_ok=True)
    with open(os.path.join(fmriprep, "dataset_description.json"), "w") as f:
        json.dump({"Name": "preprocessed", "BIDSVersion": "1.8.0", "DatasetType": "derivative",
                   "GeneratedBy": [{"Name": "fMRIPrep"}]}, f)
    bolds = []
    for sub in participants:
        src = os.path.join(raw, f"sub-{sub}", "func", f"sub-{sub}_task-faces")
        func = os.path.join(fmriprep, f"sub-{sub}", "func")
        os.makedirs(func, exist_ok=True)
        dst = os.path.join(func, f"sub-{sub}_task-faces")
        bold = f"{dst}_space-{space}_desc-preproc_bold.nii.gz"
        os.replace(src + "_bold.nii.gz", bold)
        os.replace(src + "_desc-brain_mask.nii.gz", f"{dst}_space-{space}_desc-brain_mask.nii.gz")
        os.replace(src + "_desc-confounds_timeseries.tsv", dst + "_desc-confounds_timeseries.tsv")
        # The raw set keeps a run of the same name, as the scanner gave it.
        shutil.copy(bold, src + "_bold.nii.gz")
        bolds.append(bold)
    return bolds


def make_dataset(root, participants=("01", "02", "03")):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "dataset_description.json"), "w") as f:
        json.dump({"Name": "synthetic faces", "BIDSVersion": "1.8.0"}, f)
    return [write_run(root, sub, seed) for seed, sub in enumerate(participants, start=1)]


if __name__ == "__main__":
    import sys
    print("\n".join(make_dataset(sys.argv[1])))

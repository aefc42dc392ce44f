"""A Nipype interface to mzhost, so that the fuzzy c-means clustering of one BIDS run drops into
an existing Nipype pipeline with its inputs and outputs typed.

    from mzhost_nipype import FuzzyClustering
    node = Node(FuzzyClustering(derivatives_dir="/data/derivatives/fcm", clusters=4, seed=1),
                name="fcm")
    node.inputs.bold = "/data/bids/sub-01/func/sub-01_task-faces_bold.nii.gz"

The outputs are the run's BIDS derivatives (probseg, dseg and its table, the centre time
courses, the sidecar), named as mzhost names them: the run's entities, its desc replaced by
desc-fcm, under DIR/sub-XX[/ses-YY]/func/.
"""
import os
import re

from nipype.interfaces.base import (CommandLine, CommandLineInputSpec, Directory, File,
                                    TraitedSpec, traits)

_LABEL = re.compile(r"^[A-Za-z0-9]+$")


def derivative_stem(bold, derivatives_dir):
    """The folder and stem of a run's derivatives, as mzhost --derivatives names them."""
    name = os.path.basename(bold)
    parts = name.split("_")
    entities = []
    for part in parts[:-1]:
        key, _, label = part.partition("-")
        if not _LABEL.match(label or ""):
            raise ValueError(f"{name!r} is not a BIDS file name")
        entities.append((key, label))
    if not entities or entities[0][0] != "sub":
        raise ValueError(f"{name!r} is not a BIDS file name")
    folder = os.path.join(derivatives_dir, "sub-" + entities[0][1])
    sessions = [label for key, label in entities if key == "ses"]
    if sessions:
        folder = os.path.join(folder, "ses-" + sessions[0])
    folder = os.path.join(folder, "func")
    kept = [(k, v) for k, v in entities if k != "desc"] + [("desc", "fcm")]
    return folder, "_".join(f"{k}-{v}" for k, v in kept)


class FuzzyClusteringInputSpec(CommandLineInputSpec):
    bold = File(exists=True, mandatory=True, argstr="--bold %s", position=0,
                desc="the run, named as BIDS (sub-01_task-faces_bold.nii.gz)")
    derivatives_dir = Directory(mandatory=True, argstr="--derivatives %s",
                                desc="the derivatives folder the outputs are written under")
    clusters = traits.Range(low=1, argstr="--clusters %d", desc="the number of clusters")
    seed = traits.Range(low=0, argstr="--seed %d", desc="the seed of the random start")
    pca = traits.Str(argstr="--pca %s", desc="none, number:K or share:P")
    fuzzifier = traits.Str(argstr="--fuzzifier %s", desc="M (1 < M <= 3) or auto")
    mask = traits.Either(File(exists=True), traits.Enum("auto", "epi"), argstr="--mask %s",
                         desc="a mask file, auto (the run's brain mask) or epi (from the run)")
    events = File(exists=True, argstr="--events %s", desc="the events (default: found beside)")
    condition = traits.Str(argstr="--condition %s", desc="the condition to average around")
    pre = traits.Int(argstr="--pre %d", desc="volumes before each onset")
    post = traits.Int(argstr="--post %d", desc="volumes after each onset")
    skip_volumes = traits.Range(low=0, argstr="--skip-volumes %d",
                                desc="leading volumes to drop")
    detrend = traits.Bool(argstr="--detrend", desc="remove a linear trend")
    high_pass = traits.Float(argstr="--high-pass %g",
                             desc="remove cosine drifts of periods above this, in seconds")
    confounds = traits.Either(File(exists=True), traits.Enum("auto"), argstr="--confounds %s",
                              desc="a confounds table, or auto")
    confound = traits.List(traits.Str, argstr="--confound %s", sep=",",
                           desc="the confounds table's columns to regress out")
    batch = traits.Bool(True, usedefault=True, argstr="--batch",
                        desc="ask nothing (always, inside a pipeline)")


class FuzzyClusteringOutputSpec(TraitedSpec):
    probseg = File(exists=True, desc="memberships 0-1, one volume per cluster")
    dseg = File(exists=True, desc="the cluster of largest membership")
    dseg_table = File(exists=True, desc="dseg's look-up table: index and name")
    timeseries = File(exists=True, desc="the centre time courses, one column per cluster")
    sidecar = File(exists=True, desc="the run's choices, preparation and validity figures")


class FuzzyClustering(CommandLine):
    """Fuzzy c-means clustering of one BIDS run's voxel time courses with mzhost."""

    _cmd = "mzhost"
    input_spec = FuzzyClusteringInputSpec
    output_spec = FuzzyClusteringOutputSpec

    def _list_outputs(self):
        folder, stem = derivative_stem(self.inputs.bold,
                                       os.path.abspath(self.inputs.derivatives_dir))
        path = lambda ending: os.path.join(folder, f"{stem}_{ending}")
        return {
            "probseg": path("probseg.nii.gz"),
            "dseg": path("dseg.nii.gz"),
            "dseg_table": path("dseg.tsv"),
            "timeseries": path("timeseries.tsv"),
            "sidecar": path("probseg.json"),
        }

"""A Nipype interface to mzhost, so that the fuzzy c-means clustering of one BIDS run drops into
an existing Nipype pipeline with its inputs and outputs typed.

    from mzhost_nipype import FuzzyClustering
    node = Node(FuzzyClustering(derivatives_dir="/data/derivatives/fcm", clusters=4, seed=1,
                                num_threads=2), name="fcm")
    node.inputs.bold = "/data/bids/sub-01/func/sub-01_task-faces_bold.nii.gz"

The module lies in the source tree's workflow/ folder and, installed, in
PREFIX/share/mzhost/workflow/: put that folder on PYTHONPATH (or sys.path) to import it.

mzhost is started with an argument list, never through a shell: a path with spaces, quotes or
`$(...)` in it reaches mzhost as it is. `cmdline` shows the same list quoted for a shell, to
read or paste. `num_threads` (1 unless set) is passed as --threads and tells Nipype's MultiProc
how many cores the node takes, so that n_procs runs never ask for more cores than there are.

The outputs are the run's BIDS derivatives (probseg, dseg and its table, the centre time
courses, the sidecar), named as mzhost names them: the run's entities, its desc replaced by
desc-fcm (desc-fcmPreproc where a run beside it differs in its desc alone), under
DIR/sub-XX[/ses-YY]/func/, in the run's format (NIfTI, CIFTI-2 or GIFTI).
"""
import os
import re
import shlex
import shutil
import subprocess

from nipype.interfaces.base import (CommandLine, CommandLineInputSpec, Directory, File,
                                    TraitedSpec, isdefined, traits)

_LABEL = re.compile(r"^[A-Za-z0-9]+$")
_KEY = re.compile(r"^[a-z]+$")

# The endings of a run's memberships and labels by the run's own ending (the longer endings
# first: a CIFTI-2 run ends in .nii too): a CIFTI-2 run's are scalars and labels on its
# grayordinates, a GIFTI hemisphere's are GIFTI data arrays, a volume's are compressed NIfTI.
_MAP_ENDINGS = ((".dtseries.nii", (".dscalar.nii", ".dlabel.nii")),
                (".func.gii", (".func.gii", ".label.gii")),
                (".nii.gz", (".nii.gz", ".nii.gz")), (".nii", (".nii.gz", ".nii.gz")))


def _bids_name(name):
    """(entities, suffix, extension) of a BIDS file name, None if it is not one."""
    parts = name.split("_")
    if len(parts) < 2:
        return None
    entities = []
    for part in parts[:-1]:
        key, dash, label = part.partition("-")
        if not dash or not _KEY.match(key) or not _LABEL.match(label):
            return None
        entities.append((key, label))
    suffix, dot, rest = parts[-1].partition(".")
    if not _LABEL.match(suffix) or entities[0][0] != "sub":
        return None
    return entities, suffix, dot + rest


def _without_desc(entities):
    return [(key, label) for key, label in entities if key != "desc"]


def _desc_of(entities):
    return next((label for key, label in entities if key == "desc"), None)


def _desc_tells_apart(folder, entities, suffix, extension):
    """Whether a run beside this one (same suffix, a NIfTI beside a NIfTI, else the same
    ending) differs from it in its desc alone: then mzhost keeps the run's desc in the names."""
    nifti = (".nii", ".nii.gz")
    try:
        files = os.listdir(folder)
    except OSError:
        return False
    for file in files:
        other = _bids_name(file)
        if other is None or not os.path.isfile(os.path.join(folder, file)):
            continue
        o_entities, o_suffix, o_extension = other
        same_kind = o_extension == extension or (o_extension in nifti and extension in nifti)
        if o_suffix != suffix or not same_kind:
            continue
        if o_entities == entities and o_extension == extension:
            continue  # the run itself
        if _without_desc(o_entities) == _without_desc(entities) and \
                _desc_of(o_entities) != _desc_of(entities):
            return True
    return False


def derivative_stem(bold, derivatives_dir):
    """The folder and stem of a run's derivatives, as mzhost --derivatives names them: the
    run's entities and desc-fcm, followed by the run's own desc (capitalised) where another run
    beside it differs from it in its desc alone (desc-preproc becomes desc-fcmPreproc)."""
    name = os.path.basename(bold)
    parsed = _bids_name(name)
    if parsed is None:
        raise ValueError(f"{name!r} is not a BIDS file name")
    entities, suffix, extension = parsed
    folder = os.path.join(derivatives_dir, "sub-" + entities[0][1])
    sessions = [label for key, label in entities if key == "ses"]
    if sessions:
        folder = os.path.join(folder, "ses-" + sessions[0])
    folder = os.path.join(folder, "func")
    desc = "fcm"
    own = _desc_of(entities)
    if own is not None and _desc_tells_apart(os.path.dirname(os.path.abspath(bold)), entities,
                                             suffix, extension):
        desc += own[0].upper() + own[1:]
    kept = _without_desc(entities) + [("desc", desc)]
    return folder, "_".join(f"{k}-{v}" for k, v in kept)


def map_endings(bold):
    """The endings of the memberships and of the labels mzhost writes for a run."""
    name = os.path.basename(bold)
    for ending, endings in _MAP_ENDINGS:
        if name.endswith(ending):
            return endings
    raise ValueError(f"{name!r} is not a run mzhost reads (.nii[.gz], .dtseries.nii or "
                     ".func.gii)")


class FuzzyClusteringInputSpec(CommandLineInputSpec):
    bold = File(exists=True, mandatory=True, argstr="--bold %s",
                desc="the run, named as BIDS (sub-01_task-faces_bold.nii.gz)")
    derivatives_dir = Directory(mandatory=True, argstr="--derivatives %s",
                                desc="the derivatives folder the outputs are written under")
    events_from = Directory(exists=True, argstr="--events-from %s",
                            desc="the raw BIDS data set that holds the events and sidecar of a "
                                 "run from a preprocessing pipeline's derivatives folder")
    num_threads = traits.Range(low=1, value=1, usedefault=True, argstr="--threads %d",
                               desc="the threads of the run (and the cores MultiProc gives it)")
    clusters = traits.Range(low=1, argstr="--clusters %d", desc="the number of clusters")
    seed = traits.Range(low=0, argstr="--seed %d", desc="the seed of the random start")
    restarts = traits.Range(low=1, argstr="--restarts %d",
                            desc="random starts; the one of smallest objective is kept")
    fuzzifier = traits.Either(traits.Range(low=1.0, high=3.0, exclude_low=True),
                              traits.Enum("auto"), argstr="--fuzzifier %s",
                              desc="M (1 < M <= 3), or auto (estimated from the data)")
    pca = traits.Enum("none", "number", "share", argstr="--pca %s",
                      desc="no PCA, a number of components (pca_components) or a share of "
                           "the summed singular values (pca_share)")
    pca_components = traits.Range(low=1, requires=["pca"],
                                  desc="with pca='number': the components kept")
    pca_share = traits.Range(low=85.0, high=100.0, requires=["pca"],
                             desc="with pca='share': the per cent of the singular values kept")
    tr = traits.Range(low=0.0, exclude_low=True, argstr="--tr %g",
                      desc="the repetition time in seconds (default: the sidecar's or header's)")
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


# The order of mzhost's arguments: the run and where its outputs go first.
_ARGUMENTS = ("bold", "derivatives_dir", "events_from", "num_threads", "clusters", "seed",
              "restarts", "fuzzifier", "pca", "tr", "mask", "events", "condition", "pre",
              "post", "skip_volumes", "detrend", "high_pass", "confounds", "confound", "batch")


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

    def _value(self, name, value):
        """The one argument that follows an option, as text."""
        if name == "pca" and value != "none":
            extra = self.inputs.pca_components if value == "number" else self.inputs.pca_share
            if not isdefined(extra):
                raise ValueError(f"pca={value!r} needs pca_"
                                 f"{'components' if value == 'number' else 'share'}")
            return f"{value}:{extra:g}" if value == "share" else f"number:{extra}"
        trait = self.inputs.trait(name)
        if isinstance(value, (list, tuple)):
            return trait.sep.join(str(v) for v in value)
        return trait.argstr.split(" ", 1)[1] % value

    def argv(self):
        """mzhost's argument list: the program, then each option given and its value."""
        self._check_mandatory_inputs()
        argv = [self.cmd]
        for name in _ARGUMENTS:
            value = getattr(self.inputs, name)
            if not isdefined(value):
                continue
            option = self.inputs.trait(name).argstr.split(" ", 1)[0]
            if isinstance(value, bool):
                if value:
                    argv.append(option)
                continue
            argv += [option, self._value(name, value)]
        return argv

    @property
    def cmdline(self):
        return shlex.join(self.argv())

    def _run_interface(self, runtime):
        argv = self.argv()
        runtime.cmdline = shlex.join(argv)
        runtime.success_codes = (0,)
        env = dict(os.environ)
        env.update(runtime.environ)
        if shutil.which(argv[0], path=env.get("PATH")) is None:
            raise IOError(f"no program {argv[0]!r} on PATH: install mzhost or put its folder on "
                          "PATH")
        done = subprocess.run(argv, cwd=runtime.cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        runtime.stdout, runtime.stderr = done.stdout, done.stderr
        runtime.merged = done.stdout + done.stderr
        runtime.returncode = done.returncode
        return runtime

    def _list_outputs(self):
        folder, stem = derivative_stem(self.inputs.bold,
                                       os.path.abspath(self.inputs.derivatives_dir))
        maps, labels = map_endings(self.inputs.bold)
        path = lambda ending: os.path.join(folder, f"{stem}_{ending}")
        return {
            "probseg": path("probseg" + maps),
            "dseg": path("dseg" + labels),
            "dseg_table": path("dseg.tsv"),
            "timeseries": path("timeseries.tsv"),
            "sidecar": path("probseg.json"),
        }

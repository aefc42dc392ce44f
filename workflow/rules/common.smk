# The helpers of the study workflow (Snakefile): the command lines of mzhost, built as argument
# lists and run without a shell, so that no path or option is ever read by one, and the runs
# read from the checkpoint's listing.
import os
import re
import shlex
import subprocess

# A run's memberships as mzhost names them: the run's entities, desc-fcm (followed by the run's
# own desc where that tells it from a run beside it: desc-fcmPreproc), then probseg and the
# ending of the run's format (a volume, CIFTI-2 grayordinates, a GIFTI hemisphere).
PROBSEG = re.compile(r"(?P<stem>.+)_desc-fcm(?P<tail>[A-Z0-9][A-Za-z0-9]*)?"
                     r"_probseg(?P<ending>\.nii\.gz|\.dscalar\.nii|\.func\.gii)")


def study_path(*parts):
    """A path under the study's output folder."""
    return os.path.join(config["out"], *parts)


def derivatives_in():
    given = config["derivatives_in"]
    return [given] if isinstance(given, str) else list(given)


def bids_argv(level):
    """mzhost bids BIDS OUT LEVEL with the selection (and the preprocessed runs' folders)."""
    argv = [config["mzhost"], "bids", config["bids"], config["out"], level]
    argv += shlex.split(config["select"])
    if level == "participant":
        for folder in derivatives_in():
            argv += ["--derivatives-in", folder]
        if config["space"]:
            argv += ["--space", config["space"]]
    return argv


def listed_runs():
    """{probseg: bold} from the checkpoint's listing; the probseg's path under out, as mzhost
    names it."""
    listing = checkpoints.runs.get().output.listing
    runs = {}
    with open(listing) as f:
        for line in f:
            bold, probseg = line.rstrip("\n").split("\t")
            probseg = os.path.relpath(probseg, config["out"])
            if not PROBSEG.fullmatch(probseg):
                raise ValueError(f"'{listing}' names '{probseg}', which is not a name of "
                                 "mzhost's memberships this workflow knows")
            runs[probseg] = bold
    return runs


def bold_of(ending):
    """The input function of the participant rule for runs whose memberships end so."""
    return lambda wildcards: listed_runs()[
        f"{wildcards.stem}_desc-fcm{wildcards.tail}_probseg{ending}"]


def every_probseg(wildcards):
    return [study_path(probseg) for probseg in listed_runs()]


def participant_argv(wildcards, input):
    argv = [config["mzhost"], "--bold", input.bold, "--derivatives", config["out"], "--batch"]
    if derivatives_in():
        argv += ["--events-from", config["bids"]]
    return argv + shlex.split(config["options"])


def run_argv(argv, stdout, log):
    """Runs argv with its errors in `log` and its output in `stdout` (None: in the log too)."""
    with open(log, "w") as err:
        out = open(stdout, "w") if stdout else err
        try:
            status = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err).returncode
        finally:
            if stdout:
                out.close()
    if status != 0:
        raise RuntimeError(f"{argv[0]} ended with status {status}; see '{log}'")


def run_logged(params, log):
    run_argv(params.argv, None, log[0])


def run_threaded(params, threads, log):
    """The run's mzhost with the job's threads: as many as the job asked of its scheduler."""
    run_argv(params.argv + ["--threads", str(threads)], None, log[0])


def list_runs(params, output, log):
    run_argv(params.argv, output.listing, log[0])

#!/usr/bin/env python3
"""Runs every comparison of `make bench` and writes docs/performance.md.

Each measurement is one fresh process, as a user calls the program or the script; the variants
of one comparison are run in turns (ours, theirs, ours, theirs, ...) REPEATS times, and the
medians are reported, ratio = ours / theirs (below 1: ours is faster). The peers are the
strongest configuration a user would pick: NumPy and LAPACK (OpenBLAS) on one thread and on all
threads, FFTW planned with FFTW_MEASURE (in place or out of place, whichever is faster),
scipy.ndimage.label with the 26-neighbourhood, a nibabel + NumPy script for the whole run.

The machine may set OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE for older OpenBLAS builds; they
slow a current one, so the NumPy and LAPACK processes run without both, and the kernel
threadpoolctl reports for NumPy is shown.

Usage: harness.py BUILD_DIR OUTPUT.md [--quick]
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
PYTHON = "/usr/bin/python3"
REPEATS = int(os.environ.get("MZ_BENCH_REPEATS", "5"))  # at least 5 for the document
ALL = len(os.sched_getaffinity(0))


def peer_env(threads):
    env = {k: v for k, v in os.environ.items()
           if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(threads)
    return env


def run(command, env=None, cwd=None):
    """(wall seconds, stdout) of one fresh process."""
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    out, err = process.communicate()
    wall = time.monotonic() - start
    if process.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(command), process.returncode,
                                                   err.strip()[-400:]))
    return wall, out


def run_measured(command, env=None, cwd=None):
    """(wall seconds, peak resident kB, stdout) of one fresh process, through wait4."""
    start = time.monotonic()
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        process = subprocess.Popen(command, env=env, cwd=cwd, stdout=out, stderr=err)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        text, errors = out.read(), err.read()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(command), code, errors.strip()[-400:]))
    return wall, usage.ru_maxrss, text


def samples_of(text, key=None):
    values = []
    for line in text.splitlines():
        parts = line.split("\t")
        if parts[0] != "SAMPLE":
            continue
        if key is None and len(parts) == 2:
            values.append(float(parts[1]))
        elif len(parts) == 3 and parts[1] == key:
            values.append(float(parts[2]))
    return values


def interleaved(variants, repeats=REPEATS):
    """{name: [results]}: each variant (name, callable) run in turns."""
    results = {name: [] for name, _ in variants}
    for _ in range(repeats):
        for name, call in variants:
            results[name].append(call())
    return results


def median(values):
    return statistics.median(values)


def fmt(seconds):
    if seconds >= 1:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.1f ms" % (seconds * 1e3)
    return "%.1f µs" % (seconds * 1e6)


def ratio(ours, theirs):
    return "%.2f" % (ours / theirs) if theirs > 0 else "-"


class Report:
    def __init__(self):
        self.goals = []     # (goal, measured, met, note)
        self.sections = []  # (title, lines)

    def goal(self, text, measured, met, note=""):
        """met: True, False, or None for a goal that asks for a figure, not a bound."""
        status = "stated" if met is None else ("met" if met else "**not met**")
        self.goals.append((text, measured, status, note))

    def section(self, title, lines):
        self.sections.append((title, lines))


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return lines


# ---- the library's threads ------------------------------------------------------------------

def mzhost_threads_option(mzhost):
    _, text = run([mzhost, "--help"])
    return "--threads" in text


def library_threads():
    """Whether this source tree's library runs on worker threads (MZ_THREADS sets how many)."""
    return os.path.exists(os.path.join(HERE, "..", "numeric", "thread_pool.h"))


def ours_env(threads):
    env = dict(os.environ)
    env["MZ_THREADS"] = str(threads)
    # bench_svd links OpenBLAS for the peers; its idle threads would spin beside ours.
    env["OPENBLAS_NUM_THREADS"] = "1"
    return env


# ---- whole runs ------------------------------------------------------------------------------

STAGE_STARTS = [
    ("selection", "mzGetCurrentVMR("),
    ("preparation", 'mzYesNoMessageBox("Perform Event-related Averaging'),
    ("PCA", 'mzYesNoMessageBox("Perform PCA before clustering?")'),
    ("clustering", 'mzGetIntegerInput("Select number of Clusters"'),
    ("maps", 'mzLogText("// Plugin>  Saving computed Clusters... ")'),
    ("writing", "mzGetSaveFileName("),
    ("ending", "mzSaveNRVMPsOfCurrentVMR("),
]


def stages_of(trace_path, wall):
    """[(stage, seconds)] from a --trace-times trace; reading runs from the start to the first
    host call."""
    stamps = []
    with open(trace_path) as f:
        for line in f:
            t, _, text = line.rstrip("\n").partition("\t")
            stamps.append((float(t), text))
    bounds = [("reading", 0.0)]
    for name, prefix in STAGE_STARTS:
        for t, text in stamps:
            if text.startswith(prefix):
                bounds.append((name, t))
                break
    out = []
    for i, (name, t) in enumerate(bounds):
        until = bounds[i + 1][1] if i + 1 < len(bounds) else (stamps[-1][0] if stamps else wall)
        out.append((name, until - t))
    return out


def used_voxels(trace_path):
    with open(trace_path) as f:
        for line in f:
            m = re.search(r"Number of used VTC voxels: (\d+)", line)
            if m:
                return int(m.group(1))
    return 0


def clusterings_of(trace_path):
    """[(C, seconds, iterations)] of each session's clustering in a --trace-times trace: from
    the cluster count's answer to the saving of the maps; iterations as the last progress line
    gives them (every 50th), so a lower bound."""
    out, start, count, iterations = [], None, 0, 0
    with open(trace_path) as f:
        for line in f:
            t, _, text = line.rstrip("\n").partition("\t")
            if text.startswith('mzGetIntegerInput("Select number of Clusters"'):
                start, count, iterations = float(t), int(text.rsplit("->", 1)[1]), 0
            elif start is not None and "Plugin>  Iteration" in text:
                iterations = int(re.search(r"Iteration\s+(\d+)", text).group(1))
            elif start is not None and text.startswith('mzLogText("// Plugin>  Saving computed'):
                out.append((count, float(t) - start, iterations))
                start = None
    return out


THREADS_OPTION = [False]  # whether mzhost takes --threads (set in main)


def ours_run(build, folder, pca, clusters, threads, with_threads, solver=None):
    mzhost = os.path.join(build, "bin", "mzhost")
    trace = os.path.join(folder, "trace_%s.txt" % os.getpid())
    command = [mzhost, "--vtc", "bold.nii.gz", "--mask", "mask.nii.gz", "--pca", pca,
               "--clusters", clusters, "--seed", "1", "--out", "maps.nii.gz", "--batch",
               "--trace", trace, "--trace-times"]
    if solver:
        command += ["--pca-solver", solver]
    if THREADS_OPTION[0]:
        command += ["--threads", str(threads)]
    wall, peak_kb, _ = run_measured(command, env=ours_env(threads), cwd=folder)
    return {"wall": wall, "peak_kb": peak_kb, "stages": stages_of(trace, wall),
            "V": used_voxels(trace), "clusterings": exact_iterations(folder, clusterings_of(trace))}


def exact_iterations(folder, clusterings):
    """The clusterings with the iterations each count's JSON record gives (a sweep writes
    maps_C<n>.json beside its maps), where it gives them; else the progress lines' bound."""
    out = []
    for count, seconds, iterations in clusterings:
        try:
            with open(os.path.join(folder, "maps_C%d.json" % count)) as f:
                iterations = int(json.load(f)["iterations"])
        except (OSError, ValueError, KeyError, TypeError):
            pass
        out.append((count, seconds, iterations))
    return out


def peer_run(folder, pca, threads):
    command = [PYTHON, os.path.join(HERE, "peer_whole_run.py"), "bold.nii.gz", "mask.nii.gz", pca,
               "4", "peer_maps.nii.gz"]
    wall, peak_kb, _ = run_measured(command, env=peer_env(threads), cwd=folder)
    return {"wall": wall, "peak_kb": peak_kb}


def whole_run_floor(build, pca, V, volumes, numpy_all, goal):
    """What no whole run can go below, as a note: the run's inflation, which a gzip stream
    allows on one thread only (from the reading step), plus with PCA the streaming floor of
    svdcmp's fixed order on this V x T matrix on all threads."""
    parts, total = [], 0.0
    inflate = getattr(reading, "inflate", None)
    if inflate:
        parts.append("inflating the run on one thread %s" % fmt(inflate))
        total += inflate
    if pca != "none":
        program = os.path.join(build, "bin", "bench_svd")
        svd_floor = median([samples_of(run([program, "--once", "floor-all", str(V), str(volumes)],
                                           env=ours_env(ALL))[1])[0] for _ in range(REPEATS)])
        parts.append("svdcmp's fixed-order passes over the %d × %d matrix as bare memory traffic "
                     "on %d threads %s" % (V, volumes, ALL, fmt(svd_floor)))
        total += svd_floor
    if not parts:
        return ""
    together = ", together %s" % fmt(total) if len(parts) > 1 else ""
    return "floor: %s%s, %s× the NumPy script (goal %.1f×); " % (
        " plus ".join(parts), together, ratio(total, numpy_all), goal)


def whole_runs(build, folder, report, with_threads, input_bytes, volumes):
    rows, stage_rows, memory_rows = [], [], []
    whole_runs.stages = {}
    # What the program holds before it reads any data: its code, libraries and the plug-in.
    _, whole_runs.program_kb, _ = run_measured([os.path.join(build, "bin", "mzhost"), "--info"],
                                               cwd=folder)
    goals = {"number:10": 0.5, "none": 0.2}
    for pca in ("number:10", "share:90", "none"):
        variants = [("ours_all", lambda: ours_run(build, folder, pca, "4", ALL, with_threads))]
        if with_threads:
            variants.append(("ours_1", lambda: ours_run(build, folder, pca, "4", 1, True)))
        variants += [("numpy_1", lambda: peer_run(folder, pca, 1)),
                     ("numpy_all", lambda: peer_run(folder, pca, ALL))]
        got = interleaved(variants)
        ours = median([r["wall"] for r in got["ours_all"]])
        np1 = median([r["wall"] for r in got["numpy_1"]])
        npall = median([r["wall"] for r in got["numpy_all"]])
        ours1 = median([r["wall"] for r in got["ours_1"]]) if "ours_1" in got else None
        rows.append(["`--pca %s`" % pca, fmt(ours), fmt(ours1) if ours1 else "-", fmt(np1),
                     fmt(npall), ratio(ours, np1), ratio(ours, npall)])
        V = got["ours_all"][0]["V"]
        names = [n for n, _ in got["ours_all"][0]["stages"]]
        stage_rows.append(["`--pca %s`" % pca] + [
            fmt(median([dict(r["stages"])[n] for r in got["ours_all"]])) for n in names])
        data_kb = (input_bytes + 2 * V * volumes * 4) / 1024
        budget_kb = data_kb + whole_runs.program_kb + 4 * 1024
        for name in [n for n in ("ours_1", "ours_all") if n in got]:
            peak = max(r["peak_kb"] for r in got[name])
            memory_rows.append(["`--pca %s`, %s" % (pca, "1 thread" if name == "ours_1" else
                                                    "%d threads" % ALL),
                                "%.1f MiB" % (peak / 1024), "%.1f MiB" % (budget_kb / 1024),
                                "met" if peak <= budget_kb else "**not met**"])
        memory_rows.append(["`--pca %s`, NumPy script, all threads" % pca,
                            "%.1f MiB" % (max(r["peak_kb"] for r in got["numpy_all"]) / 1024),
                            "-", "-"])
        stage = {n: median([dict(r["stages"])[n] for r in got["ours_all"]]) for n in names}
        whole_runs.stages[pca] = stage
        if pca in goals:
            faster = min(np1, npall)
            floor_note = whole_run_floor(build, pca, V, volumes, npall, goals[pca])
            # NumPy asks the kernel for large pages for its big arrays; this machine grants
            # them quickly or slowly from one process to the next, so the script's times can
            # fall in two groups. Their range, and the ratio to the fastest, say how far the
            # median alone can move.
            walls = sorted(r["wall"] for r in got["numpy_all"])
            spread = "; the script's runs on all threads took %s to %s, against its fastest " \
                     "%s×" % (fmt(walls[0]), fmt(walls[-1]), ratio(ours, walls[0]))
            report.goal("whole run `--pca %s` ≤ %.1f× the NumPy script on all threads" %
                        (pca, goals[pca]), "%s vs %s: %s× (against the faster NumPy "
                        "configuration, %s: %s×%s)" % (fmt(ours), fmt(npall), ratio(ours, npall),
                                                        fmt(faster), ratio(ours, faster), spread),
                        ours <= goals[pca] * npall,
                        floor_note + "our stages: " + ", ".join(
                            "%s %s" % (n, fmt(stage[n])) for n in names if stage[n] >= 0.02))
        whole_runs.V = V
        whole_runs.one_run = got["ours_all"] if pca == "number:10" else getattr(
            whole_runs, "one_run", None)
    worst = [r for r in memory_rows if r[3] in ("met", "**not met**")]
    largest = max(worst, key=lambda r: float(r[1].split()[0]))
    over = [r[0] for r in worst if r[3] != "met"]
    report.goal("peak memory ≤ input + 2·V·T floats + a few MiB, at any thread count",
                "largest: %s, %s (budget %s)%s" % (
                    largest[0], largest[1], largest[2],
                    "; over the budget: " + ", ".join(over) if over else ""),
                not over, "budget and every run in the memory table of the whole runs")
    lines = ["Wall time of the whole process (start to exit), 64×64×40 grid × %d volumes of int16, "
             "V = %d voxels in the mask, C = 4, `--seed 1`, maps written as .nii.gz. "
             "The NumPy script (bench/peer_whole_run.py) does the same work: nibabel reads the run, "
             "z-normalisation, `numpy.linalg.svd` in double, vectorised fuzzy c-means, the maps "
             "saved with nibabel." % (volumes, whole_runs.V), ""]
    lines += table(["run", "ours, all threads", "ours, 1 thread", "NumPy script, 1 thread",
                    "NumPy script, %d threads" % ALL, "ratio to 1 thread", "ratio to all"], rows)
    lines += ["", "Stages of our run (medians; from `--trace-times`):", ""]
    lines += table(["run", "reading", "selection", "preparation", "PCA", "clustering", "maps", "writing",
                   "ending"], stage_rows)
    lines += ["", "Peak resident memory (largest of the runs). Budget: the uncompressed input "
              "%.1f MiB + 2·V·T floats %.1f MiB + what the program holds before it reads any data "
              "(`mzhost --info`: %.1f MiB of code, libraries and the plug-in) + 4 MiB." %
              (input_bytes / 2**20, 2 * whole_runs.V * volumes * 4 / 2**20,
               whole_runs.program_kb / 1024), ""]
    lines += table(["run", "peak", "budget", "goal"], memory_rows)
    report.section("Whole runs", lines)


def sweep_one(build, folder, label, report, with_threads):
    got = interleaved([
        ("sweep", lambda: ours_run(build, folder, "number:10", "2-8", ALL, with_threads)),
        ("one", lambda: ours_run(build, folder, "number:10", "4", ALL, with_threads)),
    ])
    s = median([r["wall"] for r in got["sweep"]])
    one = median([r["wall"] for r in got["one"]])
    clustering = median([dict(r["stages"]).get("clustering", 0) for r in got["one"]])
    # The floor the iteration counts imply: the sweep less its clusterings, plus each
    # clustering's iterations at the cost of its pow calls split across all threads (measured
    # at C = 8 on the bench's own data of the sweep's size, in proportion to C).
    sessions = {}
    for r in got["sweep"]:
        for count, seconds, iterations in r["clusterings"]:
            sessions.setdefault(count, []).append((seconds, iterations))
    per_session = [(count, median([x for x, _ in v]), max(n for _, n in v))
                   for count, v in sorted(sessions.items())]
    V = got["sweep"][0]["V"]
    floor_note = ""
    lines = ["`--clusters 2-8 --pca number:10` on %s: %s; one run `--clusters 4`: %s; "
             "the sweep takes %.2f runs' time." % (label, fmt(s), fmt(one), s / one)]
    if per_session and V:
        _, text = run([os.path.join(build, "bin", "bench_fcm"), "--threads", str(ALL), "--floor",
                       str(V), "10", "8"], env=ours_env(ALL))
        pow_split_8 = float(text.split()[0])
        clustering_sum = sum(x for _, x, _ in per_session)
        implied = sum(n * pow_split_8 * count / 8.0 for count, _, n in per_session)
        floor = s - clustering_sum + implied
        floor_note = ("; floor implied by the iteration counts: %s (%.2f runs' time): the sweep "
                      "less its clusterings (%s) plus their iterations at the cost of their pow "
                      "calls split across %d threads (%s)" %
                      (fmt(floor), floor / one, fmt(s - clustering_sum), ALL, fmt(implied)))
        lines += ["", "Each session's clustering (the first session clusters every count side by "
                  "side on one pool of threads, which moves to whichever count has room at every "
                  "iteration; the later sessions take their counts' results); iterations from "
                  "each count's JSON record; the pow calls' floor: 2·C·V calls per iteration "
                  "split across %d threads, %s per iteration at C = 8:" %
                  (ALL, fmt(pow_split_8)), ""]
        lines += table(["C", "clustering", "iterations", "pow calls' floor"],
                       [[count, fmt(x), n or "-",
                         fmt(n * pow_split_8 * count / 8.0) if n else "-"]
                        for count, x, n in per_session])
    report.goal("sweep `--clusters 2-8 --pca number:10` ≤ 1.5× one run, %s" % label,
                "%s vs %s: %.2f runs' time" % (fmt(s), fmt(one), s / one), s <= 1.5 * one,
                "a sweep reads and reduces once, then clusters its seven counts side by side on "
                "one pool of threads; one run's clustering (C = 4) takes %s%s" %
                (fmt(clustering), floor_note))
    return lines


def sweep(build, folder, report, with_threads):
    """The sweep on the run of the whole runs and on the demo's run (make_demo_data's default
    24×28×20 grid, 220 volumes): the counts of a sweep run side by side once the PCA is known."""
    lines = sweep_one(build, folder, "the run above", report, with_threads)
    demo = tempfile.mkdtemp(prefix="mz_bench_demo_")
    try:
        subprocess.run([os.path.join(build, "bin", "make_demo_data"), demo], check=True,
                       stdout=subprocess.DEVNULL)
        lines += [""] + sweep_one(build, demo, "the demo's run (24×28×20, 220 volumes)", report,
                                  with_threads)
    finally:
        shutil.rmtree(demo, ignore_errors=True)
    report.section("A sweep", lines)


# ---- longer runs and more voxels ---------------------------------------------------------------

def reduction_peer(folder, solver, threads):
    return lambda: samples_of(run([PYTHON, os.path.join(HERE, "peer_reduction.py"), "bold.nii.gz",
                                   "mask.nii.gz", "10", solver], env=peer_env(threads),
                                  cwd=folder)[1])[0]


def scan(build, report, with_threads, title, cases, sklearn):
    """Whole runs `--pca number:10` with svdcmp and with the covariance route against the NumPy
    script on all threads, one data set per case (label, grid, volumes); with `sklearn`, also
    the reduction alone against scikit-learn's randomized PCA. Returns {label: medians}."""
    out, rows = {}, []
    for label, grid, volumes in cases:
        folder = tempfile.mkdtemp(prefix="mz_bench_scan_")
        try:
            subprocess.run([os.path.join(build, "bin", "make_demo_data"), folder, "--grid", grid,
                            "--volumes", str(volumes)], check=True, stdout=subprocess.DEVNULL)
            variants = [
                ("svdcmp", lambda: ours_run(build, folder, "number:10", "4", ALL, with_threads)),
                ("covariance", lambda: ours_run(build, folder, "number:10", "4", ALL,
                                                with_threads, "covariance")),
                ("numpy", lambda: peer_run(folder, "number:10", ALL))]
            if sklearn:
                variants.append(("randomized", reduction_peer(folder, "randomized", ALL)))
            got = interleaved(variants)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        m = {k: median([r["wall"] if isinstance(r, dict) else r for r in v])
             for k, v in got.items()}
        for solver in ("svdcmp", "covariance"):
            m[solver + "_pca"] = median([dict(r["stages"])["PCA"] for r in got[solver]])
        V = got["svdcmp"][0]["V"]
        out[label] = m
        row = [label, V, volumes, fmt(m["svdcmp"]), fmt(m["covariance"]), fmt(m["numpy"]),
               ratio(m["svdcmp"], m["numpy"]), ratio(m["covariance"], m["numpy"]),
               fmt(m["svdcmp_pca"]), fmt(m["covariance_pca"])]
        if sklearn:
            row += [fmt(m["randomized"]), ratio(m["covariance_pca"], m["randomized"])]
        rows.append(row)
    header = ["run", "V", "T", "ours, svdcmp", "ours, covariance", "NumPy script",
              "svdcmp / NumPy", "covariance / NumPy", "PCA stage, svdcmp", "PCA stage, covariance"]
    if sklearn:
        header += ["scikit-learn PCA randomized, reduction alone",
                   "covariance PCA stage / randomized"]
    lines = [title, ""] + table(header, rows)
    return out, lines


def lengths(build, report, with_threads):
    cases = [("T = %d" % t, "64x64x40", t) for t in (100, 300, 600, 1200)]
    got, lines = scan(build, report, with_threads,
                      "Whole runs `--pca number:10 --clusters 4 --seed 1`, all threads, 64×64×40 "
                      "grid (V ≈ 44,000) at four run lengths: the PCA's work grows as V·T², so "
                      "long runs are where the covariance route pays. The NumPy script as in the "
                      "whole runs, on all threads. The last columns time the reduction alone: "
                      "our PCA stage (from `--trace-times`) and scikit-learn's "
                      "`PCA(n_components=10, svd_solver=\"randomized\")` on the z-normalised "
                      "matrix in float64 (bench/peer_reduction.py, reading and normalising not "
                      "timed).", cases, True)
    m = got["T = 1200"]
    report.goal("whole run `number:10`, T = 1200, ≤ 0.5× the NumPy script on all threads",
                "svdcmp %s vs %s: %s×; the covariance route %s: %s×" % (
                    fmt(m["svdcmp"]), fmt(m["numpy"]), ratio(m["svdcmp"], m["numpy"]),
                    fmt(m["covariance"]), ratio(m["covariance"], m["numpy"])),
                min(m["svdcmp"], m["covariance"]) <= 0.5 * m["numpy"],
                "met when either route is; PCA stage: svdcmp %s, covariance %s" % (
                    fmt(m["svdcmp_pca"]), fmt(m["covariance_pca"])))
    report.goal("whole run `--pca-solver covariance`, T = 1200, ≤ 0.2× the NumPy script",
                "%s vs %s: %s×" % (fmt(m["covariance"]), fmt(m["numpy"]),
                                   ratio(m["covariance"], m["numpy"])),
                m["covariance"] <= 0.2 * m["numpy"],
                "its PCA stage %s; the rest is reading the run and clustering" %
                fmt(m["covariance_pca"]))
    report.section("Longer runs", lines)


def sizes(build, report, with_threads):
    grids = [("V ≈ 10k", "40x40x23"), ("V ≈ 50k", "64x64x46"), ("V ≈ 100k", "80x80x58"),
             ("V ≈ 200k", "100x100x75"), ("V ≈ 400k", "128x128x91")]
    _, lines = scan(build, report, with_threads,
                    "Whole runs as in the longer runs, at T = 300 and grids from 40×40×23 to "
                    "128×128×91 (V from about 10,000 to 400,000 voxels in the demo's mask).",
                    [(label, grid, 300) for label, grid in grids], False)
    report.section("More voxels", lines)


# ---- svdcmp ----------------------------------------------------------------------------------

def svd(build, report, with_threads):
    program = os.path.join(build, "bin", "bench_svd")
    m, n = "50000", "200"

    def ours(threads, rows=m):
        return lambda: samples_of(run([program, "--threads", str(threads), "--once", "svdcmp",
                                       rows, n], env=ours_env(threads))[1])[0]

    def lapack(routine, threads):
        return lambda: samples_of(run([program, "--once", routine, m, n],
                                      env=peer_env(threads))[1])[0]

    def lapack_rows(routine, threads, rows):
        return lambda: samples_of(run([program, "--once", routine, rows, n],
                                      env=peer_env(threads))[1])[0]

    variants = [("ours_all", ours(ALL))]
    if with_threads:
        variants.append(("ours_1", ours(1)))
    variants += [("sgesvd_1", lapack("sgesvd", 1)), ("sgesvd_all", lapack("sgesvd", ALL)),
                 ("sgesdd_1", lapack("sgesdd", 1)), ("sgesdd_all", lapack("sgesdd", ALL)),
                 ("floor", lambda: samples_of(run([program, "--once", "floor", m, n],
                                                  env=ours_env(1))[1])[0]),
                 ("floor_all", lambda: samples_of(run([program, "--once", "floor-all", m, n],
                                                      env=ours_env(ALL))[1])[0]),
                 ("small_all", ours(ALL, "5000")), ("small_1", ours(1, "5000")),
                 ("small_sgesvd_1", lapack_rows("sgesvd", 1, "5000"))]
    got = {k: median(v) for k, v in interleaved(variants).items()}
    ours_all = got["ours_all"]
    rows = [["svdcmp (ours), %d threads" % ALL, fmt(ours_all), "-"]]
    if "ours_1" in got:
        rows.append(["svdcmp (ours), 1 thread", fmt(got["ours_1"]), ratio(got["ours_1"], ours_all)])
    for key, label in (("sgesvd_1", "sgesvd, 1 thread"), ("sgesvd_all", "sgesvd, %d threads" % ALL),
                       ("sgesdd_1", "sgesdd, 1 thread"), ("sgesdd_all", "sgesdd, %d threads" % ALL),
                       ("floor", "streaming floor of our fixed order, 1 thread"),
                       ("floor_all", "streaming floor of our fixed order, %d threads" % ALL)):
        rows.append([label, fmt(got[key]), ratio(ours_all, got[key])])
    floor_note = ("the passes over the matrix that the fixed order of the sums needs, as bare "
                  "memory traffic with each thread on its own block of rows, take %s on one core "
                  "and %s on %d threads; beyond them each step's sums are chains of additions "
                  "in voxel order" % (fmt(got["floor"]), fmt(got["floor_all"]), ALL))
    report.goal("svdcmp 50,000×200 on all cores ≤ sgesvd on 1 thread", "%s vs %s: %s×" %
                (fmt(ours_all), fmt(got["sgesvd_1"]), ratio(ours_all, got["sgesvd_1"])),
                ours_all <= got["sgesvd_1"], floor_note)
    report.goal("svdcmp 50,000×200 on all cores ≤ 2× sgesdd on all threads", "%s vs %s: %s×" %
                (fmt(ours_all), fmt(got["sgesdd_all"]), ratio(ours_all, got["sgesdd_all"])),
                ours_all <= 2 * got["sgesdd_all"], floor_note)
    report.goal("svdcmp 5,000×200 on all threads never slower than on 1 thread",
                "%s on %d threads vs %s on 1: %s×" % (fmt(got["small_all"]), ALL,
                                                     fmt(got["small_1"]),
                                                     ratio(got["small_all"], got["small_1"])),
                got["small_all"] <= got["small_1"] * 1.05,
                "the team follows the work of one step, so a small problem gets only the "
                "threads that pay (within 5 %% for the noise of fresh processes); sgesvd on 1 "
                "thread: %s" %
                fmt(got["small_sgesvd_1"]))
    rows += [["svdcmp (ours) 5,000 × 200, %d threads" % ALL, fmt(got["small_all"]), "-"],
             ["svdcmp (ours) 5,000 × 200, 1 thread", fmt(got["small_1"]), "-"],
             ["sgesvd 5,000 × 200, 1 thread", fmt(got["small_sgesvd_1"]), "-"]]
    lines = ["One decomposition of a 50,000 × 200 float matrix per fresh process (and of 5,000 "
             "× 200 in the last rows, whose ratios are left out). LAPACK "
             "(OpenBLAS, libopenblas) gets the matrix column-major, computes U thin and V^T, and "
             "is timed alone; its threads are set by OPENBLAS_NUM_THREADS. Ratio = svdcmp on all "
             "threads / the row.", ""]
    lines += table(["routine", "median", "ratio"], rows)
    report.section("svdcmp", lines)


# ---- fuzzy c-means ----------------------------------------------------------------------------

def fcm(build, report, with_threads):
    program = os.path.join(build, "bin", "bench_fcm")

    def ours(threads, size=("50000", "200", "4")):
        def call():
            _, text = run([program, "--threads", str(threads), "--iteration"] + list(size),
                          env=ours_env(threads))
            return [float(x) for x in text.split()]
        return call

    def numpy(threads):
        return lambda: samples_of(run([PYTHON, os.path.join(HERE, "peer_fcm.py"), "50000", "200",
                                       "4"], env=peer_env(threads))[1])[0]

    def numpy_size(threads, size):
        return lambda: samples_of(run([PYTHON, os.path.join(HERE, "peer_fcm.py")] + list(size),
                                      env=peer_env(threads))[1])[0]

    sweep_size = ("43976", "10", "8")  # one clustering of the sweep: V of its mask, K = 10
    pca_size = ("50000", "10", "4")  # the PCA case: K = 10, C = 4
    variants = [("ours_all", ours(ALL)), ("ours_1", ours(1)), ("numpy_1", numpy(1)),
                ("numpy_all", numpy(ALL)), ("small_all", ours(ALL, sweep_size)),
                ("small_1", ours(1, sweep_size)), ("pca_1", ours(1, pca_size)),
                ("numpy_pca_1", numpy_size(1, pca_size))]
    runs = interleaved(variants)
    got = {k: median(v if k.startswith("numpy") else [x[0] for x in v]) for k, v in runs.items()}
    # Floors on all threads, from the same runs: fields 3 and 4 of "--iteration".
    pow_split = median([x[2] for x in runs["ours_all"]]) if len(runs["ours_all"][0]) > 3 else 0
    traffic = median([x[3] for x in runs["ours_all"]]) if len(runs["ours_all"][0]) > 3 else 0
    speedup = got["ours_1"] / got["ours_all"]
    floor_note = ("" if with_threads else
                  "this build has no thread control: both runs are one thread")
    if pow_split and traffic:
        floor_note = ("floor on %d threads: the iteration's bare memory traffic %s, its pow calls "
                      "split across the threads %s; 8× needs ≤ %s" %
                      (ALL, fmt(traffic), fmt(pow_split), fmt(got["ours_1"] / 8)))
    report.goal("fuzzy c-means V=50,000, T=200, C=4 on all cores ≥ 8× its one-thread speed",
                "%s on 1 thread, %s on %d: %.1f×" % (fmt(got["ours_1"]), fmt(got["ours_all"]),
                                                     ALL, speedup),
                speedup >= 8 and with_threads, floor_note)
    rows = [["ours, %d threads" % ALL, fmt(got["ours_all"]), "-"],
            ["ours, 1 thread", fmt(got["ours_1"]), "-"],
            ["NumPy float64, vectorised, 1 thread", fmt(got["numpy_1"]),
             ratio(got["ours_all"], got["numpy_1"])],
            ["NumPy float64, vectorised, %d threads" % ALL, fmt(got["numpy_all"]),
             ratio(got["ours_all"], got["numpy_all"])]]
    lines = ["One iteration at V = 50,000, T = K = 200, C = 4 (ours: a whole clustering less one "
             "limited to its first iteration, per iteration; NumPy, bench/peer_fcm.py: the median "
             "of 15 iterations, all clusters in one expression, distances through one BLAS "
             "product). Ratio = ours on all threads / the row.", ""]
    lines += table(["implementation", "per iteration", "ratio"], rows)
    small_floor = median([x[2] for x in runs["small_all"]]) if len(runs["small_all"][0]) > 3 else 0
    lines += ["", "One iteration of a sweep's clustering, V = 43,976, K = 10, C = 8 (the data stay "
              "in the cache; the pow calls dominate): %s on 1 thread, %s on %d threads (%.1f×)%s." %
              (fmt(got["small_1"]), fmt(got["small_all"]), ALL, got["small_1"] / got["small_all"],
               "; its pow calls split across the threads take %s" % fmt(small_floor)
               if small_floor else "")]
    pca_pow = median([x[1] for x in runs["pca_1"]])
    report.goal("fuzzy c-means iteration V = 50,000, K = 10, C = 4 (the PCA case), 1 thread: "
                "state the floor", "%s vs NumPy %s: %s×" % (
                    fmt(got["pca_1"]), fmt(got["numpy_pca_1"]),
                    ratio(got["pca_1"], got["numpy_pca_1"])), None,
                "floor: its 2·C·V pow calls alone take %s of the %s on one thread (each "
                "membership keeps its own library pow, for the bits)" % (fmt(pca_pow),
                                                                         fmt(got["pca_1"])))
    lines += ["", "One iteration of the PCA case, V = 50,000, K = 10, C = 4, on 1 thread: %s; "
              "its pow calls alone %s; NumPy float64 vectorised, 1 thread, %s." % (
                  fmt(got["pca_1"]), fmt(pca_pow), fmt(got["numpy_pca_1"]))]
    report.section("Fuzzy c-means", lines)


# ---- four1 ------------------------------------------------------------------------------------

def fourier(build, report):
    program = os.path.join(build, "bin", "bench_fft")
    rows = []
    for bits in range(10, 21):
        runs = [run([program, "--once", str(bits)])[1] for _ in range(REPEATS)]
        four1 = median([samples_of(t, "four1")[0] for t in runs])
        floor = median([samples_of(t, "floor")[0] for t in runs])
        fftw = [median([samples_of(t, k)[0] for t in runs]) for k in ("fftw_in", "fftw_out")
                if samples_of(runs[0], k)]
        best = min(fftw) if fftw else None
        rows.append(["2^%d" % bits, fmt(four1), fmt(best) if best else "-",
                     ratio(four1, best) if best else "-", fmt(floor), ratio(four1, floor)])
    report.goal("four1, 2^10 to 2^20: ratio to FFTW_MEASURE and the floor of the fixed order",
                "ratio to FFTW %s (2^10) to %s (2^20)" % (rows[0][3], rows[-1][3]), None,
                "four1 / its floor: %s (2^10) to %s (2^20); see the four1 table" %
                (rows[0][5], rows[-1][5]))
    lines = ["Complex single-precision transforms of N values, medians over fresh copies within "
             "a process, median of %d processes. FFTW 3 (libfftw3f) planned with FFTW_MEASURE, "
             "in place and out of place, the faster taken. The floor: the passes four1's fixed "
             "order makes over the array (its bit-reversal permutation and one read-and-rewrite "
             "pass per doubling of the butterfly span) as bare memory traffic." % REPEATS, ""]
    lines += table(["N", "four1", "FFTW_MEASURE", "ratio", "floor", "four1 / floor"], rows)
    report.section("four1", lines)


# ---- nclu3D -----------------------------------------------------------------------------------

def labelling(build, folder, report):
    import numpy as np
    import bench_labelling_scipy as blobs

    program = os.path.join(build, "bin", "bench_labelling_fresh")
    rows = []
    goal_met = True
    for nx, ny, nz, m in ((64, 64, 40, 100000), (128, 128, 80, 100000), (128, 128, 80, 30000)):
        n = nx * ny * nz
        ranked = np.lexsort((np.arange(n), -blobs.blob_field(nx, ny, nz, 1).ravel()))
        values = np.zeros(n, dtype=np.float32)
        values[ranked[:m]] = 1.0
        path = os.path.join(folder, "map_%d_%d.f32" % (n, m))
        values.tofile(path)
        args = [path, str(nx), str(ny), str(nz), "0.5"]
        got = interleaved([
            ("ours", lambda: run([program] + args)[1].split()),
            ("scipy", lambda: run([PYTHON, os.path.join(HERE, "peer_label.py")] + args,
                                  env=peer_env(1))[1].split()),
        ])
        ours = median([float(r[1]) for r in got["ours"]])
        faults = median([int(r[2]) for r in got["ours"]])
        scipy = median([float(r[1]) for r in got["scipy"]])
        goal_met = goal_met and ours <= scipy
        rows.append(["%dx%dx%d, %d above threshold" % (nx, ny, nz, m), fmt(ours), "%d" % faults,
                     fmt(scipy), ratio(ours, scipy)])
    report.goal("nclu3D in a fresh process ≤ SciPy's label on the same map",
                "; ".join("%s: %s×" % (r[0], r[4]) for r in rows), goal_met)
    lines = ["One call in a fresh process each: bench_labelling_fresh reads the map and times "
             "its one nclu3D call (page faults counted); bench/peer_label.py reads the same map "
             "and times the threshold and scipy.ndimage.label with a 3×3×3 structure.", ""]
    lines += table(["map", "nclu3D", "its page faults", "scipy.ndimage.label", "ratio"], rows)
    report.section("nclu3D", lines)


# ---- reading a compressed run -----------------------------------------------------------------

def reading(build, folder, report):
    program = os.path.join(build, "bin", "bench_read_run")
    plain = os.path.join(folder, "bold.nii")
    with open(plain, "wb") as out:
        subprocess.run(["gzip", "-dc", os.path.join(folder, "bold.nii.gz")], stdout=out, check=True)
    runs = [run([program, os.path.join(folder, "bold.nii.gz"), plain])[1] for _ in range(REPEATS)]
    keys = ["inflate_zlib", "inflate_isal", "inflate_libdeflate", "read_gz", "read_nii"]
    got = {k: median(samples_of(t, k)[0] for t in runs) for k in keys if samples_of(runs[0], k)}
    reading.inflate = got.get("inflate_isal")
    rows = [["inflate alone, zlib (the NIfTI library's reader)", fmt(got["inflate_zlib"])],
            ["inflate alone, ISA-L streaming (ours now)", fmt(got["inflate_isal"])]]
    if "inflate_libdeflate" in got:
        rows.append(["inflate alone, libdeflate whole buffer (needs the whole run in memory)",
                     fmt(got["inflate_libdeflate"])])
    rows += [["whole read of the .nii.gz (inflate, convert, transpose)", fmt(got["read_gz"])],
             ["whole read of the uncompressed copy (convert, transpose)", fmt(got["read_nii"])],
             ["the same read with zlib, estimated: zlib inflate + uncompressed read",
              fmt(got["inflate_zlib"] + got["read_nii"])]]
    lines = ["The run of the whole-run table (%.1f MB uncompressed), median of %d processes." %
             (os.path.getsize(plain) / 1e6, REPEATS), ""]
    lines += table(["stage", "median"], rows)
    report.section("Reading a .nii.gz run", lines)


# ---- the document -----------------------------------------------------------------------------

def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return model, os.cpu_count(), ALL


def numpy_kernel():
    code = ("import numpy, threadpoolctl, json; "
            "print(json.dumps([numpy.__version__, threadpoolctl.threadpool_info()]))")
    try:
        _, text = run([PYTHON, "-c", code], env=peer_env(ALL))
        version, info = json.loads(text)
        blas = [i for i in info if i.get("user_api") == "blas"]
        if blas:
            b = blas[0]
            return "NumPy %s with %s %s, kernel %s, %s threads" % (
                version, b.get("internal_api"), b.get("version"), b.get("architecture"),
                b.get("num_threads"))
        return "NumPy %s" % version
    except Exception as error:  # noqa: BLE001 - shown in the document
        return "NumPy kernel unknown (%s)" % error


def write(report, out, header):
    lines = ["# Performance", ""] + header + ["", "## Goals", ""]
    lines += table(["goal", "measured", "", "floor or note"],
                   [[g, m, met, note] for g, m, met, note in report.goals])
    for title, body in report.sections:
        lines += ["", "## " + title, ""] + body
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    build, out = os.path.abspath(sys.argv[1]), sys.argv[2]
    only = sys.argv[3].split(",") if len(sys.argv) > 3 else None
    mzhost = os.path.join(build, "bin", "mzhost")
    THREADS_OPTION[0] = mzhost_threads_option(mzhost)
    with_threads = library_threads()
    model, cores, usable = machine()
    load_before = os.getloadavg()[0]
    folder = tempfile.mkdtemp(prefix="mz_bench_")
    report = Report()
    try:
        subprocess.run([os.path.join(build, "bin", "make_demo_data"), folder, "--grid", "64x64x40",
                        "--volumes", "300"], check=True, stdout=subprocess.DEVNULL)
        input_bytes = 64 * 64 * 40 * 300 * 2
        steps = [("read", lambda: reading(build, folder, report)),
                 ("whole", lambda: whole_runs(build, folder, report, with_threads, input_bytes,
                                              300)),
                 ("sweep", lambda: sweep(build, folder, report, with_threads)),
                 ("lengths", lambda: lengths(build, report, with_threads)),
                 ("sizes", lambda: sizes(build, report, with_threads)),
                 ("svd", lambda: svd(build, report, with_threads)),
                 ("fcm", lambda: fcm(build, report, with_threads)),
                 ("fourier", lambda: fourier(build, report)),
                 ("label", lambda: labelling(build, folder, report))]
        for name, step in steps:
            if only and name not in only:
                continue
            print("== %s" % name, file=sys.stderr, flush=True)
            try:
                step()
            except Exception as error:  # noqa: BLE001 - one failed comparison leaves the rest
                print("bench: %s failed: %s" % (name, error), file=sys.stderr)
                report.section(name, ["This comparison failed to run: %s" % error])
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    load_after = os.getloadavg()[0]
    header = [
        "Written by `make bench` (bench/run_all) on %s: %s, %d cores (%d usable by this process), "
        "Release build." % (time.strftime("%Y-%m-%d", time.gmtime()), model, cores, usable),
        "",
        "Every figure is the median of %d runs; the variants of each comparison run in turns, "
        "each in a fresh process. Ratio = ours / theirs: below 1, ours is faster. "
        "Peers: %s; OpenBLAS for LAPACK; FFTW 3; SciPy's ndimage; nibabel." %
        (REPEATS, numpy_kernel()),
        "",
        "The machine's one-minute load average was %.1f before and %.1f after the run%s." %
        (load_before, load_after,
         ": it was shared with other work, so the figures carry that noise" if
         max(load_before, load_after) > 1.5 else ""),
    ]
    if not with_threads:
        header += ["", "This build's library has no worker threads: our figures are one thread."]
    write(report, out, header)
    print("wrote %s" % out, file=sys.stderr)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The whole mzhost run on a realistic generated data set: each stage's time and the peak
resident memory.

make_demo_data writes a run of 64 x 64 x 36 voxels (about 40,000 inside the mask) and 300
volumes of int16 samples, as a scanner gives them, and the same run as float32, as a
preprocessed run comes; mzhost clusters them with the mask, a PCA keeping 90% and 4
clusters, the int16 run without and with event-related averaging, the float32 run without. mzhost's trace (one line per host call,
flushed per line) goes into a pipe, and each line is stamped as it arrives; the host calls
that open and close the stages split the run:

  reading    start of the process to its first host call: the NIfTI run read and
             transposed, the plug-in loaded
  selection  the VTC linked, the mask loaded, the used voxels chosen, Clustering.vox written
  preparation  z-normalisation or event-related averaging
  PCA        spatial mean, svdcmp, sorting and projection
  clustering fuzzy c-means
  maps       the centre time courses and the maps filled in the host
  writing    the maps, centre time courses and choices written as files
  ending     the plug-in's last calls to the end of the process

The peak resident memory is the child's ru_maxrss; the high-water mark read at each host
call tells in which stage it is reached. The budget is the decompressed input plus 2 x V x T
floats plus a term proportional to the grid; what the program needs before it reads any data
(mzhost --info) is shown apart. Prints result rows in the format of bench_common.h.
"""
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

GRID = (64, 64, 36)
VOLUMES = 300

# The host call (trace line prefix) that opens each stage after the first.
STAGE_STARTS = [
    ("selection", "mzGetCurrentVMR("),
    ("preparation", 'mzYesNoMessageBox("Perform Event-related Averaging'),
    ("PCA", 'mzYesNoMessageBox("Perform PCA before clustering?")'),
    ("clustering", 'mzGetIntegerInput("Select number of Clusters"'),
    ("maps", 'mzLogText("// Plugin>  Saving computed Clusters... ")'),
    ("writing", "mzGetSaveFileName("),
    ("ending", "mzSaveNRVMPsOfCurrentVMR("),
]


def high_water_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_stamped(command, folder):
    """Runs command with --trace into a pipe; returns (lines with time and high-water mark,
    start time, end time, ru_maxrss in kB, exit status)."""
    fifo = os.path.join(folder, "trace.fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    lines = []
    process = None

    def read():
        with open(fifo, "r", errors="replace") as f:
            for line in f:
                lines.append((time.monotonic(), line.rstrip("\n"),
                              high_water_kb(process.pid) if process else 0))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    with open(os.path.join(folder, "stderr.txt"), "w+") as stderr:
        start = time.monotonic()
        process = subprocess.Popen(command + ["--trace", fifo], cwd=folder,
                                   stdout=subprocess.DEVNULL, stderr=stderr)
        _, status, usage = os.wait4(process.pid, 0)
        end = time.monotonic()
        stderr.seek(0)
        errors = stderr.read()
    process.returncode = os.waitstatus_to_exitcode(status)
    reader.join(timeout=10)
    if process.returncode != 0:
        print("bench_run: %s ended with status %d: %s" % (command[0], process.returncode, errors),
              file=sys.stderr)
    return lines, start, end, usage.ru_maxrss, process.returncode


def stages(lines, start, end, maxrss_kb):
    """[(name, seconds, high-water kB at its end)] from the stamped trace."""
    bounds = [("reading", start, 0)]
    for name, prefix in STAGE_STARTS:
        for stamp, text, hwm in lines:
            if text.startswith(prefix):
                bounds.append((name, stamp, hwm))
                break
    result = []
    for n, (name, stamp, _) in enumerate(bounds):
        until = bounds[n + 1][1] if n + 1 < len(bounds) else end
        hwm = bounds[n + 1][2] if n + 1 < len(bounds) else maxrss_kb
        result.append((name, until - stamp, hwm))
    return result


def decompressed_bytes(path):
    with gzip.open(path, "rb") as f:
        header = f.read(348)
    dims = struct.unpack("<8h", header[40:56])
    bitpix = struct.unpack("<h", header[72:74])[0]
    count = 1
    for d in dims[1:1 + dims[0]]:
        count *= d
    return count * bitpix // 8


def used_voxels(lines):
    for _, text, _ in lines:
        marker = "Number of used VTC voxels: "
        if marker in text:
            return int(text.split(marker)[1].split('"')[0])
    return 0


def decompression_seconds(path):
    """The time zlib alone takes to inflate the run: the floor of the reading stage."""
    best = float("inf")
    for _ in range(3):
        start = time.monotonic()
        with gzip.open(path, "rb") as f:
            while f.read(1 << 22):
                pass
        best = min(best, time.monotonic() - start)
    return best


def megabytes(n):
    return "%.1f MB" % (n / 1e6)


def main():
    build = os.environ.get("MZ_BENCH_BUILD", "build")
    mzhost = os.path.abspath(os.path.join(build, "bin", "mzhost"))
    generator = os.path.abspath(os.path.join(build, "bin", "make_demo_data"))
    for program in (mzhost, generator):
        if not os.access(program, os.X_OK):
            print("bench_run: %s is not built; no rows" % program, file=sys.stderr)
            return
    folder = tempfile.mkdtemp(prefix="bench_run_")
    try:
        grid = "%dx%dx%d" % GRID
        inputs = {}
        for kind, extra in (("int16", []), ("float32", ["--float32"])):
            subfolder = os.path.join(folder, kind)
            os.mkdir(subfolder)
            subprocess.run([generator, subfolder, "--grid", grid, "--volumes", str(VOLUMES)] + extra,
                           check=True, stdout=subprocess.DEVNULL)
            inputs[kind] = subfolder
        grid_voxels = GRID[0] * GRID[1] * GRID[2]

        # What the program holds before any data: the plug-in loaded and started.
        info = subprocess.Popen([mzhost, "--info"], cwd=folder, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        _, _, info_usage = os.wait4(info.pid, 0)
        fixed_bytes = info_usage.ru_maxrss * 1024

        runs = [
            ("int16", "no averaging", []),
            ("int16", "averaging 2+8 around faces", ["--events", "events.tsv", "--condition",
                                                     "faces", "--pre", "2", "--post", "8"]),
            ("float32", "no averaging", []),
        ]
        for kind, label, options in runs:
            where = inputs[kind]
            bold = os.path.join(where, "bold.nii.gz")
            input_bytes = decompressed_bytes(bold)
            inflate = decompression_seconds(bold)
            command = [mzhost, "--vtc", "bold.nii.gz", "--mask", "mask.nii.gz", "--pca", "share:90",
                       "--clusters", "4", "--seed", "1", "--out", "maps.nii.gz", "--batch"] + options
            lines, start, end, maxrss_kb, status = run_stamped(command, where)
            if status != 0:
                continue
            parts = stages(lines, start, end, maxrss_kb)
            total = end - start
            V = used_voxels(lines)
            name = "whole mzhost run, %s grid, T=%d, %s samples, V=%d, %s, PCA 90%%, C=4" % (
                grid, VOLUMES, kind, V, label)
            others = sum(sec for n, sec, _ in parts if n not in ("PCA", "clustering"))
            share = others / total
            peak = maxrss_kb * 1024
            budget = input_bytes + 2 * V * VOLUMES * 4
            over = peak - budget
            peak_stage = max(parts, key=lambda p: p[2])[0] if parts else "?"
            listed = ", ".join("%s %.2f s" % (n, sec) for n, sec, _ in parts
                               if n not in ("PCA", "clustering"))
            time_note = ("stages other than PCA and clustering: %.1f%% of the run (goal < 10%%: %s): "
                         "%s, beside PCA and clustering's %.2f s"
                         % (100 * share, "met" if share < 0.1 else "not met", listed, total - others))
            if share >= 0.1:
                time_note += ("; the floor: inflating the gzip input alone takes %.2f s (zlib), and "
                              "selection writes Clustering.vox's %d lines flushing each one, as the "
                              "format requires" % (inflate, V + 1))
            memory_met = over <= fixed_bytes + 128 * grid_voxels
            memory_note = ("peak resident memory %s, reached in %s; budget: input %s + 2·V·T floats %s "
                           "= %s; peak - budget = %s (%.1f bytes per grid voxel; the program alone, "
                           "before any data, holds %s): %s"
                           % (megabytes(peak), peak_stage, megabytes(input_bytes),
                              megabytes(2 * V * VOLUMES * 4), megabytes(budget), megabytes(over),
                              over / grid_voxels, megabytes(fixed_bytes),
                              "met" if memory_met else "not met"))
            note = time_note + "; " + memory_note
            print("ROW\t%s: whole run\t%.6g\t-\t-\t%s" % (name, total, note), flush=True)
            for stage, seconds, hwm in parts:
                print("ROW\t%s: %s\t%.6g\t-\t-\t%.1f%% of the run; memory high-water mark %s"
                      % (name, stage, seconds, 100 * seconds / total, megabytes(hwm * 1024)),
                      flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

"""The study workflow on a real scheduler: a single-node Slurm cluster of the test's own
(slurm_cluster.py) runs the Snakefile through the Slurm profile that docs/study.md gives
(workflow/profiles/slurm), three participants and the group level, each run a job of its own.

Every job must get the cores it asked for: the participants' runs ask for the configured threads
and must be given that many by Slurm (the job completion file's ProcCnt) and pass the same number
to mzhost as --threads (seen by a wrapper around mzhost that records its arguments and the job's
SLURM_CPUS_PER_TASK). The daemons are stopped at the end, also when the test fails.

The test skips, saying why, only when the scheduler's programs are missing or it cannot start
on this machine; run as a script it exits with 77 then, which CTest reports as skipped.
"""
import glob
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_bids  # noqa: E402
import slurm_cluster  # noqa: E402

MZHOST = os.path.abspath(os.environ.get("MZHOST", shutil.which("mzhost") or "mzhost"))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
THREADS = 2
# The whole test, scheduler start included, ends within this many seconds.
TIME_LIMIT = 240


def alive(pid):
    """Whether a process runs (a zombie waiting for its parent does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class SlurmWorkflow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = slurm_cluster.missing_programs()
        if missing:
            raise unittest.SkipTest("the Slurm scheduler cannot run here: no " +
                                    ", ".join(missing) + " (scripts/install-deps installs "
                                    "slurm-wlm and munge)")
        cls.tmp = tempfile.mkdtemp(prefix="mz_slurm_")
        # The cluster shares nothing with any other: its key, its ports, its folders.
        cls.cluster = slurm_cluster.SlurmCluster(os.path.join(cls.tmp, "slurm"),
                                                 partition="normal", cpus=max(THREADS,
                                                                              os.cpu_count()))
        try:
            cls.cluster.start()
        except slurm_cluster.CannotRun as why:
            cls.cluster.stop()
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise unittest.SkipTest(f"the Slurm scheduler cannot run here: {why}")

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def wrapper(self):
        """An mzhost on PATH that records, per call, its arguments and the job's cores."""
        folder = os.path.join(self.tmp, "bin")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "mzhost")
        calls = os.path.join(self.tmp, "calls.jsonl")
        with open(path, "w") as f:
            f.write(f"""#!{sys.executable}
import json, os, sys
with open({calls!r}, "a") as log:
    log.write(json.dumps({{"argv": sys.argv[1:],
                           "cpus": os.environ.get("SLURM_CPUS_PER_TASK"),
                           "job": os.environ.get("SLURM_JOB_ID")}}) + "\\n")
os.execv({MZHOST!r}, [{MZHOST!r}] + sys.argv[1:])
""")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path, calls

    def test_profile_runs_every_participant_and_the_group_as_jobs(self):
        started = time.monotonic()
        bids = os.path.join(self.tmp, "bids")
        make_bids.make_dataset(bids)
        out = os.path.join(self.tmp, "derivatives")
        mzhost, calls = self.wrapper()
        o = subprocess.run(
            ["snakemake", "-s", os.path.join(SOURCE, "workflow", "Snakefile"), "--profile",
             os.path.join(SOURCE, "workflow", "profiles", "slurm"), "--config",
             f"bids={bids}", f"out={out}", f"threads={THREADS}", "mem_mb=500", f"mzhost={mzhost}",
             "options=--clusters 3 --seed 1 --mask auto", "--directory", self.tmp],
            env=self.cluster.environment(), capture_output=True, text=True, timeout=TIME_LIMIT)
        self.assertEqual(o.returncode, 0, o.stdout[-3000:] + o.stderr[-3000:] +
                         self.cluster.log_tail())
        for sub in ("01", "02", "03"):
            found = glob.glob(os.path.join(out, f"sub-{sub}", "func", "*_desc-fcm_*"))
            self.assertEqual(len(found), 6, (sub, found))  # with the voxel table
        with open(os.path.join(out, "group", "group.json")) as f:
            self.assertEqual(len(json.load(f)["participants"]), 3)

        # Slurm ran the three runs and the group level, each as a job that completed; the runs
        # were given the cores they asked for, the group level one.
        jobs = [j for j in self.cluster.finished_jobs() if j.get("Name", "").startswith("snakejob")]
        states = sorted((j["Name"].split("_")[1], j["JobState"], int(j["ProcCnt"])) for j in jobs)
        self.assertEqual(states, [("group", "COMPLETED", 1)] +
                         [("participant", "COMPLETED", THREADS)] * 3, jobs)
        # Inside each job mzhost was told to use exactly those cores.
        with open(calls) as f:
            runs = [json.loads(line) for line in f]
        participants = [c for c in runs if "--bold" in c["argv"]]
        self.assertEqual(len(participants), 3, runs)
        for call in participants:
            argv = call["argv"]
            self.assertEqual(argv[argv.index("--threads") + 1], str(THREADS), call)
            self.assertEqual(call["cpus"], str(THREADS), call)
            self.assertIsNotNone(call["job"], call)
        self.assertLess(time.monotonic() - started, TIME_LIMIT)

    def test_daemons_end_with_the_test_that_started_them(self):
        # A test killed outright (as by a time-out) takes its daemons with it.
        folder = os.path.join(self.tmp, "killed")
        script = (f"import sys; sys.path.insert(0, {HERE!r}); import slurm_cluster, time\n"
                  f"c = slurm_cluster.SlurmCluster({folder!r}, partition='killed').start()\n"
                  "print(' '.join(map(str, c.running())), flush=True); time.sleep(600)\n")
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                 env=self.cluster.environment(), text=True)
        pids = [int(p) for p in child.stdout.readline().split()]
        self.assertEqual(len(pids), 3)
        child.kill()
        child.wait()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and any(alive(p) for p in pids):
            time.sleep(0.2)
        self.assertEqual([p for p in pids if alive(p)], [])

    def test_daemons_stop_at_the_end(self):
        # A cluster of its own, started and stopped: none of its processes is left.
        cluster = slurm_cluster.SlurmCluster(os.path.join(self.tmp, "second"), partition="other")
        with cluster:
            self.assertEqual(len(cluster.running()), 3)
            pids = cluster.running()
        self.assertEqual([p for p in pids if alive(p)], [])


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    skipped_everything = result.testsRun == len(result.skipped) or (
        result.testsRun == 0 and result.skipped)
    sys.exit(77 if skipped_everything else 0)

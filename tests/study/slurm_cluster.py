"""A single-node Slurm cluster of the test's own: munged, slurmctld and slurmd from Debian's
slurm-wlm and munge, each started in the foreground as a child of the test, with a key, a
slurm.conf, state and spool folders and ports of their own, and stopped at the end.

It runs as root without systemd or cgroups: the processes of a job are tracked by process group
(proctrack/pgid), tasks are not bound (task/none), cores and memory are scheduled by
select/cons_tres, and there is no accounting database: a job's state comes from scontrol, and
every finished job is written to a job completion file (jobcomp/filetxt), which the test reads
to see what each job was given.

    with SlurmCluster(folder, partition="normal") as cluster:
        subprocess.run(["srun", "true"], env=cluster.environment())
"""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import time

DAEMONS = ("/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd")
CLIENTS = ("sbatch", "srun", "scontrol", "sinfo", "scancel")


def missing_programs():
    """The programs the cluster needs that this machine lacks (empty when it has them all)."""
    gone = [p for p in DAEMONS if not os.access(p, os.X_OK)]
    return gone + [p for p in CLIENTS if shutil.which(p) is None]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    return 4096


def _end_with_parent():
    """In a daemon's child before it starts: SIGTERM when the test's process ends, however it
    ends (a time-out that kills it too), so that no daemon outlives the test."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class CannotRun(Exception):
    """The scheduler could not be started here; the message says why."""


class SlurmCluster:
    def __init__(self, folder, partition="normal", cpus=None, start_timeout=30):
        self.folder = os.path.abspath(folder)
        self.partition = partition
        self.cpus = cpus or os.cpu_count() or 2
        self.start_timeout = start_timeout
        self.node = socket.gethostname().split(".")[0]
        self.processes = []
        self.conf = os.path.join(self.folder, "slurm.conf")
        self.jobcomp = os.path.join(self.folder, "log", "jobcomp.txt")
        self.socket = os.path.join(self.folder, "munge", "munge.socket")

    def environment(self, base=None):
        env = dict(os.environ if base is None else base)
        env["SLURM_CONF"] = self.conf
        # Snakemake's Slurm executor asks sacct about "$USER"'s jobs.
        env.setdefault("USER", "root" if os.geteuid() == 0 else str(os.geteuid()))
        return env

    def _write_configuration(self):
        for sub in ("munge", "state", "spool", "log"):
            os.makedirs(os.path.join(self.folder, sub), exist_ok=True)
        os.chmod(os.path.join(self.folder, "munge"), 0o700)
        key = os.path.join(self.folder, "munge", "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        # Half of the machine's memory: room for a few jobs of the workflow at once.
        memory = max(1024, memory_mb() // 2)
        f = self.folder
        text = f"""ClusterName=mztest
SlurmctldHost={self.node}(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
AuthType=auth/munge
AuthInfo=socket={self.socket}
CredType=cred/munge
StateSaveLocation={f}/state
SlurmdSpoolDir={f}/spool
SlurmctldPidFile={f}/slurmctld.pid
SlurmdPidFile={f}/slurmd.pid
SlurmctldLogFile={f}/log/slurmctld.log
SlurmdLogFile={f}/log/slurmd.log
ProctrackType=proctrack/pgid
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SchedulerType=sched/backfill
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/filetxt
JobCompLoc={self.jobcomp}
MpiDefault=none
ReturnToService=2
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=600
NodeName={self.node} NodeAddr=127.0.0.1 CPUs={self.cpus} RealMemory={memory} State=UNKNOWN
PartitionName={self.partition} Nodes={self.node} Default=YES MaxTime=INFINITE State=UP
"""
        with open(self.conf, "w") as out:
            out.write(text)
        return key

    def _start(self, argv, log):
        out = open(os.path.join(self.folder, "log", log), "w")
        self.processes.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                               stderr=subprocess.STDOUT, env=self.environment(),
                                               start_new_session=True,
                                               preexec_fn=_end_with_parent))
        out.close()

    def log_tail(self, lines=5):
        text = []
        for name in ("munged.out", "slurmctld.out", "slurmd.out", "slurmctld.log", "slurmd.log"):
            path = os.path.join(self.folder, "log", name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read().splitlines()[-lines:]
                text += [f"{name}: {line}" for line in tail]
        return "\n".join(text)

    def start(self):
        key = self._write_configuration()
        m = os.path.join(self.folder, "munge")
        self._start(["/usr/sbin/munged", "--foreground", "--force", f"--key-file={key}",
                     f"--socket={self.socket}", f"--pid-file={m}/munged.pid",
                     f"--log-file={m}/munged.log", f"--seed-file={m}/munged.seed"], "munged.out")
        deadline = time.monotonic() + self.start_timeout
        while not os.path.exists(self.socket):
            if time.monotonic() > deadline or self.processes[0].poll() is not None:
                raise CannotRun("munged did not start:\n" + self.log_tail())
            time.sleep(0.1)
        self._start(["/usr/sbin/slurmctld", "-D", "-i"], "slurmctld.out")
        self._start(["/usr/sbin/slurmd", "-D", "-N", self.node], "slurmd.out")
        # The node is ready when sinfo shows it idle in the partition.
        while True:
            state = subprocess.run(["sinfo", "-h", "-p", self.partition, "-o", "%t"],
                                   env=self.environment(), capture_output=True, text=True)
            if state.returncode == 0 and state.stdout.strip() in ("idle", "mix"):
                return self
            if time.monotonic() > deadline or any(p.poll() is not None for p in self.processes):
                raise CannotRun(f"the node did not become idle ({state.stdout.strip()} "
                                f"{state.stderr.strip()}):\n" + self.log_tail())
            time.sleep(0.3)

    def stop(self):
        if len(self.processes) == 3:
            subprocess.run(["scancel", "--full", "-u", self.environment()["USER"]],
                           env=self.environment(), capture_output=True, timeout=30)
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.processes = []

    def running(self):
        return [p.pid for p in self.processes if p.poll() is None]

    def finished_jobs(self):
        """Every job the cluster has finished, from the job completion file: one dict of its
        fields (JobId, Name, JobState, ProcCnt, ...) per job."""
        jobs = []
        if not os.path.exists(self.jobcomp):
            return jobs
        with open(self.jobcomp) as f:
            for line in f:
                fields = {}
                for word in line.split():
                    key, _, value = word.partition("=")
                    fields[key] = value
                if fields:
                    jobs.append(fields)
        return jobs

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()

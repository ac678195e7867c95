"""The functions on a real dask.distributed cluster: a scheduler and its
workers started by their command-line tools as separate processes, the work
pickled to them by reference, a worker killed in the middle of a run.

The input is made lazily block by block and every answer is reduced on the
workers, so no process ever holds the whole array. The reductions include a
fingerprint of the result's bits (their sum modulo 2**64, which does not
depend on the order of the blocks), so that "the same answer" means the same
bits everywhere.
"""

import functools
import json
import operator
import os
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import module_entries

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")  # a dependency of distributed

DASK = Path(sys.executable).with_name("dask")
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

FUNCTIONS = {
    "sech_cy": (),
    "sech_cy_0": (),
    "quasi_sech_cy": (0.5, 2.0),
}
# 10^8 and a few elements, in blocks of 2 million (16 MB): each block costs the
# kernels tens of milliseconds against a few of the cluster's own, there are
# enough of them for a worker to hold some when it dies, and the last, shorter
# one checks the blocks' edges.
SIZE = 100_000_007
CHUNK = 2_000_000
WORKERS = ("worker-a", "worker-b")
MEMORY_LIMIT = "1GiB"  # per worker: ample for the few blocks it holds at a time
START_TIMEOUT = 60  # seconds for a process to come up
RUN_TIMEOUT = 120  # seconds for one computation on the cluster
STOP_TIMEOUT = 20  # seconds for a process group to go after a signal
META = np.empty(0, dtype=np.float64)


class Cluster:
    """A scheduler and workers as an operator starts them, each its own process group."""

    def __init__(self, directory):
        self.directory = directory
        self.scheduler_file = directory / "scheduler.json"
        self.processes = {}  # name -> Popen, the leader of its process group
        self.client = None

    def _start(self, name, *arguments):
        # Each in a session of its own, so that one signal reaches all its processes.
        with open(self.directory / f"{name}.log", "wb") as log:
            self.processes[name] = subprocess.Popen(
                [str(DASK), *arguments],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                cwd=self.directory,
                start_new_session=True,
            )

    def log(self, name):
        return (self.directory / f"{name}.log").read_text(errors="replace")

    def start_scheduler(self):
        # Port 0: the scheduler takes a free port and writes its address to the file.
        # Idle for two minutes (its test process gone), it shuts itself down.
        self._start(
            "scheduler",
            "scheduler",
            "--host", "127.0.0.1", "--port", "0", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
            "--scheduler-file", str(self.scheduler_file), "--idle-timeout", "120s",
        )  # fmt: skip
        deadline = time.monotonic() + START_TIMEOUT
        while (address := self._scheduler_address()) is None:
            if self.processes["scheduler"].poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the scheduler did not start:\n{self.log('scheduler')}")
            time.sleep(0.05)
        self.address = address
        self.client = distributed.Client(self.address, timeout=START_TIMEOUT, set_as_default=False)

    def _scheduler_address(self):
        try:
            return json.loads(self.scheduler_file.read_text())["address"]
        except (FileNotFoundError, json.JSONDecodeError, KeyError):
            return None  # not there yet, or not written to the end yet

    def start_worker(self, name):
        """Starts the worker `name` and returns its address once the scheduler has it."""
        self._start(
            name,
            "worker", self.address,
            "--name", name, "--nthreads", "1", "--memory-limit", MEMORY_LIMIT,
            "--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
            "--local-directory", str(self.directory / name),
            # A worker that loses its scheduler for good goes away by itself.
            "--death-timeout", "30s",
        )  # fmt: skip
        deadline = time.monotonic() + START_TIMEOUT
        while (address := self.worker_addresses().get(name)) is None:
            if self.processes[name].poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"{name} did not join the scheduler:\n{self.log(name)}")
            time.sleep(0.05)
        return address

    def worker_addresses(self):
        return {worker["name"]: address for address, worker in self.client.scheduler_info()["workers"].items()}

    def kill(self, name):
        """SIGKILL to the whole worker, nanny and worker process alike, as when its host dies."""
        os.killpg(self.processes[name].pid, signal.SIGKILL)

    def compute(self, *collections):
        futures = self.client.compute(list(collections))
        return [future.result(timeout=RUN_TIMEOUT) for future in futures]

    def stop(self):
        """Stops everything, gently first; returns the processes of its groups still alive."""
        try:
            if self.client is not None:
                self.client.close(timeout=STOP_TIMEOUT)
        finally:
            self._stop_processes()
        groups = {process.pid for process in self.processes.values()}
        deadline = time.monotonic() + STOP_TIMEOUT
        while (alive := processes_in(groups)) and time.monotonic() < deadline:
            time.sleep(0.1)
        return alive

    def _stop_processes(self):
        for process in self.processes.values():
            signal_group(process, signal.SIGTERM)
        for process in self.processes.values():
            try:
                process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
            # Whatever is left of the group, children included.
            signal_group(process, signal.SIGKILL)
            process.wait(STOP_TIMEOUT)


def signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except ProcessLookupError:
        pass


def processes_in(groups):
    """The processes (zombies aside) whose process group is one of `groups`."""
    alive = []
    for process in psutil.process_iter(["pid", "status", "cmdline"]):
        try:
            if os.getpgid(process.pid) in groups and process.info["status"] != psutil.STATUS_ZOMBIE:
                alive.append(f"{process.pid}: {' '.join(process.info['cmdline'] or [])}")
        except (ProcessLookupError, psutil.NoSuchProcess):
            pass
    return alive


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    cluster = Cluster(tmp_path_factory.mktemp("cluster"))
    try:
        cluster.start_scheduler()
        for name in WORKERS:
            cluster.start_worker(name)
        yield cluster
    finally:
        left = cluster.stop()
        assert not left, "processes of the cluster still running after it was stopped:\n" + "\n".join(left)


def lazy_input():
    return da.linspace(-40.0, 40.0, SIZE, chunks=CHUNK)


def mapped(mod, name, x):
    return x.map_blocks(getattr(mod, name), *FUNCTIONS[name], dtype=np.float64, meta=META)


def reductions(y):
    bits = y.map_blocks(operator.methodcaller("view", np.uint64), dtype=np.uint64)
    return bits.sum(dtype=np.uint64), y.sum(), y.max()


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.fixture(scope="module")
def expected(mod):
    """The reductions of each function computed in this process by dask's
    threads, a few blocks at a time: what the cluster must give, bit for bit."""

    def compute(name):
        return da.compute(*reductions(mapped(mod, name, lazy_input())), scheduler="threads", num_workers=4)

    return functools.cache(compute)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_cluster_maps_a_function_over_blocks(mod, cluster, expected, name):
    x = lazy_input()
    y = mapped(mod, name, x)
    answer = cluster.compute(*reductions(y))
    assert all(map(same_bits, answer, expected(name))), (answer, expected(name))
    # A few blocks, fetched whole: each is what one direct call on that block gives.
    for index in (0, y.numblocks[0] // 2, y.numblocks[0] - 1):
        block, result = cluster.compute(x.blocks[index], y.blocks[index])
        direct = getattr(mod, name)(block, *FUNCTIONS[name])
        assert result.size == x.chunks[0][index] and same_bits(result, direct), index
    # No worker ever held the whole input or result: the largest resident size
    # each has had (in KiB) stays below it.
    usage = cluster.client.run(functools.partial(resource.getrusage, resource.RUSAGE_SELF))
    peaks = {address: rusage.ru_maxrss * 1024 for address, rusage in usage.items()}
    assert max(peaks.values()) < x.nbytes, peaks


@pytest.mark.parametrize("name", FUNCTIONS)
def test_worker_killed_mid_run_changes_no_bit(mod, cluster, expected, name, capsys, record_property):
    victim_name = f"victim-{name}"
    victim = cluster.start_worker(victim_name)
    with distributed.get_task_stream(cluster.client) as stream:
        futures = cluster.client.compute(list(reductions(mapped(mod, name, lazy_input()))))
        # Kill it once it has done some of the work and is doing more.
        deadline = time.monotonic() + RUN_TIMEOUT
        while not (held := cluster.client.has_what([victim]).get(victim)):
            finished = any(future.done() for future in futures)
            assert time.monotonic() < deadline and not finished, "the victim got no work"
            time.sleep(0.01)
        lost = set(held) | set(cluster.client.processing([victim]).get(victim, ()))
        cluster.kill(victim_name)
        killed = time.monotonic()
        assert not all(future.done() for future in futures), "the run ended before the worker was killed"
        while victim in cluster.worker_addresses().values():
            assert time.monotonic() < killed + RUN_TIMEOUT
            time.sleep(0.01)
        noticed = time.monotonic()
        answer = [future.result(timeout=RUN_TIMEOUT) for future in futures]
        completed = time.monotonic()
    assert cluster.processes[victim_name].wait(STOP_TIMEOUT) == -signal.SIGKILL
    assert all(map(same_bits, answer, expected(name))), (answer, expected(name))
    # The lost tasks ran again on the workers that were left.
    recomputed = {task["key"] for task in stream.data if task["key"] in lost and task["worker"] != victim}
    assert recomputed, lost
    assert sorted(cluster.worker_addresses()) == sorted(WORKERS)
    report = (
        f"{name}: worker killed holding or running {len(lost)} tasks; the scheduler dropped it after "
        f"{noticed - killed:.3f} s, the complete answer came {completed - killed:.2f} s after the kill, "
        f"{len(recomputed)} lost tasks recomputed"
    )
    record_property("recovery", report)
    with capsys.disabled():
        print(f"\n    recovery: {report}")


BAD_BLOCKS = {
    # What a reader might hand over for one file among many.
    "float32": (
        functools.partial(np.linspace, -1.0, 1.0, 1000, dtype=np.float32),
        "Buffer dtype mismatch, expected 'float64_t' but got 'float'",
    ),
    "2-D": (
        functools.partial(np.ones, (500, 2)),
        "Buffer has wrong number of dimensions (expected 1, got 2)",
    ),
}


@pytest.mark.parametrize("bad", BAD_BLOCKS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_bad_block_raises_the_module_error_on_the_client(mod, cluster, name, bad):
    make_block, message = BAD_BLOCKS[bad]
    good = da.linspace(-5.0, 5.0, 40_000, chunks=10_000)
    # Declared as float64 blocks like the others: only the worker sees what it is.
    x = da.concatenate([good, da.from_delayed(dask.delayed(make_block)(), shape=(1000,), dtype=np.float64)])
    with pytest.raises(ValueError) as on_cluster:
        cluster.compute(mapped(mod, name, x).sum())
    with pytest.raises(ValueError) as direct:
        getattr(mod, name)(make_block(), *FUNCTIONS[name])
    assert str(on_cluster.value) == str(direct.value) == message
    # The traceback came along, with the module's own entries.
    assert module_entries(on_cluster.value) == module_entries(direct.value) != []

    # Every worker is still there and computes.
    assert sorted(cluster.worker_addresses()) == sorted(WORKERS)
    (answer,) = cluster.compute(mapped(mod, name, good))
    assert same_bits(answer, getattr(mod, name)(good.compute(scheduler="threads"), *FUNCTIONS[name]))


def test_example_runs_against_the_cluster(cluster, tmp_path):
    process = subprocess.run(
        [sys.executable, "-P", str(EXAMPLES / "dask_cluster.py"), cluster.address],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=RUN_TIMEOUT,
    )
    assert process.returncode == 0, process.stderr
    assert "blocks equal direct calls: True" in process.stdout.splitlines(), process.stdout


def test_timing_script_runs_its_own_clusters(tmp_path):
    # A small run: clusters of its own, started, timed and stopped.
    process = subprocess.run(
        [sys.executable, "-P", str(EXAMPLES / "cluster_timings.py"), "--workers", "1", "2"]
        + ["--size", "200000", "--chunk", "50000", "--repeat", "1"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=RUN_TIMEOUT,
    )
    assert process.returncode == 0, process.stderr
    rows = [line.strip("|").split("|") for line in process.stdout.splitlines() if line.startswith("| ")]
    labels = [label.strip() for label, *_ in rows]
    assert labels == ["", "this process, no cluster", "1 worker", "2 workers"] + [
        "against this process",
        "1 worker",
        "2 workers",
    ], process.stdout
    seconds, ratios = rows[1:4], rows[5:]
    assert all(cell.endswith(" s ") for _, *cells in seconds for cell in cells), process.stdout
    assert all(cell.endswith("x ") for _, *cells in ratios for cell in cells), process.stdout

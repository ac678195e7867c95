"""The long examples show their progress on a terminal, and count the CPUs they may use."""

import errno
import fcntl
import importlib.util
import os
import pathlib
import pty
import struct
import subprocess
import sys
import termios

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# Each example, its arguments for a short run, the clients it needs and the
# count its progress must reach.
RUNS = {
    "compare_line_shapes.py": (("--subset",), ("lmfit", "spectrapepper", "exspy", "h5py"), "bands", "5/5"),
    "compare_peak_models.py": (("--raman-every", "98"), ("lmfit", "spectrapepper", "exspy"), "fits", "16/16"),
    "cluster_timings.py": (
        ("--workers", "1", "--size", "20000", "--chunk", "10000", "--repeat", "1"),
        ("distributed",),
        "timings",
        "6/6",
    ),
}


def run_on_a_terminal(arguments, cwd, cpus=None):
    """Runs the example with standard error on a pseudo-terminal: (its output, what the terminal showed)."""
    leader, follower = pty.openpty()
    # A terminal of 24 lines of 100 columns: tqdm sizes its bar to it.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen(
        [sys.executable, "-P", *arguments],
        stdout=subprocess.PIPE,
        stderr=follower,
        stdin=subprocess.DEVNULL,
        cwd=cwd,
        preexec_fn=None if cpus is None else lambda: os.sched_setaffinity(0, cpus),
    )
    os.close(follower)
    shown = bytearray()
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError as error:  # the terminal closes with the process
            if error.errno != errno.EIO:
                raise
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    output = process.stdout.read().decode()
    assert process.wait(timeout=300) == 0, shown.decode(errors="replace")
    return output, shown.decode(errors="replace")


@pytest.mark.parametrize("example", RUNS)
def test_the_example_shows_its_progress_on_a_terminal_and_not_in_its_output(tmp_path, example):
    arguments, clients, description, count = RUNS[example]
    for client in clients:
        if importlib.util.find_spec(client) is None:
            pytest.skip(f"{client} is not installed")
    output, shown = run_on_a_terminal([str(EXAMPLES / example), *arguments], tmp_path)
    assert f"{description}: " in shown and count in shown, shown
    # The table on standard output stays clean of it.
    assert description + ":" not in output and "| " in output


def test_cluster_timings_counts_the_cpus_this_process_may_use(tmp_path):
    if importlib.util.find_spec("distributed") is None:
        pytest.skip("distributed is not installed")
    cpu = min(os.sched_getaffinity(0))
    arguments = RUNS["cluster_timings.py"][0]
    output, _ = run_on_a_terminal([str(EXAMPLES / "cluster_timings.py"), *arguments], tmp_path, cpus={cpu})
    assert f", 1 of {os.cpu_count()} logical CPUs usable here," in output, output

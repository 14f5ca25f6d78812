"""Each pytest process runs in a shared-memory namespace of its own, chosen
before the module is first imported (the namespace is fixed once per process),
and with a temporary directory of its own, which is also its TMPDIR (crash
reports) and its HOME (the JSON registry).

The real-time controls of every scheduler in this process and in every child
it starts (the variables are inherited) read and write a private /proc and
/sys tree in that directory, never the host's: interrupt affinity, CPU
governors and kernel facts come from `TAVIK_HOST_ROOT`, and the account of
what runs changed there lies in its "run" tree."""

import os
import shutil
import signal
import tempfile
import uuid

import pytest

# Ctrl+C reaches this process and the children it starts as it reaches a
# program run from a terminal: a session started with SIGINT ignored (a
# background job of a non-interactive shell) would otherwise pass the ignoring
# on to every child, and the tests that send Ctrl+C to one would hang.
signal.signal(signal.SIGINT, signal.default_int_handler)

_NAMESPACE = "pytest_" + uuid.uuid4().hex[:12]
os.environ["TAVIK_NAMESPACE"] = _NAMESPACE
_TMPDIR = tempfile.mkdtemp(prefix=f"tavik_{_NAMESPACE}_")
os.environ["TMPDIR"] = _TMPDIR
os.environ["HOME"] = _TMPDIR
tempfile.tempdir = None  # the next use reads TMPDIR again
# Pools are sparse files of 1 GiB: keep residency small in tests.
os.environ.setdefault("TAVIK_SHM_PREFAULT_MAX_BYTES", "1048576")

# The CPUs this process may use: the machine of the private tree has exactly
# these online (the scheduler counts the positions a program names among
# them), and every interrupt of the tree may run on all of them.
_CPU_NUMBERS = sorted(os.sched_getaffinity(0))
_CPUS = len(_CPU_NUMBERS)
_IRQS = (0, 9, 24, 120)


def _host_files():
    """The private tree's files and their first contents."""
    every = ",".join(str(c) for c in _CPU_NUMBERS)
    mask = format(sum(1 << c for c in _CPU_NUMBERS), "x")
    files = {
        "proc/version": "Linux version 6.1.0-test (tavik private host tree)\n",
        "proc/irq/default_smp_affinity": mask + "\n",
        "sys/devices/system/cpu/online": every + "\n",
    }
    for irq in _IRQS:
        files[f"proc/irq/{irq}/smp_affinity"] = mask + "\n"
        files[f"proc/irq/{irq}/smp_affinity_list"] = every + "\n"
    for cpu in _CPU_NUMBERS:
        files[f"sys/devices/system/cpu/cpu{cpu}/cpufreq/scaling_governor"] = "powersave\n"
    return files


def _lay_host_tree(root):
    for rel, text in _host_files().items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


_HOST_ROOT = os.path.join(os.path.abspath(_TMPDIR), "host")
_lay_host_tree(_HOST_ROOT)
os.environ["TAVIK_HOST_ROOT"] = _HOST_ROOT


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(f"/dev/shm/tavik_{_NAMESPACE}", ignore_errors=True)
    shutil.rmtree(_TMPDIR, ignore_errors=True)


class HostTree:
    """The private /proc and /sys tree of this test session."""

    root = _HOST_ROOT
    cpus = _CPUS
    numbers = _CPU_NUMBERS  # the CPU at each position
    every = sum(1 << c for c in _CPU_NUMBERS)  # the interrupts' first mask
    irqs = _IRQS

    def read(self, rel):
        with open(os.path.join(self.root, rel)) as f:
            return f.read()

    def first(self, rel):
        """What `rel` held when the tree was laid."""
        return _host_files()[rel]


@pytest.fixture
def host_tree():
    """The session's private /proc and /sys tree, laid anew for this test, with
    no steering account yet (its "run" tree)."""
    _lay_host_tree(_HOST_ROOT)
    shutil.rmtree(os.path.join(_HOST_ROOT, "run"), ignore_errors=True)
    return HostTree()


@pytest.fixture
def project_dir(tmp_path, monkeypatch):
    """A fresh working directory and per-user directories for tests that write
    project or user files (.tavik/, tavik.toml, recordings)."""
    work = tmp_path / "project"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    for name in list(os.environ):
        if name.startswith("TAVIK_PARAM_"):
            monkeypatch.delenv(name)
    return work

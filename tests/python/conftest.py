"""Each pytest process runs in a shared-memory namespace of its own, chosen
before the module is first imported (the namespace is fixed once per process),
and with a temporary directory of its own, which is also its TMPDIR (crash
reports) and its HOME (the JSON registry)."""

import os
import shutil
import tempfile
import uuid

import pytest

_NAMESPACE = "pytest_" + uuid.uuid4().hex[:12]
os.environ["TAVIK_NAMESPACE"] = _NAMESPACE
_TMPDIR = tempfile.mkdtemp(prefix=f"tavik_{_NAMESPACE}_")
os.environ["TMPDIR"] = _TMPDIR
os.environ["HOME"] = _TMPDIR
tempfile.tempdir = None  # the next use reads TMPDIR again
# Pools are sparse files of 1 GiB: keep residency small in tests.
os.environ.setdefault("TAVIK_SHM_PREFAULT_MAX_BYTES", "1048576")


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(f"/dev/shm/tavik_{_NAMESPACE}", ignore_errors=True)
    shutil.rmtree(_TMPDIR, ignore_errors=True)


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

"""Each pytest process runs in a shared-memory namespace of its own, chosen
before the module is first imported (the namespace is fixed once per process)."""

import os
import shutil
import uuid

_NAMESPACE = "pytest_" + uuid.uuid4().hex[:12]
os.environ["TAVIK_NAMESPACE"] = _NAMESPACE
# Pools are sparse files of 1 GiB: keep residency small in tests.
os.environ.setdefault("TAVIK_SHM_PREFAULT_MAX_BYTES", "1048576")


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(f"/dev/shm/tavik_{_NAMESPACE}", ignore_errors=True)

"""A fresh interpreter whose thread makes the process's first conversion of a
value (the conversion imports numpy or torch) while another thread forks
again and again: every child converts the value it inherited at once and
exits. Prints one JSON line: how many forks were made, how many children
failed, and how many hung (killed by the watchdog).

Arguments: the conversion ("tensor_numpy", "image_to_numpy", "torch"), the
number of forks, and which thread forks ("main" or "thread")."""

import json
import os
import sys
import threading
import time

import tavik

WATCHDOG_S = int(os.environ.get("WATCHDOG_S", "60"))

kind, forks, forker = sys.argv[1], int(sys.argv[2]), sys.argv[3]
module = "torch" if kind == "torch" else "numpy"
assert module not in sys.modules, f"{module} was imported before the first conversion"

if kind == "image_to_numpy":
    value = tavik.Image(8, 8)
    convert = tavik.Image.to_numpy
else:
    value = tavik.Tensor([64], "uint8")
    convert = tavik.Tensor.torch if kind == "torch" else tavik.Tensor.numpy


def first_conversion():
    convert(value)


def fork_all(children):
    # The import has begun once the module is in sys.modules: every fork
    # from here on would have come while it was under way.
    while module not in sys.modules:
        time.sleep(0)
    for _ in range(forks):
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                array = convert(value)
                code = 0 if int(array.sum()) == 0 else 4
            finally:
                os._exit(code)
        children.append(pid)


def wait_all(children):
    """Exit codes; None for a child that did not end within the watchdog."""
    deadline = time.monotonic() + WATCHDOG_S
    codes = {}
    while len(codes) < len(children) and time.monotonic() < deadline:
        for pid in children:
            if pid in codes:
                continue
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                codes[pid] = os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    for pid in children:
        if pid not in codes:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            codes[pid] = None
    return list(codes.values())


children = []
converter = threading.Thread(target=first_conversion)
converter.start()
if forker == "main":
    fork_all(children)
else:
    f = threading.Thread(target=fork_all, args=(children,))
    f.start()
    f.join()
converter.join()
codes = wait_all(children)
print(json.dumps({"forks": len(children), "hung": codes.count(None),
                  "failed": sum(1 for c in codes if c not in (0, None))}), flush=True)

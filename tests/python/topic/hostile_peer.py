"""The hostile peer of test_hostile_peer.py: `python hostile_peer.py <plan>`,
the plan a JSON object {"path": file, "writes": [[offset, width, [values]]]}.
Maps the file and, until its standard input closes, writes the next value of
every (offset, width) in turn, round after round; prints "ready" after the
first round, and leaves the first value of each word when it ends."""

import json
import mmap
import os
import sys
import threading

plan = json.loads(sys.argv[1])
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()

with open(plan["path"], "r+b") as f:
    size = os.fstat(f.fileno()).st_size
    m = mmap.mmap(f.fileno(), min(size, max(o + w for o, w, _ in plan["writes"]) + 8))
n = 0
while not done.is_set():
    for offset, width, values in plan["writes"]:
        m[offset:offset + width] = values[n % len(values)].to_bytes(width, "little")
    if n == 0:
        print("ready", flush=True)  # every word written once
    n += 1
# The first value of each word back, as it was.
for offset, width, values in plan["writes"]:
    m[offset:offset + width] = values[0].to_bytes(width, "little")

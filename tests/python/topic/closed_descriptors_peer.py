"""A peer of test_closed_descriptors.py: `kind role` (role "pub" or "sub").
Opens the topic in that role and prints "ready". A publisher then waits for a
line, sends COUNT messages, prints "sent <sub_count>" and waits for its
standard input to close; a subscriber waits for a line (the other side has
sent), reads until it has COUNT messages or 30 s have passed, and prints
"got <n> <missed>"."""

import sys
import time

from closed_descriptors_kinds import COUNT, message, topic

kind, role = sys.argv[1:3]
t = topic(kind)
if role == "sub":
    t.recv()
print("ready", flush=True)
sys.stdin.readline()
if role == "pub":
    for i in range(COUNT):
        assert t.send(message(kind, i))
    print("sent", t.sub_count(), flush=True)
    sys.stdin.read()
else:
    got, deadline = 0, time.monotonic() + 30
    while got < COUNT and time.monotonic() < deadline:
        if t.recv() is None:
            time.sleep(0.001)
        else:
            got += 1
    print("got", got, t.missed_count(), flush=True)

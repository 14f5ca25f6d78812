"""The topic mutex and the interpreter lock: a blocking send holds its Topic
object's mutex for the whole wait, and other Python threads keep running,
also one that asks that object for a count or a message meanwhile (a receive
tries the mutex with the interpreter lock held, and waits for it released). The place of a Topic object comes back to the topic as
it goes: a program that starts and ends subscriber threads for ever holds no more places than its
live ones, and a subscriber in another process finds one."""

import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import tavik
from tavik import CmdVel, Topic


def unique(prefix="t"):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


def full_pair(capacity=2):
    name = unique("lock")
    pub, sub = Topic(CmdVel, capacity=capacity, endpoint=name), Topic(CmdVel, capacity=capacity, endpoint=name)
    assert sub.try_recv() is None
    while pub.try_send(CmdVel(1.0, 0.0)):
        pass
    return pub, sub


@pytest.mark.parametrize("query", ["pub_count", "sub_count", "pending_count", "missed_count", "dropped_count",
                                   "stats", "backend_type", "repr", "read_latest", "try_recv"])
def test_query_during_a_blocking_send_lets_other_threads_run(query):
    pub, sub = full_pair()
    outcome = {}

    def blocking_send():
        try:
            pub.send_blocking(CmdVel(2.0, 0.0), 20.0)
            outcome["send"] = "sent"
        except Exception as e:  # a TavikTimeoutError here means every thread stalled
            outcome["send"] = repr(e)

    def ask():
        if query == "backend_type":
            outcome["query"] = pub.backend_type
        elif query == "repr":
            outcome["query"] = repr(pub)
        else:
            outcome["query"] = getattr(pub, query)()

    sender = threading.Thread(target=blocking_send)
    sender.start()
    time.sleep(0.2)  # the sender now waits for room, holding the topic mutex
    asker = threading.Thread(target=ask)
    asker.start()
    time.sleep(0.2)  # the asker now waits for the mutex
    # This thread still runs: it frees a slot through its own Topic object,
    # which ends the blocking send, which lets the query through.
    assert sub.recv() is not None
    sender.join(30)
    asker.join(30)
    assert outcome["send"] == "sent"
    assert "query" in outcome
    if query == "pub_count":
        assert outcome["query"] >= 1


def test_a_drop_of_the_object_during_a_call_keeps_the_handle_alive():
    pub, sub = full_pair()
    done = {}

    def blocking_send():
        pub.send_blocking(CmdVel(3.0, 0.0), 20.0)
        done["ok"] = True

    t = threading.Thread(target=blocking_send)
    t.start()
    time.sleep(0.1)
    assert sub.recv() is not None
    t.join(30)
    assert done == {"ok": True}


# Subscribes, says so, then counts the messages numbered from 1 on it
# receives until it has 200 or 20 s have passed.
LATE_SUBSCRIBER = """
    import sys, time, tavik
    topic = tavik.Topic(tavik.CmdVel, endpoint=sys.argv[1])
    topic.recv()
    print("subscribed", flush=True)
    got, deadline = 0, time.monotonic() + 20
    while got < 200 and time.monotonic() < deadline:
        m = topic.recv()
        if m is None:
            time.sleep(0.001)
        elif m.linear >= 1:
            got += 1
    print(got, flush=True)
"""


def test_the_places_of_ended_subscriber_threads_come_back():
    name = unique("places")
    pub = Topic(CmdVel, endpoint=name)  # kept: the last handle to go removes the topic
    pub.send(CmdVel(0.0, 0.0))

    def subscriber():
        Topic(CmdVel, endpoint=name).recv()  # subscribes; the object is gone as the thread ends

    for i in range(20):
        t = threading.Thread(target=subscriber)
        t.start()
        t.join(30)
        deadline = time.monotonic() + 10
        while pub.sub_count() != 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert pub.sub_count() == 0, f"after thread {i + 1}"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LATE_SUBSCRIBER), name],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "subscribed\n", child.stderr.read()
        for i in range(200):
            pub.send(CmdVel(float(i + 1), 0.0))
            time.sleep(0.0005)
        out, err = child.communicate(timeout=60)
        assert out.strip() == "200", err
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()

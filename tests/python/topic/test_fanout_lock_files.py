"""The lock files of a topic's fan-out endpoints go with the topic: a
participant killed outright (SIGKILL) leaves its endpoint's lock file, which
goes once the topic's last holder leaves, however it leaves (its handle
dropped, its program's end, the interpreter's end with the handle on a
daemon thread, the end of a fork() child that outlived its parent), or which
a participant that joins later takes over with the endpoint. A lock file a
live participant holds stays. Real processes, each test in a namespace of its
own."""

import os
import signal
import subprocess
import sys
import textwrap
import uuid

import pytest

from helpers import end_peers

TIMEOUT_S = 60

# A participant of the CompressedImage topic argv[1]: a publisher ("pub") or
# a subscriber ("sub", subscribed as it joins), which says "joined" and then
# follows the lines of its standard input: "send N" sends N images, "recv N"
# receives N of them (bounded in time), "leave" lets go of the topic as
# argv[3] says: "drop" drops the handle and stays until its standard input
# closes; "exit" ends the program with the topic a global of its module;
# "daemon" ends it with the topic held by a daemon thread; "fork" forks a
# child that inherits the topic, ends, and the child ends after it.
PARTICIPANT = textwrap.dedent("""
    import gc, os, sys, threading, time, tavik
    name, role, leave = sys.argv[1:4]
    topic = tavik.Topic(tavik.CompressedImage, endpoint=name)
    if role == "sub":
        topic.recv()
    print("joined", flush=True)
    for line in sys.stdin:
        command, *count = line.split()
        if command == "send":
            for _ in range(int(count[0])):
                topic.send(tavik.CompressedImage(format="jpeg", data=b"x" * 100, width=1, height=1))
            print("sent", flush=True)
        elif command == "recv":
            got, deadline = 0, time.monotonic() + 30
            while got < int(count[0]) and time.monotonic() < deadline:
                if topic.recv() is None:
                    time.sleep(0.001)
                else:
                    got += 1
            print("received", got, flush=True)
        else:
            break
    if leave == "drop":
        del topic
        gc.collect()
        print("left", flush=True)
        sys.stdin.read()
    elif leave == "daemon":
        threading.Thread(target=lambda held=topic: time.sleep(3600), daemon=True).start()
        del topic
    elif leave == "fork" and os.fork() == 0:
        parent = os.getppid()
        while os.getppid() == parent:
            time.sleep(0.01)
""")


class Topic:
    """The participants of one topic in a namespace, started and told
    what to do."""

    def __init__(self, namespace, name, leave="exit"):
        self.env = dict(os.environ, TAVIK_NAMESPACE=namespace)
        self.name = name
        self.leave = leave
        self.procs = []

    def join(self, role):
        p = subprocess.Popen([sys.executable, "-c", PARTICIPANT, self.name, role, self.leave], env=self.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        assert p.stdout.readline() == "joined\n"
        return p

    @staticmethod
    def tell(p, line, answer):
        p.stdin.write(line + "\n")
        p.stdin.flush()
        assert p.stdout.readline() == answer + "\n"


def lock_files(namespace):
    """The names of the files in the namespace's fan-out lock directory."""
    locks = f"/dev/shm/tavik_{namespace}/fanout_locks"
    return sorted(os.listdir(locks)) if os.path.isdir(locks) else []


def topic_files(namespace):
    """The files below the namespace's topics directory."""
    topics = f"/dev/shm/tavik_{namespace}/topics"
    return sorted(os.path.join(d, f) for d, _, files in os.walk(topics) for f in files)


def fan_out(topic):
    """A publisher and two subscribers, the topic in fan-out mode and each
    image received by both: each holds the lock file of its endpoint."""
    pub, first, second = topic.join("pub"), topic.join("sub"), topic.join("sub")
    Topic.tell(pub, "send 5", "sent")
    for sub in (first, second):
        Topic.tell(sub, "recv 5", "received 5")
    return pub, first, second


def kill(p):
    p.send_signal(signal.SIGKILL)
    p.wait(TIMEOUT_S)


@pytest.mark.parametrize("leave", ["drop", "exit", "daemon", "fork"])
@pytest.mark.parametrize("killed", ["publisher", "subscriber"])
def test_a_killed_participants_lock_file_goes_with_the_topics_last_holder(killed, leave):
    namespace = "fan_locks_" + uuid.uuid4().hex[:10]
    topic = Topic(namespace, "cams", leave)
    try:
        pub, first, second = fan_out(topic)
        assert lock_files(namespace) == ["tavik.cams.fanout.pub.0.lock", "tavik.cams.fanout.sub.0.lock",
                                         "tavik.cams.fanout.sub.1.lock"]
        victim = pub if killed == "publisher" else first
        kill(victim)
        rest = [p for p in (pub, first, second) if p is not victim]
        for p in rest:
            if leave == "drop":
                Topic.tell(p, "leave", "left")
            else:
                p.stdin.write("leave\n")
                p.stdin.close()
                # Its end of the pipe closes with the program (and with its
                # child, which ends after it).
                assert p.stdout.read() == ""
                assert p.wait(TIMEOUT_S) == 0
        assert lock_files(namespace) == []
        assert topic_files(namespace) == []
    finally:
        end_peers(topic.procs, namespace)


# A subscriber joining after one was killed takes over its endpoint and its
# lock file (the same file), and the file goes as the newcomer leaves. Beside
# the topic "cams/a", the topic "cams_a", whose lock files have the same
# names, has a subscriber that lives on: the lock file it holds stays, and
# its topic works on.
def test_a_lock_file_is_taken_over_with_its_endpoint_and_a_held_one_stays():
    namespace = "fan_locks_" + uuid.uuid4().hex[:10]
    beside, topic = Topic(namespace, "cams_a"), Topic(namespace, "cams/a")
    locks = f"/dev/shm/tavik_{namespace}/fanout_locks"
    try:
        living = beside.join("sub")
        held = os.stat(f"{locks}/tavik.cams_a.fanout.sub.0.lock").st_ino
        pub, first, second = fan_out(topic)
        killed_file = os.stat(f"{locks}/tavik.cams_a.fanout.sub.1.lock").st_ino
        kill(first)
        newcomer = topic.join("sub")
        Topic.tell(pub, "send 5", "sent")
        Topic.tell(newcomer, "recv 5", "received 5")
        assert os.stat(f"{locks}/tavik.cams_a.fanout.sub.1.lock").st_ino == killed_file
        for p in (pub, second, newcomer):
            p.stdin.close()
            assert p.wait(TIMEOUT_S) == 0
        assert lock_files(namespace) == ["tavik.cams_a.fanout.sub.0.lock"]
        assert os.stat(f"{locks}/tavik.cams_a.fanout.sub.0.lock").st_ino == held
        assert [f for f in topic_files(namespace) if "/cams/" in f] == []
        sender = beside.join("pub")
        Topic.tell(sender, "send 3", "sent")
        Topic.tell(living, "recv 3", "received 3")
    finally:
        end_peers(beside.procs + topic.procs, namespace)

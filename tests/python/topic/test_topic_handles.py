"""Every Topic object that sends or receives is a participant of its own,
whichever thread opened it, joined it or uses it: two subscribers of one
thread each receive every message and count as two, a Topic's roles leave the
counts as it goes, and a program holds no more places in a topic than it has
Topic objects that send or receive, so a pool of worker threads that open,
use and drop topics is never refused one."""

import subprocess
import sys
import textwrap
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import Participant
from tavik import CmdVel, CompressedImage, Topic


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


# What a message of each kind carries: a number; a CompressedImage's bytes are
# above 4096 once encoded, so each is spilled to the topic's pool.
def make(kind, i):
    if kind == "CmdVel":
        return CmdVel(float(i), 0.0)
    msg = CompressedImage(data=bytes(5000))
    msg.timestamp_ns = i
    return msg


def number(kind, msg):
    return int(msg.linear) if kind == "CmdVel" else msg.timestamp_ns


def drain(kind, topic):
    got = []
    while (m := topic.recv()) is not None:
        got.append(number(kind, m))
    return got


# How the two subscribers of a test below joined and read: both on this
# thread; joined on this thread, then the second read on another one; or
# the second handed, not yet joined, to the thread that joined and reads the
# first, which joins it with its first receive.
READERS = ["one_thread", "two_threads", "handed_to_a_reader"]


@pytest.mark.parametrize("how", READERS)
@pytest.mark.parametrize("kind", ["CmdVel", "CompressedImage"])
def test_two_subscribers_of_one_thread_each_receive_every_message(kind, how):
    name = unique("two_subs")
    cls = CmdVel if kind == "CmdVel" else CompressedImage
    reader = Participant()
    if how == "handed_to_a_reader":
        first = reader(lambda: Topic(cls, capacity=64, endpoint=name))
        assert reader(first.recv) is None
        second = Topic(cls, capacity=64, endpoint=name)
        assert reader(second.recv) is None
    else:
        first, second = Topic(cls, capacity=64, endpoint=name), Topic(cls, capacity=64, endpoint=name)
        assert first.recv() is None and second.recv() is None
    read_second = reader if how != "one_thread" else (lambda call: call())
    read_first = reader if how == "handed_to_a_reader" else (lambda call: call())

    # A publisher sends more than half the ring, which the first subscriber
    # reads at once; then a second publisher joins, and both send on.
    publishers = [Participant(), Participant()]
    pubs = [publishers[0](lambda: Topic(cls, capacity=64, endpoint=name))]
    publishers[0](lambda: [pubs[0].send(make(kind, i)) for i in range(40)])
    got_first = read_first(lambda: drain(kind, first))
    pubs.append(publishers[1](lambda: Topic(cls, capacity=64, endpoint=name)))
    for i in range(40, 60):
        publishers[i % 2](lambda: pubs[i % 2].send(make(kind, i)))
    got_first += read_first(lambda: drain(kind, first))
    got_second = read_second(lambda: drain(kind, second))
    # Each publisher's in the order sent (the first sent 0 to 39 and the
    # even numbers after, the second the odd ones).
    for got in (got_first, got_second):
        assert [n for n in got if n < 40 or n % 2 == 0] == list(range(40)) + list(range(40, 60, 2))
        assert [n for n in got if n >= 40 and n % 2 == 1] == list(range(41, 60, 2))
    assert read_first(first.missed_count) == 0 and read_second(second.missed_count) == 0
    assert [publishers[k](pubs[k].dropped_count) for k in range(2)] == [0, 0]
    assert first.sub_count() == 2


def roles_on(participant, topic, roles):
    for role in roles:
        if role == "pub":
            participant(lambda: topic.send(CmdVel(1.0, 0.0)))
        else:
            participant(topic.recv)


# A Topic takes its first role on one thread and its other on another, which
# holds a Topic of its own with `other_role`: while it lives it counts once
# in each count; once it goes, only the other Topic counts, at once.
@pytest.mark.parametrize("first_role, other_role", [("pub", "sub"), ("sub", "pub"), ("pub", "pub"), ("sub", "sub")])
def test_a_topic_with_both_roles_leaves_the_counts_as_it_goes(first_role, other_role):
    name = unique("both_roles")
    first_thread, second_thread = Participant(), Participant()
    other = second_thread(lambda: Topic(CmdVel, endpoint=name))
    roles_on(second_thread, other, [other_role])
    both = first_thread(lambda: Topic(CmdVel, endpoint=name))
    roles_on(first_thread, both, [first_role])
    roles_on(second_thread, both, ["sub" if first_role == "pub" else "pub"])
    expected = {"pub": 1 + (other_role == "pub"), "sub": 1 + (other_role == "sub")}
    assert (other.pub_count(), other.sub_count()) == (expected["pub"], expected["sub"])
    del both
    assert (other.pub_count(), other.sub_count()) == (int(other_role == "pub"), int(other_role == "sub"))


def send_through_a_topic_of_its_own(name, i):
    """A worker's task: opens the topic, sends one message and drops it."""
    pub = Topic(CmdVel, endpoint=name)
    pub.send(CmdVel(float(i), 0.0))
    return pub.dropped_count()


# Workers that each open the topic, send one message and drop it, one task at
# a time, more workers than the topic has places: every task's message
# arrives, and none is refused a place.
@pytest.mark.parametrize("workers", [16, 20, 24])
def test_a_pool_of_workers_that_open_and_drop_topics_is_never_refused_a_place(workers, capfd):
    name = unique("pool")
    sub = Topic(CmdVel, capacity=256, endpoint=name)
    assert sub.recv() is None
    tasks = 3 * workers
    with ThreadPoolExecutor(workers) as pool:
        # Each worker thread takes a task before any takes a second: all live.
        started = threading.Barrier(workers)
        list(pool.map(lambda _: started.wait(30), range(workers)))
        dropped = [pool.submit(send_through_a_topic_of_its_own, name, i).result() for i in range(tasks)]
    assert dropped == [0] * tasks
    assert drain("CmdVel", sub) == list(range(tasks))
    assert sub.missed_count() == 0
    assert "no free participant place" not in capfd.readouterr().err


# A program of twelve worker threads that live to its end; at each line it
# reads, it asks for the counts (which takes back the places of programs that
# ended), then the next worker opens the topic, sends one message, drops the
# topic and says whether the message was placed.
WORKERS = """
    import sys, threading, tavik
    name, first = sys.argv[1], int(sys.argv[2])
    turns = [threading.Event() for _ in range(12)]
    done = [threading.Event() for _ in range(12)]
    placed = [False] * 12
    end = threading.Event()

    def worker(i):
        turns[i].wait(60)
        pub = tavik.Topic(tavik.CmdVel, endpoint=name)
        pub.send(tavik.CmdVel(float(first + i), 0.0))
        placed[i] = pub.dropped_count() == 0
        del pub
        done[i].set()
        end.wait(60)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(12)]
    for t in threads:
        t.start()
    probe = tavik.Topic(tavik.CmdVel, endpoint=name)
    for i in range(12):
        sys.stdin.readline()
        probe.pub_count()
        turns[i].set()
        done[i].wait(60)
        print("sent" if placed[i] else "dropped", flush=True)
    sys.stdin.readline()
    end.set()
    for t in threads:
        t.join()
"""


# Two programs of twelve live worker threads each: 24 threads, 25 with the
# subscriber, more than the topic's 16 places; at most two Topic objects of
# theirs live at once. Each worker opens the topic, sends and drops it in
# turn, the programs taking turns, each asking for the counts meanwhile.
def test_the_worker_threads_of_two_programs_share_the_places_they_use():
    name = unique("programs")
    sub = Topic(CmdVel, capacity=256, endpoint=name)
    assert sub.recv() is None
    programs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(WORKERS), name, str(first)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for first in (0, 100)]
    try:
        answers = []
        for _ in range(12):
            for p in programs:
                p.stdin.write("\n")
                p.stdin.flush()
                answers.append(p.stdout.readline().strip())
        assert answers == ["sent"] * 24, [p.stderr.read() if p.poll() is not None else "" for p in programs]
        for p in programs:
            p.stdin.write("\n")
            p.stdin.flush()
        for p in programs:
            _, err = p.communicate(timeout=60)
            assert p.returncode == 0, err
            assert "no free participant place" not in err
        assert sorted(drain("CmdVel", sub)) == sorted(list(range(12)) + list(range(100, 112)))
    finally:
        for p in programs:
            if p.poll() is None:
                p.kill()
                p.wait()

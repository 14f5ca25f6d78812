"""A peer process of the resource-limit topic tests (test_topic_open_limits.py).

    python open_limit_peer.py ROLE KIND N [LIMIT]

opens topics "t0" to "t<N-1>" of the message class KIND (a tavik class name)
and acts by ROLE:
    join   subscribes to each (one recv()), prints "ready"; for each line
           "recv K M" it reads, receives up to K messages of each of the first
           M topics and answers with a JSON list of [received, missed] pairs
    send   prints "ready"; for each line "go" it reads, sends three messages
           on each topic, then answers "sent"
    open   lowers its limit to LIMIT ("nofile:64" for 64 open files,
           "as:+1024" for its address space as it is plus 1024 MiB), then
           opens and first uses each topic in turn (a recv(), or with KIND
           prefixed by "send:" a send()) until one raises, and prints a JSON
           report {"opened": n, "raised": "<where>", "error": "<text>"} (where
           is "construction" or "first use", or "" when all opened). Then it
           answers "recv K M" as join does, for the topics it opened, and "send"
           by sending three messages on each of them, then "sent".
A message's payload is its topic's number. The environment gives the
shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import resource
import sys
import time

import tavik

RECEIVE_S = 10


def message(kind, i):
    if kind == "CompressedImage":
        return tavik.CompressedImage(data=bytes([i]) * 200)
    if kind == "CmdVel":
        return tavik.CmdVel(float(i), 0.0)
    if kind == "Image":
        return tavik.Image(4, 4)
    raise ValueError(kind)


def lower(limit):
    what, value = limit.split(":")
    if what == "nofile":
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (int(value), hard))
    else:
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        now = pages * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (now + int(value.lstrip("+")) * (1 << 20), resource.RLIM_INFINITY))


def open_until_refused(kind, n, sending):
    topics = []
    for i in range(n):
        try:
            t = tavik.Topic(getattr(tavik, kind), endpoint=f"t{i}")
        except RuntimeError as e:
            return topics, "construction", str(e)
        try:
            if sending:
                t.send(message(kind, i))
            else:
                t.recv()
        except RuntimeError as e:
            return topics, "first use", str(e)
        topics.append(t)
    return topics, "", ""


def receive(topic, count):
    got = 0
    end = time.monotonic() + RECEIVE_S
    while got < count and time.monotonic() < end:
        if topic.recv() is None:
            time.sleep(0.001)
        else:
            got += 1
    return got


def answer_recv(topics, count, first):
    print(json.dumps([[receive(t, count), t.missed_count()] for t in topics[:first]]), flush=True)


def main(role, kind, n, limit=None):
    sending = kind.startswith("send:")
    kind = kind.removeprefix("send:")
    if role == "open":
        lower(limit)
        topics, where, error = open_until_refused(kind, n, sending)
        print(json.dumps({"opened": len(topics), "raised": where, "error": error}), flush=True)
        for line in sys.stdin:
            if line.startswith("recv"):
                answer_recv(topics, *map(int, line.split()[1:]))
            elif line.strip() == "send":
                for k in range(3):
                    for i, t in enumerate(topics):
                        t.send(message(kind, i))
                print("sent", flush=True)
        return
    topics = [tavik.Topic(getattr(tavik, kind), endpoint=f"t{i}") for i in range(n)]
    if role == "join":
        for t in topics:
            t.recv()
        print("ready", flush=True)
        for line in sys.stdin:
            answer_recv(topics, *map(int, line.split()[1:]))
        return
    print("ready", flush=True)
    for line in sys.stdin:
        for k in range(3):
            for i, t in enumerate(topics):
                t.send(message(kind, i))
        print("sent", flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), *sys.argv[4:5])

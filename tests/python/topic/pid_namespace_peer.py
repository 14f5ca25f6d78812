"""A peer of test_pid_namespaces.py: `python pid_namespace_peer.py TOPIC`.

Subscribes to the CmdVel topic TOPIC (its first recv()), prints "ready",
then receives ten times a second, and answers each line of its standard
input with the topic's sub_count() until it closes. The environment gives
the shared-memory namespace (TAVIK_NAMESPACE)."""

import select
import sys

import tavik

POLL_S = 0.1


def main(name):
    topic = tavik.Topic(tavik.CmdVel, endpoint=name)
    topic.recv()
    print("ready", flush=True)
    while True:
        topic.recv()
        readable, _, _ = select.select([sys.stdin], [], [], POLL_S)
        if not readable:
            continue
        if not sys.stdin.readline():
            return
        print(topic.sub_count(), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])

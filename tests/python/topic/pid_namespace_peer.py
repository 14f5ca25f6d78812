"""A peer of test_pid_namespaces.py: `python pid_namespace_peer.py TOPIC`.

Subscribes to the CmdVel topic TOPIC (its first recv()), prints "ready",
then receives ten times a second, and answers each line of its standard
input until it closes: "pause" stops its receives (it answers "paused"),
"resume" starts them again ("resumed"), "got" answers how many messages
numbered 1 or more (their `linear`) it received since it resumed, any other
line the topic's sub_count(). The
environment gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import select
import sys

import tavik

POLL_S = 0.1


def main(name):
    topic = tavik.Topic(tavik.CmdVel, endpoint=name)
    topic.recv()
    print("ready", flush=True)
    receiving, got = True, 0
    while True:
        while receiving and (m := topic.recv()) is not None:
            got += m.linear >= 1
        readable, _, _ = select.select([sys.stdin], [], [], POLL_S)
        if not readable:
            continue
        line = sys.stdin.readline()
        if not line:
            return
        if line.strip() in ("pause", "resume"):
            receiving, got = line.strip() == "resume", 0
            print(line.strip() + "d", flush=True)
        elif line.strip() == "got":
            print(got, flush=True)
        else:
            print(topic.sub_count(), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])

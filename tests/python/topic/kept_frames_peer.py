"""The program of the kept-frames tests (test_pool_topic_room.py), run in a
/dev/shm of its own: `python kept_frames_peer.py SCENE COUNT`.

Frames are new 640x480 RGB images (Image.from_numpy), sent on the Image
topic "cam" to a viewer (this script as `viewer`, another process), which
receives each and drops it at once (it counts those it received, and
those the ring let go of before it came to them). SCENE:
    live    this process sends COUNT frames
    ended   a camera (this script as `camera`, another process) sends COUNT
            frames and is killed (SIGKILL) once the viewer received every
            one; then a file takes all of /dev/shm but less than a frame,
            and this process sends 5 more
    held    this process makes frames and keeps every one (no topic) until
            a frame is refused, COUNT at most
Prints a JSON report: how many frames this process made and how many were
refused, and the text of the first refusal. The environment gives the
shared-memory namespace."""

import json
import os
import select
import signal
import subprocess
import sys
import time

import numpy as np

import tavik

FRAME = (480, 640, 3)
FRAME_BYTES = 480 * 640 * 3


def frames(count, topic=None, kept=None):
    made, refused, text = 0, 0, None
    pixels = np.zeros(FRAME, np.uint8)
    for _ in range(count):
        try:
            frame = tavik.Image.from_numpy(pixels)
        except RuntimeError as e:
            refused += 1
            text = text or str(e)
            if kept is not None:
                break
            continue
        made += 1
        if topic is not None:
            topic.send(frame)
            time.sleep(0.002)
        if kept is not None:
            kept.append(frame)
        del frame
    return {"made": made, "refused": refused, "text": text}


def viewer(topic=None):
    topic = topic or tavik.Topic(tavik.Image, endpoint="cam")
    assert topic.recv() is None
    print("ready", flush=True)
    got = 0
    while True:
        frame = topic.recv()
        if frame is not None:
            got += 1
            del frame
            continue
        # None waiting: a line asks how many came until now (and the
        # receives the ring let go by).
        if select.select([sys.stdin], [], [], 0.002)[0]:
            line = sys.stdin.readline()
            print(got + topic.missed_count(), flush=True)
            if line.strip() != "poll":
                return


def camera(count):
    topic = tavik.Topic(tavik.Image, endpoint="cam")
    print(json.dumps(frames(count, topic)), flush=True)
    time.sleep(600)


def received(view):
    view.stdin.write("poll\n")
    view.stdin.flush()
    return int(view.stdout.readline())


def take_all_but(room):
    """A file of /dev/shm takes all its room but `room` bytes."""
    st = os.statvfs("/dev/shm")
    free = st.f_bavail * st.f_frsize
    fd = os.open("/dev/shm/filler", os.O_CREAT | os.O_RDWR, 0o600)
    if free > room:
        os.posix_fallocate(fd, 0, free - room)
    return fd


def main(scene, count):
    if scene == "held":
        kept = []
        print(json.dumps(frames(count, kept=kept)), flush=True)
        return
    view = subprocess.Popen([sys.executable, __file__, "viewer"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    procs = [view]
    try:
        assert view.stdout.readline().strip() == "ready"
        if scene == "live":
            report = frames(count, tavik.Topic(tavik.Image, endpoint="cam"))
        else:
            cam = subprocess.Popen([sys.executable, __file__, "camera", str(count)], stdout=subprocess.PIPE, text=True)
            procs.append(cam)
            sent = json.loads(cam.stdout.readline())
            deadline = time.monotonic() + 30
            while received(view) < sent["made"] and time.monotonic() < deadline:
                time.sleep(0.01)
            os.kill(cam.pid, signal.SIGKILL)
            cam.wait()
            take_all_but(FRAME_BYTES // 2)
            report = frames(5, tavik.Topic(tavik.Image, endpoint="cam"))
            report["first"] = sent
        view.stdin.write("end\n")
        view.stdin.flush()
        view.stdout.readline()
        print(json.dumps(report), flush=True)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    if sys.argv[1] == "viewer":
        viewer()
    elif sys.argv[1] == "camera":
        camera(int(sys.argv[2]))
    else:
        main(sys.argv[1], int(sys.argv[2]))

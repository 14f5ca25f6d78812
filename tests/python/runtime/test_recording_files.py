"""The scheduler registry files of programs: a replay's, a file no later
program opens again, goes with its run, and so does the registry a run takes
while another holds its name; ordinary names keep theirs for their next run.
Real programs in namespaces of their own."""

import glob
import os
import shutil
import subprocess
import sys
import textwrap
import uuid

import pytest

pytestmark = pytest.mark.usefixtures("project_dir")


# ---- the registry files of programs ------------------------------------------------------------

RECORD = """
    import tavik
    class Sensor:
        name = "sensor"
        def init(self):
            self.out = tavik.Topic(tavik.CmdVel)
            self.ticks = 0
        def tick(self):
            self.out.send(tavik.CmdVel(1.0, 0.0))
            self.ticks += 1
            if self.ticks == 3:
                sched.stop()
        def shutdown(self):
            pass
    cfg = tavik.SchedulerConfig()
    cfg.recording_enabled = True
    sched = tavik.Scheduler(config=cfg)
    sched.add(Sensor())
    sched.run()
"""

REPLAY = """
    import sys, tavik
    replay = tavik.Scheduler.replay_from(sys.argv[1])
    replay.run()
    print(replay.scheduler_name())
"""

# A scheduler "shared" that says "ready" once it runs, and stops once the
# file argv[1] exists.
HOLDER = """
    import os, sys, tavik
    class Holder:
        name = "holder"
        said = False
        def init(self): pass
        def tick(self):
            if not Holder.said:
                Holder.said = True
                print("ready", flush=True)
            if os.path.exists(sys.argv[1]):
                sched.stop()
        def shutdown(self): pass
    sched = tavik.Scheduler(name="shared")
    sched.add(Holder())
    sched.run()
"""

SECOND = """
    import tavik
    class Brief:
        name = "brief"
        ticks = 0
        def init(self): pass
        def tick(self):
            Brief.ticks += 1
            if Brief.ticks == 3:
                sched.stop()
        def shutdown(self): pass
    sched = tavik.Scheduler(name="shared")
    sched.add(Brief())
    sched.run()
"""


@pytest.fixture
def own_namespace(tmp_path):
    """Runs programs in one namespace of their own, with their own recordings;
    answers (run, the namespace's scheduler directory)."""
    ns = "registries_" + uuid.uuid4().hex[:10]
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"))
    env.pop("TAVIK_RECORD_SESSION", None)
    started = []

    def run(program, *args, wait=True):
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(program), *args], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(child)
        if not wait:
            return child
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, out + err
        return out, err

    yield run, f"/dev/shm/tavik_{ns}/scheduler"
    for child in started:
        if child.poll() is None:
            child.kill()
            child.wait()
    shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


def test_a_replay_leaves_no_registry_file(own_namespace, tmp_path):
    run, registries = own_namespace
    run(RECORD)
    [scheduler_file] = glob.glob(str(tmp_path / "data" / "tavik" / "recordings" / "*" / "scheduler@*.tavik"))
    assert os.listdir(registries) == ["Scheduler"]
    for _ in range(2):
        out, _ = run(REPLAY, scheduler_file)
        assert out.splitlines()[-1].startswith("Replay_recording_")
        # An ordinary name keeps its file for its next run; the replay's goes.
        assert os.listdir(registries) == ["Scheduler"]


def test_the_registry_a_run_takes_while_another_holds_its_name_goes_with_it(own_namespace, tmp_path):
    run, registries = own_namespace
    release = tmp_path / "release"
    holder = run(HOLDER, str(release), wait=False)
    while (line := holder.stdout.readline()) and line.strip() != "ready":
        pass
    assert line.strip() == "ready", "the holder ended before it ran"
    _, err = run(SECOND)
    assert "is in use by another running scheduler; this one publishes its node counters to " in err, err
    fallback = err.split("publishes its node counters to '")[1].split("'")[0]
    assert os.path.basename(fallback).startswith("shared.")
    assert sorted(os.listdir(registries)) == ["shared"]
    release.touch()
    out, err = holder.communicate(timeout=60)
    assert holder.returncode == 0, out + err
    assert sorted(os.listdir(registries)) == ["shared"]

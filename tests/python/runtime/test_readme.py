"""README.md's Python snippets run as written: one after another in one
interpreter, in a project directory holding the README's tavik.toml, with what
`make demo` installs (numpy, not torch); and the program they make, which exits
normally, leaves no pool, topic or presence file in its namespace. The topic
demo the README names stamps its messages with the UNIX time. `make install`
(which `make setup` and both commands run) tells of a first build's length
only when it makes one."""

import importlib.util
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

from helpers import files_left, held_files_left, run_in_own_namespace

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"


def blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```$", README.read_text(), re.S | re.M)


def test_every_readme_snippet_runs(project_dir):
    snippets = blocks("python")
    assert len(snippets) >= 5
    (manifest,) = blocks("toml")
    (project_dir / "tavik.toml").write_text(manifest)
    # make demo installs no torch: a snippet that imports it fails here.
    program = "import sys\nsys.modules['torch'] = None\n" + "\n".join(snippets)
    child = run_in_own_namespace(program, timeout=180, inspect=held_files_left)  # in project_dir
    assert child.returncode == 0, child.stderr[-4000:]
    assert "front_lidar" in child.stdout  # the manifest's driver entry was loaded
    assert child.inspected == []


def test_the_topic_demo_stamps_its_commands_with_the_unix_time():
    # CmdVel.timestamp_ns holds nanoseconds since the UNIX epoch: the demo the
    # README names stamps what it sends with that clock and measures on it.
    demo = README.parent / "examples" / "topic_demo.py"
    before = time.time_ns()
    child = subprocess.run([sys.executable, str(demo)], capture_output=True, text=True, timeout=60)
    after = time.time_ns()
    assert child.returncode == 0, child.stderr[-4000:]
    stamps = [int(s) for s in re.findall(r"CmdVel #\d+: CmdVel\(.*timestamp_ns=(\d+)\)", child.stdout)]
    assert len(stamps) == 3, child.stdout
    assert all(before <= s <= after for s in stamps)
    assert "[subscriber] one-way latency: median " in child.stdout


FIRST_BUILD = ("A first build runs about 420 steps (counted [n/N] below), all but a few compiling a file, and takes "
               "several\nminutes.")
LATER_BUILD = "Only what changed since the last build is compiled (counted [n/N] below; nothing when nothing changed)."


@pytest.mark.skipif(shutil.which("make") is None, reason="no make")
@pytest.mark.parametrize("built_before", [False, True], ids=["first_build", "later_build"])
def test_make_install_tells_of_a_first_build_only_when_it_makes_one(tmp_path, built_before):
    if built_before:
        (tmp_path / "build" / "dev").mkdir(parents=True)
        (tmp_path / "build" / "dev" / "build.ninja").write_text("")
    # The install step alone, in an empty directory, with `true` in place of
    # the Python that would build: only what it says is looked at.
    done = subprocess.run(["make", "-s", "-f", str(README.parent / "Makefile"), "-C", str(tmp_path), "-o",
                           ".stamps/venv", "install", "VPY=true"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    if built_before:
        assert LATER_BUILD in done.stdout and "about 420 steps" not in done.stdout, done.stdout
    else:
        assert FIRST_BUILD in done.stdout and LATER_BUILD not in done.stdout, done.stdout


SCHEDULER_DEMO = README.parent / "examples" / "scheduler_demo.py"


def test_the_scheduler_demo_runs_in_the_namespace_chosen(tmp_path):
    ns = "demo_chosen_" + uuid.uuid4().hex[:8]
    try:
        child = subprocess.run([sys.executable, str(SCHEDULER_DEMO)], env=dict(os.environ, TAVIK_NAMESPACE=ns),
                               capture_output=True, text=True, timeout=90)
        assert child.returncode == 0, child.stdout + child.stderr
        # Each run's registry stays where the runs were: in the chosen namespace.
        assert {"scheduler/controller", "scheduler/robot"} <= set(files_left(f"/dev/shm/tavik_{ns}"))
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


def test_ctrl_c_ends_the_scheduler_demo_as_it_ends_a_run(tmp_path):
    ns = "demo_ctrl_c_" + uuid.uuid4().hex[:8]
    nodes = pathlib.Path(f"/dev/shm/tavik_{ns}/nodes")
    demo = subprocess.Popen([sys.executable, str(SCHEDULER_DEMO)], env=dict(os.environ, TAVIK_NAMESPACE=ns),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        # Both runs are under way once both nodes have their presence files.
        deadline = time.monotonic() + 60
        while not all((nodes / f).exists() for f in ("sensor.json", "controller.json")) and demo.poll() is None:
            assert time.monotonic() < deadline, "the demo's runs did not start"
            time.sleep(0.02)
        os.killpg(demo.pid, signal.SIGINT)  # a terminal's Ctrl+C: the demo's whole process group
        out = demo.communicate(timeout=60)[0]
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
    assert demo.returncode == 0, out
    assert "Traceback" not in out, out
    assert re.search(r"\[robot\] \d+ sensor ticks, \d+ commands applied", out), out
    assert re.search(r"\[controller\] \d+ controller ticks, \d+ poses received", out), out


def demo_children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return f.read().split()
    except FileNotFoundError:
        return []


# The signal comes while the demo's processes are still starting: as soon as
# the first (the robot's), or the second, has been made.
@pytest.mark.parametrize("signo, made", [(signal.SIGINT, 1), (signal.SIGTERM, 2)], ids=["ctrl_c_first", "sigterm_second"])
def test_the_scheduler_demo_ends_both_runs_when_signalled_as_its_processes_start(signo, made):
    ns = "demo_start_" + uuid.uuid4().hex[:8]
    demo = subprocess.Popen([sys.executable, str(SCHEDULER_DEMO)], env=dict(os.environ, TAVIK_NAMESPACE=ns),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while len(demo_children(demo.pid)) < made and demo.poll() is None:
            assert time.monotonic() < deadline, "the demo made no process"
        os.kill(demo.pid, signo)
        out = demo.communicate(timeout=60)[0]
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
    assert demo.returncode == 0, out
    assert "Traceback" not in out, out
    # Each process's report, under its header.
    robot, controller = out.split("==== robot process ====\n")[1].split("==== controller process ====\n")
    assert re.search(r"\[robot\] \d+ sensor ticks, \d+ commands applied", robot), out
    assert re.search(r"\[controller\] \d+ controller ticks, \d+ poses received", controller), out


# How the demo names a process's end, whatever ended it: a real-time signal
# has no name of its own.
@pytest.mark.parametrize("status, said", [(0, "exited with status 0"), (3, "exited with status 3"),
                                          (-signal.SIGINT, "was ended by SIGINT"),
                                          (-(signal.SIGRTMIN + 5), f"was ended by signal {signal.SIGRTMIN + 5}")])
def test_the_scheduler_demo_names_how_a_process_ended(status, said):
    spec = importlib.util.spec_from_file_location("scheduler_demo", SCHEDULER_DEMO)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    assert demo.ended(status) == said

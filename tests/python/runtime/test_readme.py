"""README.md's Python snippets run as written: one after another in one
interpreter, in a project directory holding the README's tavik.toml, with what
`make demo` installs (numpy, not torch); and the program they make, which exits
normally, leaves no pool, topic or presence file in its namespace. The topic
demo the README names stamps its messages with the UNIX time."""

import pathlib
import re
import subprocess
import sys
import time

from helpers import held_files_left, run_in_own_namespace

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

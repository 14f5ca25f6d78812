"""What a node's failure says is kept whole whatever its text holds: a
message with a NUL, a lone surrogate or control characters, a class name of
several lines, code under a directory whose name is not UTF-8. The crash
report stays eight lines with every such character escaped, the failure's
[ERROR] line keeps it on that one line, so no text prints a line that reads
as a report's, and the lines of a failed init keep it whole too. Each case
runs in a process of its own, its node on the scheduler's thread or on a
compute thread."""

import os
import shutil
import subprocess
import sys
import uuid

import pytest

FAILING = r"""
import os, sys, tavik

where, kind, code_dir = sys.argv[1], sys.argv[2], os.fsdecode(os.fsencode(sys.argv[3]))
messages = {
    "nul": "bad\x00cut",
    "surrogate": "bad\udcffz",
    "controls": "clear\x1b[2J\rback\u2028sep\x85",
    "forged": "a\n=== TAVIK Crash Report ===\nScheduler: forged\n===========================",
    "class_name": "plain",
    "non_utf8_dir": "plain",
}
os.makedirs(code_dir, exist_ok=True)
with open(os.path.join(code_dir, "failing_node.py"), "w") as f:
    f.write("class Node:\n"
            "    name = 'wheel'\n"
            "    def __init__(self, error, fail_in): self.error, self.fail_in = error, fail_in\n"
            "    def init(self):\n"
            "        if self.fail_in == 'init': raise self.error\n"
            "    def tick(self):\n"
            "        raise self.error\n"
            "    def shutdown(self): pass\n")
sys.path.insert(0, code_dir)
import failing_node

error_class = type("Bad\nName", (Exception,), {}) if kind == "class_name" else ValueError
node = failing_node.Node(error_class(messages[kind]), "init" if where == "init" else "tick")
s = tavik.Scheduler(name="rover", verbose=False)
if where == "compute":
    s.node(node).compute().failure_policy("fatal").build()
else:
    s.add(node, failure_policy="fatal")
s.run_for(5.0)
"""

# kind: what the failure's text shows, escaped, and the directory of the
# node's code (under the test's own).
CASES = {
    "nul": ("ValueError: bad\\x00cut", "code"),
    "surrogate": ("ValueError: bad\\udcffz", "code"),
    "controls": ("ValueError: clear\\x1b[2J\\x0dback\\u2028sep\\x85", "code"),
    "forged": ("ValueError: a | === TAVIK Crash Report === | Scheduler: forged | ===========================", "code"),
    "class_name": ("Bad\\x0aName: plain", "code"),
    "non_utf8_dir": ("ValueError: plain", b"code\xff"),
}


def run_failing(tmp_path, where, kind):
    code_dir = os.fsdecode(os.fsencode(str(tmp_path)) + b"/" + os.fsencode(CASES[kind][1]))
    ns = "texts_" + uuid.uuid4().hex[:10]
    env = dict(os.environ, TMPDIR=str(tmp_path), TAVIK_NAMESPACE=ns)
    try:
        # Decoded strictly: everything printed is UTF-8.
        return subprocess.run([sys.executable, "-c", FAILING, where, kind, code_dir], capture_output=True,
                              encoding="utf-8", errors="strict", timeout=60, env=env), code_dir
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


def shown_dir(code_dir):
    return code_dir.encode("utf-8", "backslashreplace").decode("ascii")  # "\udcff" for the byte 0xff


@pytest.mark.parametrize("kind", sorted(CASES))
@pytest.mark.parametrize("where", ["main", "compute"])
def test_a_failure_is_reported_whole_in_eight_lines(tmp_path, where, kind):
    child, code_dir = run_failing(tmp_path, where, kind)
    assert child.returncode == 0, child.stderr
    shown, _ = CASES[kind]
    where_code = f"{shown_dir(code_dir)}/failing_node.py"
    (report,) = tmp_path.glob("tavik_crash_*.log")
    lines = report.read_bytes().decode("utf-8").split("\n")
    assert lines[-1] == "" and len(lines) == 9, lines  # eight lines, each ended by a line feed
    assert lines[0] == "=== TAVIK Crash Report ===" and lines[7] == "=" * 27, lines
    # Where the node's code raised, in its file under the directory as named.
    assert lines[4] == f"Location: {where_code}:7:9", lines[4]
    # The failure with its traceback, whole, on its one line.
    assert lines[5].startswith(f"Panic: Python node 'wheel' tick failed: {shown} | "), lines[5]
    assert f'File "{where_code}", line 7, in tick | raise self.error' in lines[5], lines[5]
    # Standard error: the report once, the failure's [ERROR] line on one line,
    # and no other line that reads as a report's.
    err = child.stderr.splitlines()
    assert err.count("=== TAVIK Crash Report ===") == 1, child.stderr
    assert [line for line in err if line.startswith("Scheduler: ")] == ["Scheduler: rover"], child.stderr
    (error_line,) = [line for line in err if line.startswith("[ERROR] [wheel] ")]
    assert f"Python node 'wheel' tick failed: {shown} | " in error_line, error_line
    assert f'File "{where_code}", line 7, in tick | raise self.error' in error_line, error_line
    assert_no_forged_line(child.stdout)


def assert_no_forged_line(stdout):
    # Standard output keeps a failure's lines, each after the first indented:
    # none of them reads as a report's line.
    lines = stdout.splitlines()
    assert "=== TAVIK Crash Report ===" not in lines and "=" * 27 not in lines, stdout
    assert not [line for line in lines if line.startswith("Scheduler: ")], stdout


@pytest.mark.parametrize("kind", ["nul", "surrogate", "forged", "class_name", "non_utf8_dir"])
def test_a_failed_init_says_its_failure_whole(tmp_path, kind):
    child, code_dir = run_failing(tmp_path, "init", kind)
    assert child.returncode == 0, child.stderr
    shown, _ = CASES[kind]
    where_code = f"{shown_dir(code_dir)}/failing_node.py"
    failure = f"Failed to initialize node 'wheel': Node error: Node 'wheel' error: init failed: {shown}"
    if kind == "forged":  # the message's own lines follow its first, indented
        failure = failure.split(" | ")[0]
    assert failure in child.stdout.splitlines(), child.stdout
    assert f'    File "{where_code}", line 5, in init' in child.stdout.splitlines(), child.stdout
    assert_no_forged_line(child.stdout)
    error_lines = [line for line in child.stderr.splitlines() if line.startswith("[ERROR] [wheel] ")]
    assert error_lines and all(f"init failed: {shown} | " in line for line in error_lines), child.stderr


# A tick that raises an exception of each shape the interpreter's printout
# says more of than its frames; what each shape's printout shows that the
# bare exception line and frames do not.
SHAPED = r"""
import sys, tavik

def cause():
    raise ValueError("outer") from KeyError("root-cause")

def context():
    try:
        {}["missing-key"]
    except KeyError:
        raise ValueError("outer")

def notes():
    error = ValueError("outer")
    error.add_note("the wheel was checked at 3 km/h")
    raise error

def group():
    raise ExceptionGroup("outer", [KeyError("left-wheel"), ValueError("right-wheel")])

class Node:
    name = "wheel"
    def init(self): pass
    def tick(self): globals()[sys.argv[1]]()
    def shutdown(self): pass

s = tavik.Scheduler(name="rover", verbose=False)
s.add(Node(), failure_policy="fatal")
s.run_for(5.0)
"""

SHAPES = {
    "cause": ("ValueError: outer", ["KeyError: 'root-cause'",
                                    "The above exception was the direct cause of the following exception:"]),
    "context": ("ValueError: outer", ["KeyError: 'missing-key'",
                                      "During handling of the above exception, another exception occurred:"]),
    "notes": ("ValueError: outer", ["the wheel was checked at 3 km/h"]),
    "group": ("ExceptionGroup: outer (2 sub-exceptions)", ["KeyError: 'left-wheel'", "ValueError: right-wheel"]),
}


def run_reporting(tmp_path, program, case):
    """Runs `program` with the argument `case` in a namespace of its own and
    returns its run and the lines of the crash report it wrote, eight."""
    ns = "texts_" + uuid.uuid4().hex[:10]
    env = dict(os.environ, TMPDIR=str(tmp_path), TAVIK_NAMESPACE=ns)
    try:
        child = subprocess.run([sys.executable, "-c", program, case], capture_output=True, encoding="utf-8",
                               errors="strict", timeout=60, env=env)
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
    assert child.returncode == 0, child.stderr
    (report,) = tmp_path.glob("tavik_crash_*.log")
    lines = report.read_text().split("\n")
    assert len(lines) == 9 and lines[0] == "=== TAVIK Crash Report ===" and lines[7] == "=" * 27, lines[:5]
    return child, lines


@pytest.mark.parametrize("shape", SHAPES)
def test_a_failure_keeps_what_the_interpreter_prints_of_it(tmp_path, shape):
    child, lines = run_reporting(tmp_path, SHAPED, shape)
    head, shown = SHAPES[shape]
    failure = f"Python node 'wheel' tick failed: {head}"
    # The crash report: eight lines, its Panic line holding the whole failure.
    assert lines[5].startswith(f"Panic: {failure} | "), lines[5]
    assert all(text in lines[5] for text in shown), lines[5]
    # The failure's [ERROR] line, on its one line.
    (error_line,) = [line for line in child.stderr.splitlines() if line.startswith("[ERROR] [wheel] ")]
    assert failure in error_line and all(text in error_line for text in shown), error_line
    # The line on standard output that says the node failed keeps its lines,
    # each after the first indented.
    out = child.stdout.splitlines()
    (said,) = [i for i, line in enumerate(out) if "Node 'wheel' failed: " in line and failure in line]
    rest = out[said + 1:]
    assert all(any(line.startswith("  ") and text in line for line in rest) for text in shown), child.stdout
    assert_no_forged_line(child.stdout)


# A tick that raises what its case names, under a scheduler and a node named
# as the case says; the child prints, last, the exception line the
# interpreter itself would print for what the tick raised.
RAISING = r"""
import json, sys, traceback, tavik

case = sys.argv[1]

class BrokenStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")

def chain(depth):
    error = ValueError("level 0")
    for level in range(1, depth):
        try:
            raise error
        except ValueError as cause:
            error = ValueError(f"level {level}")
            error.__cause__ = cause
    return error

def raised():
    if case == "module_class":
        json.loads("{")
    return {"empty": ValueError(), "broken_str": BrokenStr("x"), "huge": ValueError("H" * 20000 + "END"),
            "deep_cause": chain(1000), "forged_name": ValueError("boom"), "scheduler_name": ValueError("boom")}[case]

class Node:
    name = "nl\nFORGED\x1b[2J\u2028x" if case == "forged_name" else "wheel"
    def init(self): pass
    def tick(self):
        try:
            raise raised()
        except BaseException as e:
            Node.line = traceback.format_exception_only(e)[-1].rstrip("\n")
            raise

s = tavik.Scheduler(name="  a\nb  " if case == "scheduler_name" else "rover", verbose=False)
s.add(Node(), failure_policy="fatal")
s.run_for(5.0)
print("LINE " + Node.line)
"""


def run_raising(tmp_path, case):
    return run_reporting(tmp_path, RAISING, case)


@pytest.mark.parametrize("case, line", [("module_class", "json.decoder.JSONDecodeError: Expecting property name "
                                                          "enclosed in double quotes: line 1 column 2 (char 1)"),
                                        ("empty", "ValueError"), ("broken_str", "BrokenStr: <exception str() failed>")])
def test_the_exception_line_is_the_interpreters(tmp_path, case, line):
    child, lines = run_raising(tmp_path, case)
    assert child.stdout.splitlines()[-1] == f"LINE {line}", child.stdout
    failure = f"Python node 'wheel' tick failed: {line} | "
    assert lines[5].startswith(f"Panic: {failure}"), lines[5]
    (error_line,) = [text for text in child.stderr.splitlines() if text.startswith("[ERROR] [wheel] ")]
    assert failure in error_line, error_line
    said = [text for text in child.stdout.splitlines() if "Node 'wheel' failed: " in text]
    assert said and said[0].endswith(f"Python node 'wheel' tick failed: {line}"), child.stdout


@pytest.mark.parametrize("case, first", [("huge", "ValueError: " + "H" * 20000 + "END | "),
                                         ("deep_cause", "ValueError: level 999 | ")])
def test_a_long_failure_text_is_reported_whole(tmp_path, case, first):
    child, lines = run_raising(tmp_path, case)
    panic = lines[5]
    assert panic.startswith(f"Panic: Python node 'wheel' tick failed: {first}"), panic[:200]
    assert "more bytes)" not in panic
    if case == "deep_cause":
        # Every link of the chain, from its root to the exception raised.
        assert all(f"ValueError: level {level} | " in panic for level in range(999)), panic[-200:]
        assert panic.endswith("ValueError: level 999"), panic[-200:]
    (error_line,) = [text for text in child.stderr.splitlines() if text.startswith("[ERROR] [wheel] ")]
    assert panic[len("Panic: "):] in error_line


def test_a_scheduler_name_is_shown_whole(tmp_path):
    child, lines = run_raising(tmp_path, "scheduler_name")
    assert lines[1] == "Scheduler:   a\\x0ab  ", lines[1]
    assert "Scheduler:   a\\x0ab  " in child.stderr.splitlines(), child.stderr


def test_a_node_name_forges_no_line(tmp_path):
    child, lines = run_raising(tmp_path, "forged_name")
    shown = "nl\\x0aFORGED\\x1b[2J\\u2028x"
    assert lines[5].startswith(f"Panic: Python node '{shown}' tick failed: ValueError: boom | "), lines[5]
    for stream in (child.stdout, child.stderr):
        # Nothing a terminal acts on, and no line the name began.
        assert "\x1b" not in stream and "\u2028" not in stream, stream
        assert not [text for text in stream.splitlines() if text.lstrip().startswith("FORGED")], stream
    (error_line,) = [text for text in child.stderr.splitlines() if text.startswith(f"[ERROR] [{shown}] ")]
    assert f"Python node '{shown}' tick failed: ValueError: boom | " in error_line, error_line
    said = [text for text in child.stdout.splitlines() if f"Node '{shown}' failed: " in text]
    assert said and said[0].endswith(f"Python node '{shown}' tick failed: ValueError: boom"), child.stdout

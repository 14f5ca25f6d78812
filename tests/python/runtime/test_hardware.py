"""The hardware submodule: driver entries of the project manifest loaded into
instances of classes registered from Python, or into NodeParams; the robot
name; and NodeParams' conversions. Loading never imports or runs what the
manifest names. The driver registry lives for the process, so each test
registers under names of its own."""

import os
import pathlib
import subprocess
import sys
import uuid

import pytest

import tavik
from helpers import held_files_left, run_in_own_namespace
from tavik import _tavik

hardware = _tavik.hardware
pytestmark = pytest.mark.usefixtures("project_dir")


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:8]}"


def write_manifest(directory, text):
    path = directory / "tavik.toml"
    path.write_text(text)
    return path


class Driver:
    def __init__(self, params):
        self.params = params


def test_the_submodule_under_both_names():
    import tavik._tavik.drivers as drivers
    import tavik._tavik.hardware as hw

    assert drivers is hw is hardware is sys.modules["tavik._tavik.drivers"]
    assert hardware.__all__ == ["load", "load_from", "register_driver", "robot_name", "robot_name_from", "NodeParams"]
    assert hardware.__doc__ == "TAVIK hardware configuration and node loading support."
    assert "hardware" in _tavik.__all__
    assert hardware.load_from.__text_signature__ == "(path)"
    assert hardware.register_driver.__doc__.startswith("Register a Python node class by name.\n\n")


def test_entries_without_a_class_come_back_as_node_params(project_dir):
    cam, lidar = unique("camera"), unique("lidar")
    write_manifest(project_dir, f'[hardware.lidar]\nuse = "{lidar}"\nport = "/dev/ttyUSB0"\n'
                                f'[hardware.cam]\nuse = "{cam}"\nfps = 30\n')
    entries = hardware.load_from(path="tavik.toml")
    assert [name for name, _ in entries] == ["cam", "lidar"]
    assert all(isinstance(obj, hardware.NodeParams) for _, obj in entries)
    assert entries[0][1]["fps"] == 30 and entries[1][1]["port"] == "/dev/ttyUSB0"
    assert [n for n, _ in hardware.load()] == ["cam", "lidar"]


def test_registered_classes_are_built_with_the_entry_parameters(project_dir):
    cam = unique("camera")
    write_manifest(project_dir, f'[hardware.cam]\nuse = "{cam}"\nfps = 30\n[hardware.other]\nnode = "{cam}"\n')
    hardware.register_driver(cam, Driver)
    first = hardware.load_from("tavik.toml")
    assert type(first[0][1]) is Driver and first[0][1].params["fps"] == 30
    assert type(first[1][1]) is Driver and len(first[1][1].params) == 0  # any source key matches

    class Replacement(Driver):
        pass

    hardware.register_driver(name=cam, cls=Replacement)
    again = hardware.load_from("tavik.toml")
    assert type(again[0][1]) is Replacement
    assert type(first[0][1]) is Driver  # objects already returned stay as they were


def test_an_exec_entry_is_matched_only_by_its_exec_text(project_dir):
    command = unique("run")
    write_manifest(project_dir, f'[hardware.proc]\nexec = "{command}"\n')
    hardware.register_driver(command, Driver)
    assert isinstance(hardware.load_from("tavik.toml")[0][1], hardware.NodeParams)
    hardware.register_driver(f"exec:{command}", Driver)
    assert type(hardware.load_from("tavik.toml")[0][1]) is Driver


def test_a_failing_class_aborts_the_load(project_dir):
    good, bad = unique("good"), unique("bad")
    write_manifest(project_dir, f'[hardware.a]\nuse = "{good}"\n[hardware.b]\nuse = "{bad}"\n')
    built = []

    class Good(Driver):
        def __init__(self, params):
            super().__init__(params)
            built.append(self)

    class Boom(Exception):
        pass

    def bad_driver(params):
        raise Boom("no device")

    hardware.register_driver(good, Good)
    hardware.register_driver(bad, bad_driver)
    with pytest.raises(Boom, match="^no device$"):
        hardware.load_from("tavik.toml")
    assert len(built) == 1


def test_a_class_may_register_while_it_is_built(project_dir):
    first, later = unique("first"), unique("later")
    write_manifest(project_dir, f'[hardware.a]\nuse = "{first}"\n[hardware.b]\nuse = "{later}"\n')

    def registering(params):
        hardware.register_driver(later, Driver)
        return "made"

    hardware.register_driver(first, registering)
    entries = hardware.load_from("tavik.toml")
    assert entries[0] == ("a", "made") and type(entries[1][1]) is Driver


def test_loading_never_imports_what_the_manifest_names(project_dir, monkeypatch):
    module = unique("planted_driver")
    marker = project_dir / "imported"
    (project_dir / f"{module}.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    monkeypatch.syspath_prepend(str(project_dir))
    write_manifest(project_dir, "".join(f'[hardware.{key}]\n{key} = "{module}"\n'
                                        for key in ("use", "node", "package", "pip", "mirel", "exec")))
    entries = hardware.load_from("tavik.toml")
    assert len(entries) == 6 and all(isinstance(obj, hardware.NodeParams) for _, obj in entries)
    assert module not in sys.modules and not marker.exists()


def test_robot_name(project_dir):
    write_manifest(project_dir, '[robot]\nname = "rover"\n')
    assert hardware.robot_name() == "rover"
    (project_dir / "other.toml").write_text("[hardware]\n")
    assert hardware.robot_name_from("other.toml") is None
    with pytest.raises(RuntimeError) as info:
        hardware.robot_name_from("missing.toml")
    assert str(info.value).startswith("Configuration error: failed to read missing.toml: ")
    assert "hint" not in str(info.value)


README = pathlib.Path(__file__).resolve().parents[3] / "README.md"


@pytest.mark.parametrize("levels_up, found", [(9, True), (10, False)])
def test_the_manifest_search_looks_at_ten_directories(project_dir, monkeypatch, levels_up, found):
    # The working directory and the nine above it, as the README says.
    write_manifest(project_dir, '[robot]\nname = "rover"\n')
    below = project_dir.joinpath(*["below"] * levels_up)
    below.mkdir(parents=True)
    monkeypatch.chdir(below)
    if found:
        assert hardware.robot_name() == "rover"
    else:
        with pytest.raises(RuntimeError, match="tavik.toml not found in current directory or parents"):
            hardware.robot_name()
    readme = " ".join(README.read_text().split())
    assert ("the search looks at ten directories at most, the working directory and the nine above it, and stops "
            "there: a manifest further up is not found") in readme


def test_manifest_errors_raise_runtime_error(project_dir):
    with pytest.raises(RuntimeError) as info:
        hardware.load()
    assert str(info.value).endswith("use tavik.hardware.load_from() with an explicit path.")
    (project_dir / "bad.toml").write_text("[hardware\n")
    with pytest.raises(RuntimeError, match="^Configuration error: "):
        hardware.load_from("bad.toml")
    with pytest.raises(TypeError):
        hardware.load_from(b"tavik.toml")


def test_a_manifest_path_that_is_not_utf8_is_refused(project_dir):
    odd = os.fsencode(str(project_dir)) + b"/odd\xff\"dir"
    os.mkdir(odd)
    with open(odd + b"/tavik.toml", "w") as f:
        f.write("[hardware]\n")
    os.chdir(odd)
    with pytest.raises(RuntimeError) as info:
        hardware.load()
    assert str(info.value) == (f'tavik.toml path contains non-UTF8 characters: "{project_dir}/odd\\xFF\\"dir'
                               f'/tavik.toml"')


# What registers the driver, in a program whose globals hold a topic it sent on
# and an object that says when it is released.
REGISTRATIONS = {
    "class": "hardware.register_driver('lidar', Lidar)",
    "function": "hardware.register_driver('lidar', lambda node_params: Lidar(node_params))",
    "replaced": "hardware.register_driver('lidar', Lidar); hardware.register_driver(name='lidar', cls=Lidar)",
}

REGISTERING_PROGRAM = """
import tavik
from tavik import hardware

class Released:
    def __del__(self):
        print("globals released", flush=True)

released = Released()
topic = tavik.Topic(tavik.CmdVel)
topic.send(tavik.CmdVel(1.0, 0.0))

class Lidar:
    def __init__(self, node_params):
        self.port = node_params["port"]

{registration}
"""


@pytest.mark.parametrize("registration", list(REGISTRATIONS))
def test_a_registered_driver_keeps_nothing_alive_past_the_program(registration):
    child = run_in_own_namespace(REGISTERING_PROGRAM.format(registration=REGISTRATIONS[registration]),
                                 inspect=held_files_left)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "globals released\n"
    assert child.inspected == []


# --- NodeParams ---------------------------------------------------------------------

PARAMS_TOML = """
[hardware.dev]
use = "nothing_registered"
port = 8080
rate = 2.5
name = "arm"
on = true
ints = [1, 2, 3]
floats = [1, 2, 3.5]
empty = []
names = ["a", "b"]
flags = [true, false]
when = 1979-05-27T07:32:00Z
table = { a = 1 }
mixed = ["a", 1]
nested = [[1], [2]]
"""


@pytest.fixture
def params(project_dir):
    write_manifest(project_dir, PARAMS_TOML)
    return hardware.load_from("tavik.toml")[0][1]


@pytest.mark.parametrize("key, value", [("port", 8080), ("rate", 2.5), ("name", "arm"), ("on", True),
                                        ("ints", [1, 2, 3]), ("floats", [1.0, 2.0, 3.5]), ("empty", []),
                                        ("names", ["a", "b"]), ("flags", [True, False])])
def test_node_params_convert_toml_values(params, key, value):
    for got in (params.get(key), params[key], params.get_or(key, None)):
        assert got == value and type(got) is type(value)
        if isinstance(value, list):
            assert [type(v) for v in got] == [type(v) for v in value]


@pytest.mark.parametrize("key", ["when", "table", "mixed", "nested"])
def test_node_params_refuse_values_without_a_python_type(params, key):
    with pytest.raises(RuntimeError, match=f"^driver param '{key}': unsupported TOML type$"):
        params.get(key)
    with pytest.raises(RuntimeError):
        params[key]
    marker = object()
    assert params.get_or(key, marker) is marker
    assert params.has(key) and key in params


def test_node_params_mapping_surface(params):
    assert len(params) == 13 and sorted(params.keys()) == sorted(
        ["port", "rate", "name", "on", "ints", "floats", "empty", "names", "flags", "when", "table", "mixed",
         "nested"])
    assert "use" not in params  # source keys are not parameters
    # One argument: the key between single quotes, quotes included.
    for lookup in (params.get, params.__getitem__):
        with pytest.raises(KeyError) as info:
            lookup("absent")
        assert info.value.args == ("'absent'",)
    assert params.get_or(key="absent", default=None) is None
    for call in (lambda: params.get(1), lambda: 1 in params, lambda: params[None], lambda: params.has(b"x")):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        hardware.NodeParams()


def test_node_params_repr_sorts_the_keys(project_dir):
    write_manifest(project_dir, '[hardware.a]\nuse = "x"\nport = 1\nbaud = 2\n[hardware.b]\nuse = "x"\n')
    first, second = (obj for _, obj in hardware.load_from("tavik.toml"))
    assert repr(first) == "NodeParams(baud, port)"
    assert repr(second) == "NodeParams()"
    assert hardware.NodeParams.__doc__.startswith("Typed access to node config params from tavik.toml.\n\n")


# ---- hostile manifests: refused with an exception, the program going on --------------------

# Runs every reader of the manifest under an address space of 4 GiB, then
# ends with status 0 (no signal).
HOSTILE_MANIFEST_CHILD = """
import resource
from tavik import hardware
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
for call in (lambda: hardware.load_from("tavik.toml"), hardware.load, hardware.robot_name):
    try:
        call()
        print("accepted")
    except Exception as e:
        print(f"{type(e).__name__}: {e}")
print("went on")
"""


def run_manifest_readers(directory):
    done = subprocess.run([sys.executable, "-c", HOSTILE_MANIFEST_CHILD], cwd=directory, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "went on"
    return lines[:-1]


@pytest.mark.parametrize(
    "text, where",
    [
        ("z" + ".a" * 40000 + " = 1\n", "line 1, column 513"),
        ("[hardware.x]\nuse = 'a'\nz" + ".a" * 20000 + " = 1\n", "line 3, column 509"),
        ("[hardware.x" + ".a" * 100000 + "]\n", "line 1, column 521"),
        ("[[hardware.x" + ".a" * 100000 + "]]\n", "line 1, column 520"),
        ("[hardware.x]\nuse = 'a'\nv = {z" + ".a" * 20000 + " = 1}\n", "line 3, column 510"),
    ],
    ids=["key", "key_in_a_table", "header", "array_of_tables", "key_in_an_inline_table"],
)
def test_a_manifest_nested_too_deep_is_refused(project_dir, text, where):
    write_manifest(project_dir, text)
    for line in run_manifest_readers(project_dir):
        assert line.startswith("RuntimeError: Configuration error: failed to parse "), line
        assert line.endswith(f"tavik.toml: tables, keys and values nest deeper than 256 levels at {where}"), line


def nested_manifest(shape, levels):
    """A manifest whose deepest value lies `levels` levels deep."""
    names = ".".join(["t"] * (levels - 1))
    return {
        "key": f"[hardware.x]\nuse = 'a'\n{'.'.join(['k'] * (levels - 2))} = 1\n",
        "header": f"[{names}]\nk = 1\n",
        "array_of_tables": f"[[{names}]]\n",
        "arrays": "v = " + "[" * (levels - 1) + "]" * (levels - 1) + "\n",
    }[shape]


@pytest.mark.parametrize("shape", ["key", "header", "array_of_tables", "arrays"])
def test_the_nesting_limit_is_256_levels(project_dir, shape):
    write_manifest(project_dir, nested_manifest(shape, 256))
    hardware.load_from("tavik.toml")
    write_manifest(project_dir, nested_manifest(shape, 257))
    with pytest.raises(RuntimeError, match="nest deeper than 256 levels at line "):
        hardware.load_from("tavik.toml")


def test_dots_and_brackets_inside_strings_and_comments_are_not_nesting(project_dir):
    dots = "." * 1000
    write_manifest(project_dir, f'# [{dots}]\n[hardware."cam{dots}"]\nuse = "x{dots}"  # a{dots}\n'
                                f"notes = '''\n[[{dots}]]\n{{{{{{\n'''\nlimits = [1.5, 2.5e3, \"[{{\"]\n")
    ((name, params),) = hardware.load_from("tavik.toml")
    assert name == "cam" + dots and params["notes"].startswith("[[")


def test_a_manifest_above_the_size_limit_is_refused(project_dir):
    with open(project_dir / "tavik.toml", "wb") as f:
        f.truncate(6 << 30)  # sparse: no disk space taken
    lines = run_manifest_readers(project_dir)
    assert lines[0] == "RuntimeError: Configuration error: failed to read tavik.toml: file too large (6144.0 MiB, " \
                       "max 16 MiB): tavik.toml"
    assert all(line.startswith("RuntimeError: Configuration error: failed to read ") for line in lines)


# ---- every form of the text, as the TOML reader reads it ------------------------------------

# Each reader of the manifest in the working directory, one line each: what it
# gave (driver names, robot name) or the exception; then "went on".
FORMS_CHILD = """
import resource
from tavik import hardware
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
for call in (lambda: [e[0] for e in hardware.load_from("tavik.toml")], lambda: [e[0] for e in hardware.load()],
             hardware.robot_name):
    try:
        print("accepted", call())
    except Exception as e:
        print(f"{type(e).__name__}: {e}")
print("went on")
"""

MARK = b"\xef\xbb\xbf"


def chained_arrays_of_tables(headers):
    """[[hardware.dev.a]], [[hardware.dev.a.a]], ...: the reader nests an
    array and its table for every name."""
    return b"".join(b"[[hardware.dev" + b".a" * i + b"]]\n" for i in range(1, headers + 1))


def header_levels(levels, newline=b"\n"):
    """A header with a key `levels` levels deep."""
    return b"[hardware" + b".t" * (levels - 2) + b"]" + newline + b"k = 1" + newline


DEEP = ["RuntimeError"] * 3
LEGIT = b'[robot]\r\nname = "r2"\r\n[hardware.cam]\r\nuse = "camera"\r\nport = "/dev/video0"\r\n'
# name: (manifest bytes, what the three readers give: "RuntimeError" for the
# nesting refusal, else their results)
MANIFEST_FORMS = {
    "mark_header": (MARK + b"[hardware.x" + b".a" * 100000 + b"]\nv = 1\n", DEEP),
    "mark_array_of_tables": (MARK + b"[[hardware.x" + b".a" * 100000 + b"]]\n", DEEP),
    "mark_crlf_header": (MARK + b"[robot]\r\nname = 'r'\r\n[hardware.x" + b".a" * 100000 + b"]\r\nv = 1\r\n", DEEP),
    "crlf_header": (b"[robot]\r\nname = 'r'\r\n[hardware.x" + b".a" * 100000 + b"]\r\n", DEEP),
    "mark_quoted_header": (MARK + b'["hardware".\'x\'' + b'."a"' * 50000 + b"]\n", DEEP),
    "mark_blanks_in_header": (MARK + b"[ hardware . x" + b" .\ta" * 50000 + b" ]\n", DEEP),
    "mark_dotted_key": (MARK + b"[hardware.x]\nuse = 'a'\nz" + b" . a" * 40000 + b" = 1\n", DEEP),
    "mark_inline_table": (MARK + b"[hardware.x]\nuse = 'a'\nv = {z" + b".a" * 40000 + b" = 1}\n", DEEP),
    "mark_arrays": (MARK + b"[hardware.x]\nuse = 'a'\nv = " + b"[" * 100000 + b"\n", DEEP),
    "mark_array_of_inline_tables": (MARK + b"v = " + b"[{a = " * 50000 + b"\n", DEEP),
    # 252 headers: 507 levels as the reader builds them.
    "chained_arrays_of_tables": (chained_arrays_of_tables(252), DEEP),
    "mark_chained_arrays_of_tables": (MARK + chained_arrays_of_tables(252), DEEP),
    "mark_header_at_the_limit": (MARK + header_levels(256, b"\r\n"), ["accepted []", "accepted []", "accepted None"]),
    "mark_header_past_the_limit": (MARK + header_levels(257, b"\r\n"), DEEP),
    "mark_crlf_manifest": (MARK + LEGIT, ["accepted ['cam']", "accepted ['cam']", "accepted r2"]),
    "crlf_manifest": (LEGIT, ["accepted ['cam']", "accepted ['cam']", "accepted r2"]),
    "chained_arrays_within_the_limit": (chained_arrays_of_tables(40) + b"[hardware.cam]\nuse = 'c'\n",
                                        ["accepted ['cam']", "accepted ['cam']", "accepted None"]),
}


@pytest.fixture(scope="module")
def manifest_forms(tmp_path_factory):
    """Every manifest of MANIFEST_FORMS read by FORMS_CHILD in a program of its
    own, all at once: case -> (exit status, output, errors)."""
    started = {}
    try:
        for case, (text, _) in MANIFEST_FORMS.items():
            directory = tmp_path_factory.mktemp(case)
            (directory / "tavik.toml").write_bytes(text)
            started[case] = subprocess.Popen([sys.executable, "-c", FORMS_CHILD], cwd=directory,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        done = {}
        for case, child in started.items():
            out, err = child.communicate(timeout=120)
            done[case] = (child.returncode, out, err)
        return done
    finally:
        for child in started.values():
            if child.poll() is None:
                child.kill()
                child.wait()


@pytest.mark.parametrize("case", list(MANIFEST_FORMS))
def test_every_form_of_a_manifest_is_counted_as_the_reader_nests_it(manifest_forms, case):
    status, out, err = manifest_forms[case]
    assert status == 0, f"the readers ended with status {status}: {err[-2000:]}"
    lines = out.splitlines()
    assert lines[-1] == "went on", out
    for line, expected in zip(lines[:-1], MANIFEST_FORMS[case][1], strict=True):
        if expected == "RuntimeError":
            assert line.startswith("RuntimeError: Configuration error: failed to parse "), line
            assert "tables, keys and values nest deeper than 256 levels at line " in line, line
        else:
            assert line == expected

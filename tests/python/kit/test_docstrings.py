"""Docstrings name only what a Python program has: every `Class.attr`,
`tavik.name`, method call, back-quoted name and constant they mention
resolves to something the package, a library they use in an example or the
node interface has; none spells a name the C++ way (`scope::name`), and none
describes the class by what it wraps instead of by what it does."""

import builtins
import importlib
import inspect
import re

import pytest

import tavik
from tavik import _tavik

# Names a docstring may use that the package does not define: what a node
# object itself has, scheduling classes of the operating system.
NODE_INTERFACE = {"name", "rate", "init", "tick", "shutdown", "enter_safe_state", "is_safe_state"}
OS_NAMES = {"SCHED_FIFO", "SCHED_DEADLINE", "SCHED_OTHER"}
# Modules examples call into, by the name they use; a docstring's own
# "import x" lines add to them.
EXAMPLE_MODULES = {"np": "numpy", "numpy": "numpy", "time": "time", "math": "math"}
IMPLEMENTATION_WORDS = re.compile(r"Python wrapper|wrapper for|tavik_core|\b(?:u8|u16|u32|u64|i32|i64|usize)\b")
# Docstrings whose wording is fixed as it is, implementation words and all.
FIXED_WORDING = {"_tavik.Transform": "Python wrapper for Transform",
                 "_tavik.SegmentationMask.data_size_u16": "Size of the u16 data array (for instance/panoptic masks).",
                 "_tavik.Priority.from_string": "Parse a priority string into a u32 value",
                 "_tavik.Priority.to_string": "Convert a u32 priority to a descriptive string"}


def docstrings():
    seen = set()

    def walk(obj, path, depth):
        if id(obj) in seen or depth > 3:
            return
        seen.add(id(obj))
        if isinstance(getattr(obj, "__doc__", None), str):
            yield path, obj.__doc__, obj
        if inspect.ismodule(obj) or inspect.isclass(obj):
            for name in dir(obj):
                if name.startswith("__"):
                    continue
                value = getattr(obj, name, None)
                if inspect.ismodule(value) and not value.__name__.startswith("tavik"):
                    continue
                if isinstance(value, (int, float, str, bytes, list, dict, tuple)) or value is None:
                    continue
                yield from walk(value, f"{path}.{name}", depth + 1)

    yield from walk(_tavik, "_tavik", 0)
    # A class no module exports: what Scheduler.node returns.
    yield from walk(type(tavik.Scheduler().node(object())), "_tavik.NodeBuilder", 1)


def classes():
    found = {}
    for module in (_tavik, _tavik.perception, _tavik.hardware):
        found.update({n: c for n, c in vars(module).items() if inspect.isclass(c)})
    found["NodeBuilder"] = type(tavik.Scheduler().node(object()))
    return found


def parameter_names(docs):
    """Every parameter of every function and class the docstrings belong to."""
    names = set()
    for _, _, obj in docs:
        try:
            names |= set(inspect.signature(obj).parameters)
        except (TypeError, ValueError):
            pass
    return names


def resolves(chain, root):
    for part in chain:
        if not hasattr(root, part):
            return False
        root = getattr(root, part)
    return True


def module_named(name, doc):
    imported = set(re.findall(r"^\s*import (\w+)$", doc, re.M))
    if name not in EXAMPLE_MODULES and name not in imported:
        return None
    return importlib.import_module(EXAMPLE_MODULES.get(name, name))


def unresolved(doc, known, members, parameters):
    """The names in `doc` that resolve to nothing."""
    for m in re.finditer(r"\b([A-Z][A-Za-z0-9]*)\.([A-Za-z_][A-Za-z0-9_]*)", doc):
        cls = known.get(m.group(1))
        if cls is not None and not hasattr(cls, m.group(2)):
            yield m.group(0)
    for m in re.finditer(r"\btavik\.([A-Za-z_][\w.]*\w)", doc):
        if not resolves(m.group(1).split("."), tavik):
            yield m.group(0)
    for m in re.finditer(r"\b([a-z_][A-Za-z0-9_]*)\.([A-Za-z_][A-Za-z0-9_]*)\(", doc):
        receiver, method = m.groups()
        if receiver == "tavik":
            continue  # checked above
        module = module_named(receiver, doc)
        if (module is not None and not hasattr(module, method)) or (module is None and method not in members):
            yield m.group(0)
    for m in re.finditer(r"`+([A-Za-z_]\w*)(?:\(\))?`+", doc):
        name = m.group(1)
        if not (hasattr(builtins, name) or hasattr(tavik, name) or name in members or name in parameters
                or name in NODE_INTERFACE):
            yield m.group(0)
    for m in re.finditer(r"\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b", doc):
        if m.group(0) not in members and m.group(0) not in OS_NAMES and not m.group(0).startswith("TAVIK_"):
            yield m.group(0)
    yield from (m.group(0) for m in re.finditer(r"\w::\w+", doc))
    yield from (m.group(0) for m in re.finditer(IMPLEMENTATION_WORDS, doc))


def test_docstrings_name_what_exists():
    known = classes()
    members = set().union(*(dir(c) for c in known.values()))
    docs = list(docstrings())
    parameters = parameter_names(docs)
    wrong = [(path, name) for path, doc, _ in docs if FIXED_WORDING.get(path) != doc
             for name in unresolved(doc, known, members, parameters)]
    assert len(docs) > 500
    assert wrong == []


# What the check finds: each of these names nothing the package has.
UNRESOLVED = [
    ("Use `tavik.Node` with budget=300 * tavik.us", ["tavik.Node", "tavik.us"]),
    ("an earlier example used `Scheduler.nodes`", ["Scheduler.nodes"]),
    ("Transpose (2D only): t.T or t.transpose()", ["t.transpose("]),
    ("- PRIORITY_CRITICAL = 0", ["PRIORITY_CRITICAL"]),
    ("supports the `metadata` methods", ["`metadata`"]),
    ("import struct\nstruct.packs('<f', 1.0)", ["struct.packs("]),
    ("Python wrapper for TensorPool; priorities are u32 values", ["Python wrapper", "u32"]),
    ("tavik_core::Scheduler", ["tavik_core", "e::Scheduler"]),
]


def test_the_check_finds_names_that_do_not_resolve():
    known = classes()
    members = set().union(*(dir(c) for c in known.values()))
    for doc, names in UNRESOLVED:
        assert sorted(unresolved(doc, known, members, set())) == sorted(names), doc
    assert list(unresolved("sched.node(motor).rate(1000.0).on_miss(tavik.Miss.SAFE_MODE).build() with "
                           "`enter_safe_state()`, `run()`, time.time() and\nimport struct\nstruct.pack('<f', 25.0)",
                           known, members, set())) == []


# Docstrings whose words are fixed: each as it reads, line breaks included.
WORDED = {
    "Priority.from_string": (lambda: tavik.Priority.from_string, "Parse a priority string into a u32 value"),
    "Priority.to_string": (lambda: tavik.Priority.to_string, "Convert a u32 priority to a descriptive string"),
    "Scheduler.tick_once": (lambda: tavik.Scheduler.tick_once,
                            "Execute exactly ONE tick cycle across all nodes, then return.\n\n"
                            "Core `tick()` runs continuously (until stop); this calls core\n"
                            "`tick_once()` for a single cycle."),
    "hardware.robot_name": (lambda: tavik.hardware.robot_name,
                            "The robot's name, from the ``name`` key of the ``[robot]`` table in tavik.toml.\n\n"
                            "The runtime names nothing after it: a program may use it in its own topic\n"
                            "names, the robot name, sensor and data type joined by dots\n"
                            "(\"rover.front_lidar.scan\").\n\n"
                            "Returns ``None`` when the manifest has no ``[robot]`` table."),
}


@pytest.mark.parametrize("name", WORDED)
def test_a_docstring_with_fixed_words_reads_as_they_are(name):
    obj, doc = WORDED[name]
    assert obj().__doc__ == doc

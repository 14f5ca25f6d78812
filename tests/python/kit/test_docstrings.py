"""Docstrings name only what a Python program has: every `Class.method(`
they mention exists, every `.method()` they mention is a method of some class,
and none spells a name the C++ way (`scope::name`)."""

import inspect
import re

from tavik import _tavik


def docstrings():
    seen = set()

    def walk(obj, path, depth):
        if id(obj) in seen or depth > 3:
            return
        seen.add(id(obj))
        if isinstance(getattr(obj, "__doc__", None), str):
            yield path, obj.__doc__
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


def classes():
    found = {}
    for module in (_tavik, _tavik.perception, _tavik.hardware):
        found.update({n: c for n, c in vars(module).items() if inspect.isclass(c)})
    return found


def test_docstrings_name_what_exists():
    known = classes()
    wrong = []
    count = 0
    for path, doc in docstrings():
        count += 1
        for m in re.finditer(r"\b([A-Z][A-Za-z0-9]*)\.([a-z_][a-z0-9_]*)\(", doc):
            cls = known.get(m.group(1))
            if cls is not None and not hasattr(cls, m.group(2)):
                wrong.append((path, m.group(0)))
        for m in re.finditer(r"`\.([a-z_][a-z0-9_]*)\(", doc):
            if not any(hasattr(c, m.group(1)) for c in known.values()):
                wrong.append((path, m.group(0)))
        wrong += [(path, m.group(0)) for m in re.finditer(r"\w::\w+", doc)]
    assert count > 500
    assert wrong == []

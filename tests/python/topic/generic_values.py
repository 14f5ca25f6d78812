"""Values that fight the generic-topic packer, shared by the topic tests and
the sanitized embedded-interpreter test of the packer."""

import itertools


class EmptiesOnIteration(set):
    """A set whose iteration empties `victim`, a container that holds it."""

    victim = None

    def __iter__(self):
        self.victim.clear()
        return super().__iter__()


class Endless(set):
    """A set whose iteration never ends."""

    def __iter__(self):
        return itertools.count()


def hostile(shape):
    """A value holding an EmptiesOnIteration set, and what it must arrive as.
    Every other item is held by its container alone, so emptying that
    container frees it. Shapes: "list", "dict", "outer list"."""
    s = EmptiesOnIteration({7})
    if shape == "list":
        value = [float("1.5"), s, "x" * 10, [2]]
        s.victim = value
        return value, [1.5, [7], "x" * 10, [2]]
    if shape == "dict":
        value = {"a": float("1.5"), "b": s, "c": [2], "d": "y" * 10}
        s.victim = value
        return value, {"a": 1.5, "b": [7], "c": [2], "d": "y" * 10}
    inner = [s, [3]]
    value = [inner, {"k": "z" * 10}, [4]]
    s.victim = value  # the outer list, while the inner one is being packed
    return value, [[[7], [3]], {"k": "z" * 10}, [4]]


def shared_references(levels):
    """A list of 2**levels leaves reached through shared references."""
    x = []
    for _ in range(levels):
        x = [x, x]
    return x

"""Cost of constructing a CmdVel and reading one of its properties, beside a
plain Python object with __slots__ holding the same three values.

Run after `make install`:  .venv/bin/python bench/bench_message_class.py
Prints nanoseconds per operation (best of several repeats); never fails.
"""

import timeit

from tavik import CmdVel


class PlainCmdVel:
    __slots__ = ("linear", "angular", "timestamp_ns")

    def __init__(self, linear, angular, timestamp_ns=0):
        self.linear = linear
        self.angular = angular
        self.timestamp_ns = timestamp_ns


CASES = [
    ("construct positional", "CmdVel(1.5, 0.3)", "PlainCmdVel(1.5, 0.3)"),
    ("construct keywords", "CmdVel(linear=1.5, angular=0.3, timestamp_ns=7)",
     "PlainCmdVel(linear=1.5, angular=0.3, timestamp_ns=7)"),
    ("read property", "m.linear", "p.linear"),
    ("write property", "m.linear = 0.5", "p.linear = 0.5"),
]


def best_ns(stmt, number=200_000, repeat=7):
    env = {"CmdVel": CmdVel, "PlainCmdVel": PlainCmdVel,
           "m": CmdVel(1.5, 0.3), "p": PlainCmdVel(1.5, 0.3)}
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number * 1e9


def main():
    print(f"{'operation':<22}{'CmdVel ns':>12}{'__slots__ ns':>14}{'ratio':>8}")
    for name, ours, plain in CASES:
        a = best_ns(ours)
        b = best_ns(plain)
        print(f"{name:<22}{a:>12.1f}{b:>14.1f}{a / b:>8.2f}")


if __name__ == "__main__":
    main()

"""Helpers for the table-driven message-class tests: the error a call raises
(type, text and notes) and checks on current time stamps."""

import time

import pytest


class Raises:
    """Expected failure: exception type name, its text, and the note naming
    the parameter (None when no note is expected)."""

    def __init__(self, kind, text, note=None):
        self.kind, self.text, self.note = kind, text, note

    def check(self, call):
        with pytest.raises(BaseException) as info:
            call()
        e = info.value
        assert type(e).__name__ == self.kind, repr(e)
        assert str(e) == self.text, f"{str(e)!r} != {self.text!r}"
        notes = getattr(e, "__notes__", [])
        if self.note is None:
            assert notes == []
        else:
            assert notes == [f"while processing '{self.note}'"]

    def __repr__(self):
        return f"Raises({self.kind}: {self.text})"


def check_case(call, expected):
    """A case of a table: either an expected failure or the value the call
    returns (compared with ==, NaN matching NaN)."""
    if isinstance(expected, Raises):
        expected.check(call)
        return
    got = call()
    if isinstance(expected, float) and expected != expected:
        assert got != got
    else:
        assert got == expected, f"{got!r} != {expected!r}"


def is_now_ns(stamp, slack_ns=5_000_000_000):
    """True when a nanosecond stamp lies within a few seconds of the wall clock."""
    return abs(stamp - time.time_ns()) <= slack_ns


def is_now_s(stamp, slack_s=5):
    return abs(stamp - int(time.time())) <= slack_s

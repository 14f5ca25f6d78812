"""Params: dictionary-like access to a runtime parameter store, the value
conversions both ways, the parameter file and its change log. Every test
runs in a fresh working directory (the store reads and writes
.tavik/config/params.yaml and .tavik/logs/param_changes.log there)."""

import collections.abc
import dataclasses
import json
import math
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tavik

pytestmark = pytest.mark.usefixtures("project_dir")

LOG_LINE = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] "


def test_a_fresh_store_holds_the_defaults():
    p = tavik.Params()
    assert len(p) == 13 and repr(p) == "Params(13 keys)"
    keys = p.keys()
    assert keys == sorted(keys) and keys[0] == "acceleration_limit" and keys[-1] == "tick_rate"
    assert list(p) == keys
    assert p["tick_rate"] == 30 and type(p["tick_rate"]) is int
    assert p["pid_kp"] == 1.0 and type(p["pid_kp"]) is float
    assert "pid_kp" in p and p.has("pid_kp") and not p.has("nope")


def test_absent_names():
    p = tavik.Params()
    marker = object()
    assert p.get("nope") is None
    assert p.get("nope", marker) is marker
    assert p.get(key="nope", default=marker) is marker
    # One argument: the key between single quotes, quotes included.
    for key in ("nope", "pid kp", "it's"):
        with pytest.raises(KeyError) as info:
            p[key]
        assert info.value.args == (f"'{key}'",)


class Seq(collections.abc.Sequence):
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return i * 10


class Map(collections.abc.Mapping):
    def __iter__(self):
        return iter(["b", "a"])

    def __len__(self):
        return 2

    def __getitem__(self, k):
        return k.upper()


@dataclasses.dataclass
class Gains:
    kp: float = 1.5
    limits: tuple = (1, 2)


class IntLike(int):
    pass


@pytest.mark.parametrize(
    "value, stored",
    [
        (True, True),
        (False, False),
        (None, None),
        (math.nan, math.nan),
        (math.inf, math.inf),
        (-math.inf, -math.inf),
        (-2**63, -2**63),
        (2**64 - 1, 2**64 - 1),
        (IntLike(7), 7),
        (2.5, 2.5),
        ("text", "text"),
        ({"a": [1, 2.5, "s"]}, {"a": [1, 2.5, "s"]}),
        ((1, 2), [1, 2]),
        ({3}, [3]),
        (frozenset(["x"]), ["x"]),
        (Seq(), [0, 10]),
        (Map(), {"a": "A", "b": "B"}),
        (Gains(), {"kp": 1.5, "limits": [1, 2]}),
        ([[[]]], [[[]]]),
    ],
)
def test_values_convert_both_ways(value, stored):
    p = tavik.Params()
    p["v"] = value
    got = p["v"]
    assert same(got, stored), got  # maps come back in key order


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def self_containing():
    value = []
    value.append(value)
    return value


@pytest.mark.parametrize(
    "value, text",
    [
        (2**64, "number out of range"),
        (-2**63 - 1, "number out of range"),
        (2**200, "int too big to convert"),
        ({1: 2}, "keys of a mapping must be str, got a key of type 'int'"),
        ({"a": {(2, 3): 3}}, "keys of a mapping must be str, got a key of type 'tuple'"),
        (b"raw", "invalid type: byte array, expected any valid JSON value"),
        (bytearray(b"raw"), "invalid type: byte array, expected any valid JSON value"),
        (object(), "unsupported type: object"),
        (np.zeros(3), "unsupported type: ndarray"),
        (Gains, "unsupported type: type"),
        (self_containing(), "value nests deeper than 128 levels"),
        (nested(200), "value nests deeper than 128 levels"),
        (nested(128), "value nests deeper than 128 levels"),  # 129 lists
        ({"a": nested(127)}, "value nests deeper than 128 levels"),
        ("\ud800", None),
    ],
)
def test_values_that_cannot_be_stored(value, text):
    p = tavik.Params()
    with pytest.raises(RuntimeError) as info:
        p["v"] = value
    if text is not None:
        assert str(info.value) == text
    assert "v" not in p


def test_a_converted_list_is_a_snapshot():
    items = [1.0, 2.0]

    class Grower(collections.abc.Sequence):
        def __len__(self):
            items.clear()  # the outer list changes while it is converted
            return 0

        def __getitem__(self, i):
            raise IndexError(i)

    items.append(Grower())
    p = tavik.Params()
    p["v"] = items
    assert p["v"] == [1.0, 2.0, []]


def test_names_must_be_str():
    p = tavik.Params()
    for call in (lambda: 1 in p, lambda: p[1], lambda: p.get(1), lambda: p.has(b"k"), lambda: p.remove(None)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        p[2] = 1


def test_removing_and_resetting():
    p = tavik.Params()
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del p["pid_kp"]
    assert p.remove("pid_kp") is True and p.remove("pid_kp") is False
    p["extra"] = 1
    assert len(p) == 13
    assert p.reset() is None
    assert len(p) == 13 and "extra" not in p and p["pid_kp"] == 1.0


def test_iteration_follows_a_snapshot():
    p = tavik.Params()
    it = iter(p)
    assert iter(it) is it
    p["zzz_new"] = 1
    p.remove("acceleration_limit")
    names = list(it)
    assert "zzz_new" not in names and "acceleration_limit" in names and len(names) == 13


def test_round_trip_through_the_parameter_file_with_the_change_log(project_dir):
    p = tavik.Params()
    p["pid_kp"] = 2.5
    p["mode"] = {"gains": [1, 2.5], "name": "fast"}
    assert p.save() is None
    saved = (project_dir / ".tavik/config/params.yaml").read_text()
    assert "pid_kp: 2.5\n" in saved

    again = tavik.Params()
    assert again["pid_kp"] == 2.5 and again["mode"] == {"gains": [1, 2.5], "name": "fast"}
    assert again["tick_rate"] == 30 and type(again["tick_rate"]) is int

    log = (project_dir / ".tavik/logs/param_changes.log").read_text().splitlines()
    assert re.fullmatch(LOG_LINE + r"pid_kp: 1\.0 -> 2\.5", log[0]), log
    assert re.fullmatch(LOG_LINE + r'mode: \(none\) -> \{"gains":\[1,2\.5\],"name":"fast"\}', log[1]), log


def test_infinities_and_nan_stay_floats_through_set_save_load_and_the_change_log(project_dir):
    p = tavik.Params()
    changes = {
        "pid_kp": math.inf,
        "floor": -math.inf,
        "unknown": math.nan,
        "limits": {"band": [-math.inf, 0.5, math.inf], "gap": math.nan},
    }
    for name, value in changes.items():
        p[name] = value
        assert same(p[name], value), name  # before any save
    p.save()
    saved = (project_dir / ".tavik/config/params.yaml").read_text()
    for line in ("pid_kp: .inf", "floor: -.inf", "unknown: .nan"):
        assert line + "\n" in saved, saved
    again = tavik.Params()
    for name, value in changes.items():
        assert same(again[name], value), name

    # The log holds the values as JSON readers that accept NaN and Infinity read them.
    log = (project_dir / ".tavik/logs/param_changes.log").read_text().splitlines()
    assert re.fullmatch(LOG_LINE + r"pid_kp: 1\.0 -> Infinity", log[0]), log
    for line, (name, value) in zip(log, changes.items()):
        logged = line.split(f"] {name}: ", 1)[1].split(" -> ")[1]
        assert same(json.loads(logged), value), line


@pytest.mark.parametrize("text", [".inf", "+.inf", ".Inf", "-.INF", ".nan", ".NaN", "!!float .inf", "1e999"])
def test_infinities_and_nan_in_a_parameter_file_read_as_floats(project_dir, text):
    (project_dir / "tuning.yaml").write_text(f"x: {text}\n")
    got = tavik.Params("tuning.yaml")["x"]
    assert type(got) is float and not math.isfinite(got)
    assert math.isnan(got) == ("nan" in text.lower())
    assert (got < 0) == text.startswith("-")


def test_an_extra_file_is_layered_last_and_never_saved_to(project_dir, monkeypatch):
    monkeypatch.setenv("TAVIK_PARAM_MAX_SPEED", "4.5")
    monkeypatch.setenv("TAVIK_PARAM_PID_KP", "9")
    extra = project_dir / "tuning.yaml"
    extra.write_text("pid_kp: 3\n")
    assert tavik.Params(path="missing.yaml")["pid_kp"] == 9  # a missing file changes nothing
    p = tavik.Params(str(extra))
    assert p["pid_kp"] == 3 and type(p["pid_kp"]) is int
    assert p["max_speed"] == 4.5
    p.save()
    assert extra.read_text() == "pid_kp: 3\n"
    assert "pid_kp: 3\n" in (project_dir / ".tavik/config/params.yaml").read_text()


# A passed file that does not parse: TypeError, the file at its place:
# ValueError; either way the reader's account and what became of the read.
YAML_HINT = "\n  hint: YAML serialization failed. Check indentation and that all values are YAML-compatible."


def test_bad_files_raise_the_converted_errors(project_dir):
    why = "end of sequence flow not found at line 2, column 1"
    (project_dir / "broken.yaml").write_text("a: [1,\n")
    with pytest.raises(TypeError) as info:
        tavik.Params("broken.yaml")
    assert str(info.value) == (f"Serialization error: YAML error: parameter file broken.yaml is malformed: {why}. "
                               "Nothing was read from it \u2014 fix the file." + YAML_HINT)
    (project_dir / ".tavik/config").mkdir(parents=True)
    (project_dir / "broken.yaml").rename(project_dir / ".tavik/config/params.yaml")
    with pytest.raises(ValueError) as info:
        tavik.Params()
    assert str(info.value) == (f"Invalid input: parameter file .tavik/config/params.yaml is malformed: {why}. "
                               "Refusing to start on built-in defaults \u2014 fix the file or remove it.")


def test_a_save_that_cannot_write_raises_oserror(project_dir):
    p = tavik.Params()
    (project_dir / ".tavik").write_text("a file where the directory should be")
    with pytest.raises(OSError):
        p.save()


def test_a_save_through_a_link_makes_the_file_where_it_points(project_dir):
    # The link is the user's: it stays, and the file is written where it
    # points, made there when it is not yet; only a link into a folder that
    # is not there is refused, and left as it is.
    (project_dir / ".tavik/config").mkdir(parents=True)
    os.symlink("../../moved/params.yaml", project_dir / ".tavik/config/params.yaml")
    p = tavik.Params()
    p["pid_kp"] = 2.5
    with pytest.raises(OSError) as info:
        p.save()
    assert str(info.value) == (
        "IO error: .tavik/config/params.yaml is a symbolic link that leads to no file (it names "
        "'../../moved/params.yaml': No such file or directory (os error 2)): nothing was written; create the file "
        "it names or remove the link")
    assert os.readlink(project_dir / ".tavik/config/params.yaml") == "../../moved/params.yaml"
    assert sorted(os.listdir(project_dir / ".tavik/config")) == ["params.yaml"]
    assert not (project_dir / "moved").exists()
    (project_dir / "moved").mkdir()
    p.save()  # the folder is there: the file is made in it
    assert "pid_kp: 2.5\n" in (project_dir / "moved/params.yaml").read_text()
    assert os.readlink(project_dir / ".tavik/config/params.yaml") == "../../moved/params.yaml"
    assert sorted(os.listdir(project_dir / "moved")) == ["params.yaml"]
    assert tavik.Params()["pid_kp"] == 2.5  # read back through the link


@pytest.mark.parametrize("make, text", [
    (lambda p: p.mkdir(), "Is a directory (os error 21)"),
    (lambda p: p.write_bytes(b"a: \xff\n"), "stream did not contain valid UTF-8 at line 1, column 4"),
])
def test_a_file_given_to_params_that_cannot_be_read_is_named(project_dir, make, text):
    make(project_dir / "extra.yaml")
    with pytest.raises(OSError) as info:
        tavik.Params("extra.yaml")
    assert str(info.value) == f"IO error: extra.yaml: {text}"


def test_a_save_keeps_the_files_value_of_a_name_only_the_environment_set(project_dir, monkeypatch):
    saved = project_dir / ".tavik/config/params.yaml"
    saved.parent.mkdir(parents=True)
    saved.write_text("max_speed: 0.8\n")
    monkeypatch.setenv("TAVIK_PARAM_MAX_SPEED", "1.2")
    p = tavik.Params()
    assert p["max_speed"] == 1.2
    p["pid_kp"] = 2.0
    p.save()
    assert "max_speed: 0.8\n" in saved.read_text()
    log = (project_dir / ".tavik/logs/param_changes.log").read_text().splitlines()
    assert len(log) == 1 and re.fullmatch(LOG_LINE + r"pid_kp: 1\.0 -> 2\.0", log[0]), log
    monkeypatch.delenv("TAVIK_PARAM_MAX_SPEED")
    assert tavik.Params()["max_speed"] == 0.8


# Each load, the file it reads and how its refusal names it.
LOADS = {
    "the parameter file": (lambda: tavik.Params(), ".tavik/config/params.yaml", "{} exists but could not be read: "),
    "a file given": (lambda: tavik.Params("extra.yaml"), "extra.yaml", "{}: "),
    "a manifest": (lambda: tavik.hardware.load_from("tavik.toml"), "tavik.toml", "failed to read {}: "),
}


@pytest.mark.parametrize("load", LOADS)
@pytest.mark.parametrize("text, where", [
    (b"a: \xff\n", "line 1, column 4"),
    (b"\xef\xbb\xbfa: 1\nb: \xc3\xa9\xc3\n", "line 2, column 5"),  # a byte-order mark, a two-byte letter
    (b"a: 1\n\nb: \xed\xa0\x80\n", "line 3, column 4"),  # a surrogate
])
def test_bytes_that_are_not_utf8_are_refused_at_their_line_and_column(project_dir, load, text, where):
    call, path, named = LOADS[load]
    (project_dir / path).parent.mkdir(parents=True, exist_ok=True)
    (project_dir / path).write_bytes(text)
    with pytest.raises((ValueError, OSError, RuntimeError)) as info:
        call()
    assert named.format(path) + f"stream did not contain valid UTF-8 at {where}" in str(info.value)


def test_class_surface():
    assert tavik.Params.__text_signature__ == "(path=None)"
    assert tavik.Params.__doc__.startswith("Runtime parameter store with dict-like access.\n\n")
    assert tavik.Params.get.__text_signature__ == "($self, key, default=None)"
    assert tavik.Params.keys.__doc__ == "Return all parameter keys (sorted)."
    assert type(iter(tavik.Params())).__name__ == "PyParamsKeyIter"
    assert not hasattr(tavik, "PyParamsKeyIter")


# ---- what save writes, a new store reads back ---------------------------------

# Characters that YAML gives a meaning to, that a writer must escape, or that a
# careless writer replaces: syntax marks, blanks, controls, line breaks of
# YAML 1.1 (U+0085, U+2028, U+2029), the byte-order mark, noncharacters, a
# bidirectional override, and plain letters and digits.
TRICKY = (
    "-.?:#,[]{}&*!|>'\"%@`~=<\\ \t\n\r\x00\x01\x1b\x7f\x85\xa0\u2028\u2029\ufeff"
    "\ufffe\uffff\ufdd0\U0010ffff\U0001fffe\u202e\u0130\u03a3\u00e9aZ09_/"
)
PREFIXES = ["---", "...", "--- ", "... ", "- ", "? ", ": ", "# ", "true", "null", "~", "yes", "0x1", "1e3", ".inf", " "]
texts = st.one_of(
    st.text(alphabet=TRICKY, max_size=10),
    st.tuples(st.sampled_from(PREFIXES), st.text(alphabet=TRICKY, max_size=4)).map("".join),
)
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-2**63, 2**64 - 1), st.floats(), texts
)
values = st.recursive(
    scalars, lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(texts, inner, max_size=3)),
    max_leaves=8,
)


def nesting(v):
    if isinstance(v, list):
        return 1 + max(map(nesting, v), default=0)
    if isinstance(v, dict):
        return 1 + max(map(nesting, v.values()), default=0)
    return 0


def to_the_limit(v):
    """`v` inside lists and maps until it nests exactly as deep as a parameter may."""
    for i in range(128 - nesting(v)):
        v = [v] if i % 2 else {"k": v}
    return v


def same(a, b):
    """Equal with the same types all the way down (1 and 1.0 differ, as do 0.0
    and -0.0; NaN is the same as NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.dictionaries(texts, st.one_of(values, values.map(to_the_limit)), min_size=1, max_size=4))
def test_what_save_writes_a_new_store_reads_back_equal(project_dir, changes):
    shutil.rmtree(project_dir / ".tavik", ignore_errors=True)  # each example starts from the defaults
    p = tavik.Params()
    for name, value in changes.items():
        p[name] = value
    p.save()
    again = tavik.Params()
    assert list(again) == list(p)
    for name in p:
        assert same(again[name], p[name]), name


@pytest.mark.parametrize("value", [nested(127), {"a": nested(126)}, to_the_limit("\ufffe")])
def test_values_at_the_nesting_limit_are_saved_and_read_back(project_dir, value):
    p = tavik.Params()
    p["deep"] = value
    p.save()
    assert tavik.Params()["deep"] == value


# ---- names from the environment ------------------------------------------------

NAME_LETTERS = "ABXZ_019'.:\u00b7\u0301\u0130\u03a3\u0391\u039f\u0394\u00c4\u01c5\u1e9e\u2126\u212a\u0416"


@pytest.mark.parametrize(
    "rest, name", [("PID_KP", "pid_kp"), ("\u0130X", "i\u0307x"), ("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2")]
)
def test_environment_names_are_lower_cased_by_unicode(project_dir, monkeypatch, rest, name):
    monkeypatch.setenv("TAVIK_PARAM_" + rest, "7")
    assert tavik.Params()[name] == 7


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.text(alphabet=NAME_LETTERS, min_size=1, max_size=6), max_size=12, unique=True))
def test_environment_names_lower_case_as_python_does(project_dir, rests):
    names = ["TAVIK_PARAM_" + r for r in rests]
    try:
        for n in names:
            os.environ[n] = "1"
        keys = set(tavik.Params())
    finally:
        for n in names:
            del os.environ[n]
    defaults = set(tavik.Params())
    assert {r.lower() for r in rests} <= keys
    assert keys - defaults <= {r.lower() for r in rests}


# ---- environment values --------------------------------------------------------


@pytest.mark.parametrize("text", ["inf", "-inf", "Infinity", "nan", "-NaN", "1e999", "-1e999"])
def test_infinities_and_nan_from_the_environment_stay_floats(project_dir, monkeypatch, text):
    monkeypatch.setenv("TAVIK_PARAM_MAX_SPEED", text)
    got = tavik.Params().get("max_speed")
    assert type(got) is float and not math.isfinite(got)
    assert math.isnan(got) == ("nan" in text.lower())
    assert math.isnan(got) or (got < 0) == text.startswith("-")


# ---- hostile parameter files ---------------------------------------------------------


@pytest.mark.parametrize(
    "text, where",
    [
        ('a: "abc\nb: 1\n', "a double-quoted scalar opened at line 1, column 4"),
        ("a: 'abc\nb: 1\n", "a single-quoted scalar opened at line 1, column 4"),
        ('a: 1\nb: &k !!str "abc \\" still open\n', "a double-quoted scalar opened at line 2, column 13"),
        ("a: 1\n'b: 2\n", "a single-quoted scalar opened at line 2, column 1"),
        ("a: ['x', 'it''s\n", "a single-quoted scalar opened at line 1, column 10"),
        ("\ufeff'a: 1\n", "a single-quoted scalar opened at line 1, column 1"),
        ("\ufeffa: 1\nb: \"x\n", "a double-quoted scalar opened at line 2, column 4"),
    ],
)
def test_a_quote_never_closed_is_refused_at_its_line(project_dir, text, where):
    (project_dir / ".tavik/config").mkdir(parents=True)
    (project_dir / ".tavik/config/params.yaml").write_text(text)
    with pytest.raises(ValueError) as info:
        tavik.Params()
    assert f"is malformed: {where} is never closed. Refusing" in str(info.value)


@pytest.mark.parametrize(
    "text, where",
    [
        (b"name: a\x00nb\n", "character U+0000 is not allowed in YAML at line 1, column 8"),
        (b"name: a\x00\x00b\n", "character U+0000 is not allowed in YAML at line 1, column 8"),
        (b"a: 1\nname: ro\x00ver\n", "character U+0000 is not allowed in YAML at line 2, column 9"),
        (b"name: 'tab\tok' # \x1b]0;x\x07\n", "character U+001B is not allowed in YAML at line 1, column 18"),
    ],
)
def test_a_byte_yaml_does_not_allow_is_refused_never_read_as_an_escape(project_dir, text, where):
    (project_dir / ".tavik/config").mkdir(parents=True)
    (project_dir / ".tavik/config/params.yaml").write_bytes(text)
    with pytest.raises(ValueError) as info:
        tavik.Params()
    assert str(info.value) == (
        f"Invalid input: parameter file .tavik/config/params.yaml is malformed: {where}. "
        "Refusing to start on built-in defaults \u2014 fix the file or remove it.")
    (project_dir / ".tavik/config/params.yaml").unlink()
    (project_dir / "extra.yaml").write_bytes(text)
    with pytest.raises(TypeError) as info:
        tavik.Params("extra.yaml")
    assert str(info.value) == (f"Serialization error: YAML error: parameter file extra.yaml is malformed: {where}. "
                               "Nothing was read from it \u2014 fix the file." + YAML_HINT)


# Every escape of a double-quoted YAML scalar and the character it stands for.
ESCAPES = [
    ("\\0", "\x00"), ("\\a", "\x07"), ("\\b", "\x08"), ("\\t", "\t"), ("\\\t", "\t"), ("\\n", "\n"),
    ("\\v", "\x0b"), ("\\f", "\x0c"), ("\\r", "\r"), ("\\e", "\x1b"), ("\\ ", " "), ('\\"', '"'),
    ("\\/", "/"), ("\\\\", "\\"), ("\\N", "\x85"), ("\\_", "\xa0"), ("\\L", "\u2028"), ("\\P", "\u2029"),
    ("\\x41", "A"), ("\\xe9", "\xe9"), ("\\u263A", "\u263a"), ("\\U0001F600", "\U0001f600"),
]


@pytest.mark.parametrize("escape, char", ESCAPES, ids=[e.encode("unicode_escape").decode() for e, _ in ESCAPES])
def test_every_yaml_escape_reads_as_its_character_and_saves(project_dir, escape, char):
    # In a key and in a value.
    (project_dir / "escapes.yaml").write_text(f'"k{escape}": "x{escape}y"\n', encoding="utf-8")
    p = tavik.Params("escapes.yaml")
    assert p[f"k{char}"] == f"x{char}y"
    p.save()
    assert tavik.Params()[f"k{char}"] == f"x{char}y"


def test_quoted_values_over_several_lines_still_read(project_dir):
    (project_dir / "q.yaml").write_text("a: \"abc\n  def\"\nb: 'it''s\n  ''open'''\nc: \"\\\"\"\n")
    p = tavik.Params("q.yaml")
    assert (p["a"], p["b"], p["c"]) == ("abc def", "it's 'open'", '"')


# A program that meets a hostile file: it goes on after the exception, under
# an address space of 4 GiB, and ends with status 0 (no signal).
HOSTILE_FILE_CHILD = """
import os, resource, sys
import tavik
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
for call in ({calls}):
    try:
        call()
        print("accepted")
    except Exception as e:
        print(f"{{type(e).__name__}}: {{e}}")
print("went on")
"""


def run_program(code, cwd, timeout=60):
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=timeout)


# A store holding a value of 32 MiB and a name of 32 MiB, read with no more
# memory than the process has and 16 MiB: each read says what it gave. The
# change log is a file planted where its directory goes, so that nothing is
# logged (a log line would hold both).
SINGLE_READS_CHILD = """
import resource, tavik
p = tavik.Params()
p["big"] = "x" * (32 << 20)
p["n" * (32 << 20)] = 1
vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (16 << 20), resource.RLIM_INFINITY))
for read in (lambda: p["pid_kp"], lambda: p.get("tick_rate"), lambda: p.get("nope", "default"),
             lambda: "big" in p, lambda: len(p), lambda: repr(p)):
    try:
        print(read())
    except Exception as e:
        print(type(e).__name__)
"""


def test_one_value_is_read_without_copying_the_others(project_dir):
    (project_dir / ".tavik").mkdir()
    (project_dir / ".tavik/logs").touch()
    done = run_program(SINGLE_READS_CHILD, project_dir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["1.0", "30", "default", "True", "15", "Params(15 keys)"]


def test_parameter_files_above_the_size_limit_are_refused(project_dir):
    (project_dir / ".tavik/config").mkdir(parents=True)
    with open(project_dir / "huge.yaml", "wb") as f:
        f.truncate(6 << 30)  # sparse: no disk space taken
    os.link(project_dir / "huge.yaml", project_dir / ".tavik/config/params.yaml")
    done = run_program(HOSTILE_FILE_CHILD.format(calls="tavik.Params,"), project_dir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "ValueError: Invalid input: parameter file .tavik/config/params.yaml exists but could not be read: file too "
        "large (6144.0 MiB, max 16 MiB): .tavik/config/params.yaml. Refusing to start on built-in defaults \u2014 "
        "fix the file or remove it.",
        "went on",
    ]
    os.remove(project_dir / ".tavik/config/params.yaml")
    done = run_program(HOSTILE_FILE_CHILD.format(calls="lambda: tavik.Params('huge.yaml'),"), project_dir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["OSError: IO error: file too large (6144.0 MiB, max 16 MiB): huge.yaml",
                                        "went on"]


def test_a_save_too_large_to_read_back_is_refused(project_dir):
    p = tavik.Params()
    p["pid_kp"] = 2.5
    p.save()
    saved = (project_dir / ".tavik/config/params.yaml").read_text()
    p["big"] = "x" * (16 << 20)
    with pytest.raises(OSError) as info:
        p.save()
    # A size a tenth of a MiB would show as the limit itself is given in bytes.
    size = len(saved) + len("big: \n") + (16 << 20)
    assert str(info.value) == (f"IO error: parameters too large to save as YAML ({size} bytes, max 16 MiB = "
                               "16777216 bytes): .tavik/config/params.yaml")
    assert (project_dir / ".tavik/config/params.yaml").read_text() == saved
    p["big"] = "x" * ((16 << 20) - 4096)
    p.save()
    assert len(tavik.Params()["big"]) == (16 << 20) - 4096


# ---- the change log ---------------------------------------------------------------------

PLANTED_LOG_CHILD = """
import os
import tavik
os.makedirs(".tavik/logs")
{plant}
p = tavik.Params()
p["k"] = 1
p["k"] = 2
print(p["k"], "went on")
"""


@pytest.mark.parametrize(
    "plant, why",
    [
        ("os.symlink(os.path.abspath('elsewhere.txt'), '.tavik/logs/param_changes.log')",
         "is a symbolic link, which is never followed"),
        ("os.mkfifo('.tavik/logs/param_changes.log')", "is not a regular file"),
    ],
    ids=["link", "fifo"],
)
def test_a_planted_change_log_is_not_written(project_dir, plant, why):
    (project_dir / "elsewhere.txt").write_text("")
    done = run_program(PLANTED_LOG_CHILD.format(plant=plant), project_dir, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "2 went on\n"
    # Said once, for the first change only.
    assert done.stderr == f"[tavik] Parameter changes are not logged: .tavik/logs/param_changes.log {why}\n"
    assert (project_dir / "elsewhere.txt").read_text() == ""


def test_a_new_change_log_is_not_writable_by_others(project_dir):
    old = os.umask(0)
    try:
        tavik.Params()["k"] = 1
    finally:
        os.umask(old)
    log = project_dir / ".tavik/logs/param_changes.log"
    assert log.stat().st_mode & 0o777 == 0o644


# ---- saves of several programs at once ---------------------------------------------------

# A program that makes its store, says so, waits for the word to start, then
# sets argv[2] names "<argv[1]>_<i>" of its own, saving after each.
SAVER_CHILD = """
import os, sys, time, tavik
who, count = sys.argv[1], int(sys.argv[2])
p = tavik.Params()
open(f"ready_{who}", "w").close()
while not os.path.exists("start"):
    time.sleep(0.001)
for i in range(count):
    p[f"{who}_{i}"] = i
    p.save()
print("saved", count)
"""


def test_saves_of_several_programs_at_once_keep_what_each_saved(project_dir):
    programs = [f"p{k}" for k in range(4)]
    savers = [subprocess.Popen([sys.executable, "-c", SAVER_CHILD, who, "20"], cwd=project_dir,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for who in programs]
    try:
        deadline = time.monotonic() + 60
        while not all((project_dir / f"ready_{who}").exists() for who in programs):
            assert time.monotonic() < deadline and all(s.poll() is None for s in savers)
            time.sleep(0.005)
        (project_dir / "start").touch()
        # Reads while they save never see part of a file.
        while any(s.poll() is None for s in savers):
            tavik.Params()
        results = [s.communicate(timeout=60) for s in savers]
    finally:
        for s in savers:
            s.kill()
            s.wait()
    for s, (out, err) in zip(savers, results):
        assert s.returncode == 0 and out == "saved 20\n", out + err
    p = tavik.Params()
    missing = [f"{who}_{i}" for who in programs for i in range(20) if p.get(f"{who}_{i}") != i]
    assert missing == []
    assert p["pid_kp"] == 1.0 and len(p) == 13 + 80
    log = (project_dir / ".tavik/logs/param_changes.log").read_text().splitlines()
    assert len(log) == 80


def test_a_save_waiting_for_another_programs_save_lets_other_threads_run(project_dir):
    import fcntl
    import threading

    p = tavik.Params()
    p["waiting_key"] = 7
    path = project_dir / ".tavik/config/params.yaml"
    p.save()
    # Another open of the file holding its lock stands for another program's save.
    with open(path, "rb") as other:
        fcntl.flock(other, fcntl.LOCK_EX)
        done = threading.Event()
        saver = threading.Thread(target=lambda: (p.save(), done.set()))
        saver.start()
        ran = 0
        deadline = time.monotonic() + 5
        while ran < 1000 and time.monotonic() < deadline:
            ran += 1  # runs only while the save has given the interpreter up
            time.sleep(0)
        assert ran == 1000 and not done.is_set()
        fcntl.flock(other, fcntl.LOCK_UN)
    saver.join(timeout=30)
    assert done.is_set()
    assert tavik.Params()["waiting_key"] == 7


# ---- what two programs see of each other's saves ----------------------------------------

# A program with a store of its own, driven line by line: each line is a JSON
# list [operation, arguments...] (set, remove, reset, save), and it answers each
# (and its start) with the names and values its store holds then. Its
# arguments, when given, are the file its store loads at the start.
PROGRAM = """
import json, sys, tavik
p = tavik.Params(*sys.argv[1:])
def answer():
    print(json.dumps({k: p[k] for k in p.keys()}), flush=True)
answer()
for line in sys.stdin:
    op, *args = json.loads(line)
    if op == "set":
        p[args[0]] = args[1]
    else:
        getattr(p, op)(*args)
    answer()
"""


class Program:
    def __init__(self, cwd, load=None, env=None):
        self.proc = subprocess.Popen([sys.executable, "-c", PROGRAM, *([load] if load else [])], cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env={**os.environ, **(env or {})})
        self.view = None

    def answer(self):
        import select
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        assert ready, "the program did not answer"
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read()
        self.view = json.loads(line)
        return self.view

    def do(self, op, *args):
        self.proc.stdin.write(json.dumps([op, *args]) + "\n")
        self.proc.stdin.flush()
        return self.answer()

    def end(self):
        self.proc.kill()
        self.proc.wait()


def file_holds(project_dir):
    """The names and values of the parameter file (one "name: number" line each)."""
    text = (project_dir / ".tavik/config/params.yaml").read_text()
    return {name: json.loads(value) for name, value in (line.split(": ", 1) for line in text.splitlines())}


OUT = "out"  # a name the file, or a program's store, does not hold
FIRST = "victim: 1\nkept: 2\npid_kp: 1.5\n"


@dataclasses.dataclass
class TwoPrograms:
    steps: list                          # (program, operation, arguments...) in turn
    file: dict                           # names and what the file holds of them at the end
    views: dict = dataclasses.field(default_factory=dict)  # program: names and what its store holds at the end
    first: str = FIRST                   # the file when both start (None: there is none)
    load: dict = dataclasses.field(default_factory=dict)   # program: the file it loads, and its text
    env: dict = dataclasses.field(default_factory=dict)    # program: TAVIK_PARAM_* variables
    log_last: str = None                 # the change log's last line, after its time stamp


TWO_PROGRAMS = {
    "a_removed_name_stays_out_over_later_saves": TwoPrograms(
        [("A", "remove", "victim"), ("A", "save"), ("B", "set", "x", 1), ("B", "save"), ("B", "set", "z", 2),
         ("B", "save")],
        {"victim": OUT, "x": 1, "z": 2, "kept": 2}, {"B": {"victim": OUT}}),
    "a_removed_name_stays_out_of_saves_without_changes": TwoPrograms(
        [("A", "remove", "victim"), ("A", "save"), ("B", "save"), ("B", "save"), ("B", "save")],
        {"victim": OUT, "kept": 2}),
    "a_name_another_changed_reads_its_value_once_saved": TwoPrograms(
        [("A", "set", "kept", 20), ("A", "save"), ("B", "set", "x", 1), ("B", "save"), ("B", "set", "z", 2),
         ("B", "save")],
        {"kept": 20, "x": 1, "z": 2}, {"B": {"kept": 20}}),
    "a_name_another_added_can_be_removed_once_saved": TwoPrograms(
        [("A", "set", "added", 1), ("A", "save"), ("B", "save"), ("B", "remove", "added"), ("B", "save")],
        {"added": OUT, "victim": 1}, {"A": {"added": 1}, "B": {"added": OUT}}),
    "a_removed_name_set_again_by_the_other_is_back": TwoPrograms(
        [("A", "remove", "victim"), ("A", "save"), ("B", "save"), ("B", "set", "victim", 5), ("B", "save"),
         ("A", "set", "x", 1), ("A", "save")],
        {"victim": 5, "x": 1}, {"A": {"victim": 5}, "B": {"victim": 5}}),
    "what_a_reset_took_out_stays_out": TwoPrograms(
        [("A", "reset"), ("A", "save"), ("B", "set", "x", 1), ("B", "save"), ("B", "set", "z", 2), ("B", "save")],
        {"victim": OUT, "kept": OUT, "pid_kp": 1.0, "x": 1, "z": 2}, {"B": {"victim": OUT, "pid_kp": 1.0}}),
    "a_reset_takes_out_what_another_added_before_the_save_before": TwoPrograms(
        [("A", "set", "added", 1), ("A", "save"), ("B", "save"), ("B", "reset"), ("B", "save")],
        {"added": OUT, "victim": OUT, "pid_kp": 1.0}, {"B": {"added": OUT}}),
    "a_load_of_the_saver_is_a_change_of_its_own": TwoPrograms(
        [("A", "remove", "victim"), ("A", "save"), ("B", "save"), ("B", "set", "x", 1), ("B", "save")],
        {"victim": OUT, "loaded": 3, "x": 1}, {"B": {"victim": OUT, "loaded": 3}},
        load={"B": "loaded: 3\n"}),
    "a_load_of_the_other_reads_once_saved": TwoPrograms(
        [("B", "save"), ("A", "save"), ("B", "set", "x", 1), ("B", "save")],
        {"victim": 9, "x": 1}, {"B": {"victim": 9}}, load={"A": "victim: 9\n"}),
    "a_default_removed_before_any_save_stays_out": TwoPrograms(
        [("A", "remove", "pid_kp"), ("A", "save"), ("B", "set", "x", 1), ("B", "save"), ("B", "save")],
        {"pid_kp": OUT, "tick_rate": 30, "x": 1}, {"B": {"pid_kp": OUT, "tick_rate": 30}}, first=None),
    "a_variable_keeps_its_value_while_the_file_loses_the_name": TwoPrograms(
        [("A", "remove", "victim"), ("A", "save"), ("B", "set", "x", 1), ("B", "save"), ("B", "set", "z", 2),
         ("B", "save")],
        {"victim": OUT, "z": 2}, {"B": {"victim": 7}}, env={"B": {"TAVIK_PARAM_VICTIM": "7"}}),
    "the_change_log_shows_the_value_the_file_held": TwoPrograms(
        [("A", "set", "kept", 20), ("A", "save"), ("B", "save"), ("B", "set", "kept", 30), ("B", "save")],
        {"kept": 30}, log_last="kept: 20 -> 30"),
}


@pytest.mark.parametrize("case", TWO_PROGRAMS.values(), ids=TWO_PROGRAMS.keys())
def test_two_programs_save_only_their_own_changes_and_see_the_others_once_saved(project_dir, case):
    if case.first is not None:
        (project_dir / ".tavik/config").mkdir(parents=True)
        (project_dir / ".tavik/config/params.yaml").write_text(case.first)
    for who, text in case.load.items():
        (project_dir / f"load_{who}.yaml").write_text(text)
    programs = {who: Program(project_dir, f"load_{who}.yaml" if who in case.load else None, case.env.get(who))
                for who in ("A", "B")}
    try:
        for program in programs.values():
            program.answer()  # both read the file before either saves
        for who, op, *args in case.steps:
            view = programs[who].do(op, *args)
            if op == "save":
                # A store holds what the file holds once it saved, but for the names variables set.
                set_by_variables = {name[len("TAVIK_PARAM_"):].lower() for name in case.env.get(who, {})}
                mine = {k: v for k, v in view.items() if k not in set_by_variables}
                held = {k: v for k, v in file_holds(project_dir).items() if k not in set_by_variables}
                assert mine == held, f"{who} after its save"
        held = file_holds(project_dir)
        assert {name: held.get(name, OUT) for name in case.file} == case.file
        for who, names in case.views.items():
            assert {name: programs[who].view.get(name, OUT) for name in names} == names, who
        if case.log_last is not None:
            last = (project_dir / ".tavik/logs/param_changes.log").read_text().splitlines()[-1]
            assert re.fullmatch(LOG_LINE + re.escape(case.log_last), last), last
    finally:
        for program in programs.values():
            program.end()


# ---- what a saver killed in its save leaves --------------------------------------------

# Saves a value too large for the file size limit: the kernel ends the
# program (SIGXFSZ) while it writes its temporary file, as a kill in the
# middle of a save would. Called in a fork() child's child when argv[1] says so.
KILLED_SAVER = """
import os, resource, signal, sys, tavik
def killed_save():
    p = tavik.Params()
    p["big"] = "x" * 100000
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    p.save()
    os._exit(0)  # not reached
if sys.argv[1:] == ["grandchild"]:
    child = os.fork()
    if child == 0:
        grandchild = os.fork()
        if grandchild == 0:
            killed_save()
        _, status = os.waitpid(grandchild, 0)
        os._exit(0 if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGXFSZ else 1)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
else:
    killed_save()
"""


def temporary_files(project_dir):
    return sorted(p.name for p in (project_dir / ".tavik/config").iterdir() if p.name.startswith(".params.yaml.tmp."))


def in_new_pid_namespace(*command):
    """The command as the second process of a new pid namespace with a /proc of its own."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("new pid namespaces need root and unshare")
    return ["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", '"$@"; true', "sh", *command]


@pytest.mark.parametrize("where", ["a_program", "a_fork_childs_child"])
def test_the_next_save_removes_what_a_killed_saver_left(project_dir, where):
    (project_dir / ".tavik/config").mkdir(parents=True)
    (project_dir / ".tavik/config/params.yaml").write_text("pid_kp: 3\n")
    args = ["grandchild"] if where == "a_fork_childs_child" else []
    done = subprocess.run([sys.executable, "-c", KILLED_SAVER, *args], cwd=project_dir, capture_output=True,
                          text=True, timeout=60)
    if where == "a_program":
        assert done.returncode == -signal.SIGXFSZ, done.stderr
    else:
        assert done.returncode == 0, done.stderr
    left = temporary_files(project_dir)
    assert len(left) == 1 and re.fullmatch(r"\.params\.yaml\.tmp\.[\d.]+", left[0]), left
    assert (project_dir / ".tavik/config/params.yaml").read_text() == "pid_kp: 3\n"

    p = tavik.Params()
    p["pid_kp"] = 4
    p.save()
    assert temporary_files(project_dir) == []
    assert tavik.Params()["pid_kp"] == 4


def test_what_a_saver_of_another_pid_namespace_left_stays(project_dir):
    (project_dir / ".tavik/config").mkdir(parents=True)
    (project_dir / ".tavik/config/params.yaml").write_text("pid_kp: 3\n")
    saver = [sys.executable, "-c", KILLED_SAVER]
    plain_save = [sys.executable, "-c", "import tavik; tavik.Params().save()"]
    # Killed there, judged here: its pid means nothing here.
    done = subprocess.run(in_new_pid_namespace(*saver), cwd=project_dir, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    theirs = temporary_files(project_dir)
    assert len(theirs) == 1, (theirs, done.stderr)
    tavik.Params().save()
    assert temporary_files(project_dir) == theirs
    # Killed here, judged there, then here.
    os.remove(project_dir / ".tavik/config" / theirs[0])
    done = subprocess.run(saver, cwd=project_dir, capture_output=True, text=True, timeout=60)
    assert done.returncode == -signal.SIGXFSZ, done.stderr
    ours = temporary_files(project_dir)
    assert len(ours) == 1
    done = subprocess.run(in_new_pid_namespace(*plain_save), cwd=project_dir, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert temporary_files(project_dir) == ours
    tavik.Params().save()
    assert temporary_files(project_dir) == []


# ---- integers a parameter cannot hold ----------------------------------------------------

def test_an_integer_beyond_64_bits_in_a_file_is_refused_and_never_saved_over(project_dir):
    text = "pid_kp: 2\nbig: 123456789012345678901234567890\n"
    why = ("integer 123456789012345678901234567890 does not fit in 64 bits at line 2, column 6 (integers run from "
           "-9223372036854775808 to 18446744073709551615; quote it for a text, or write it with a fraction for a "
           "float)")
    (project_dir / "extra.yaml").write_text(text)
    with pytest.raises(TypeError) as info:
        tavik.Params("extra.yaml")
    assert str(info.value).startswith(f"Serialization error: YAML error: parameter file extra.yaml is malformed: "
                                      f"{why}. Nothing was read from it")
    p = tavik.Params()
    (project_dir / ".tavik/config").mkdir(parents=True)
    (project_dir / ".tavik/config/params.yaml").write_text(text)
    with pytest.raises(TypeError) as info:
        p.save()
    assert f"is malformed: {why}. Nothing was saved" in str(info.value)
    assert (project_dir / ".tavik/config/params.yaml").read_text() == text
    with pytest.raises(ValueError) as info:
        tavik.Params()
    assert f"is malformed: {why}. Refusing to start" in str(info.value)
    # Written as a float or as a text, it is one.
    (project_dir / ".tavik/config/params.yaml").write_text("big: 1.2345678901234568e+29\ntext: '123456789012345678901234567890'\n")
    p = tavik.Params()
    assert p["big"] == 1.2345678901234568e29 and p["text"] == "123456789012345678901234567890"
    p["hex"] = "0x10000000000000000"
    p.save()
    assert tavik.Params()["hex"] == "0x10000000000000000"

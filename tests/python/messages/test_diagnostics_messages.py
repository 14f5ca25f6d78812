"""DiagnosticStatus, DiagnosticValue and DiagnosticReport: defaults,
representations, topic names, factories, text limits, the 16-value limit of
a report and every error text."""

import math

import pytest

from msg_cases import Raises, check_case, is_now_ns
from tavik import DiagnosticReport, DiagnosticStatus, DiagnosticValue

STATUS = ("level", "code", "message", "component")
VALUE = ("key", "value", "value_type")


def fields(m, names):
    return tuple(getattr(m, n) for n in names)


def status_with_level(level):
    s = DiagnosticStatus()
    s.level = level
    return s


def full_report():
    r = DiagnosticReport("drive")
    for i in range(4):
        r.add_string(f"s{i}", "text")
        r.add_int(f"i{i}", -i)
        r.add_float(f"f{i}", i / 3)
        r.add_bool(f"b{i}", i % 2 == 0)
    return r


def report_after(add):
    r = full_report()
    try:
        add(r)
    finally:
        assert r.value_count == 16
    return r


CASES = [
    ("status defaults", lambda: fields(DiagnosticStatus(), STATUS), (0, 0, "", "")),
    ("status stamped now", lambda: is_now_ns(DiagnosticStatus().timestamp_ns), True),
    ("status stamp kept", lambda: DiagnosticStatus(timestamp_ns=5).timestamp_ns, 5),
    ("status level mapped", lambda: (DiagnosticStatus(level=7).level, repr(DiagnosticStatus(level=7))),
     (0, "DiagnosticStatus(level=OK, code=0, msg='', component='')")),
    ("status level kept", lambda: DiagnosticStatus(3, 9, "m", "c").level, 3),
    ("level setter stores any", lambda: (status_with_level(7).level, repr(status_with_level(7))),
     (7, "DiagnosticStatus(level=?, code=0, msg='', component='')")),
    ("status repr", lambda: repr(DiagnosticStatus(2, 404, "lost", "lidar")),
     "DiagnosticStatus(level=ERROR, code=404, msg='lost', component='lidar')"),
    ("status topic", lambda: DiagnosticStatus.__topic_name__, "diagnostics"),
    ("ok", lambda: fields(DiagnosticStatus.ok("fine"), STATUS), (0, 0, "fine", "")),
    ("warn", lambda: repr(DiagnosticStatus.warn(12, "disk full")),
     "DiagnosticStatus(level=WARN, code=12, msg='disk full', component='')"),
    ("warn stamped", lambda: is_now_ns(DiagnosticStatus.warn(12, "disk full").timestamp_ns), True),
    ("error", lambda: fields(DiagnosticStatus.error(code=3, message="e"), STATUS), (2, 3, "e", "")),
    ("fatal", lambda: fields(DiagnosticStatus.fatal(4, "f"), STATUS), (3, 4, "f", "")),
    ("message cut", lambda: DiagnosticStatus(message="m" * 200).message, "m" * 127),
    ("component cut", lambda: DiagnosticStatus(component="c" * 40).component, "c" * 31),
    ("factory message cut", lambda: DiagnosticStatus.ok("m" * 200).message_str(), "m" * 127),
    ("component_str", lambda: DiagnosticStatus(component="x" * 30 + "\u00e9").component_str(), "x" * 30),
    ("warn code range", lambda: DiagnosticStatus.warn(-1, "m"),
     Raises("OverflowError", "out of range integral type conversion attempted: expected an integer from 0 to 4294967295, got -1", "code")),
    ("ok missing", lambda: DiagnosticStatus.ok(),
     Raises("TypeError", "DiagnosticStatus.ok() missing 1 required positional argument: 'message'")),
    ("error missing", lambda: DiagnosticStatus.error(1),
     Raises("TypeError", "DiagnosticStatus.error() missing 1 required positional argument: 'message'")),
    ("message not text", lambda: DiagnosticStatus.fatal(1, 2),
     Raises("TypeError", "'int' object is not an instance of 'str'", "message")),
    ("with_component not text", lambda: DiagnosticStatus().with_component(None),
     Raises("TypeError", "'None' is not an instance of 'str'", "component")),
    ("level range", lambda: DiagnosticStatus(level=256),
     Raises("OverflowError", "out of range integral type conversion attempted: expected an integer from 0 to 255, got 256", "level")),
    # DiagnosticValue
    ("value defaults", lambda: fields(DiagnosticValue(), VALUE), ("", "", 0)),
    ("value text", lambda: fields(DiagnosticValue("k", "v"), VALUE), ("k", "v", 0)),
    ("value repr", lambda: repr(DiagnosticValue("k", "v")), 'DiagnosticValue(k: "v")'),
    ("value topic", lambda: DiagnosticValue.__topic_name__, "diagnostic_value"),
    ("int", lambda: fields(DiagnosticValue.int("n", -42), VALUE), ("n", "-42", 1)),
    ("int extremes", lambda: (DiagnosticValue.int("a", -2**63).value, DiagnosticValue.int("b", 2**63 - 1).value),
     ("-9223372036854775808", "9223372036854775807")),
    ("float", lambda: fields(DiagnosticValue.float("pi", 3.14159), VALUE), ("pi", "3.142", 2)),
    ("float whole", lambda: DiagnosticValue.float("x", 2.0).value, "2.000"),
    ("float tie", lambda: DiagnosticValue.float("x", 0.0625).value, "0.062"),
    ("float huge", lambda: (lambda v: (len(v), v[:4]))(DiagnosticValue.float("x", 1e300).value), (63, "1000")),
    ("float specials", lambda: [DiagnosticValue.float("x", v).value for v in (math.nan, math.inf, -math.inf)],
     ["NaN", "inf", "-inf"]),
    ("boolean", lambda: fields(DiagnosticValue.boolean("on", True), VALUE), ("on", "true", 3)),
    ("boolean false", lambda: DiagnosticValue.boolean(key="on", value=False).value, "false"),
    ("key cut", lambda: DiagnosticValue.int("k" * 40, 1).key, "k" * 31),
    ("value cut", lambda: DiagnosticValue("k", "v" * 70).value, "v" * 63),
    ("boolean int", lambda: DiagnosticValue.boolean("b", 1),
     Raises("TypeError", "'int' object is not an instance of 'bool'", "value")),
    ("int range", lambda: DiagnosticValue.int("b", 2**63),
     Raises("OverflowError", "expected an integer from -9223372036854775808 to 9223372036854775807, got 9223372036854775808", "value")),
    ("int float", lambda: DiagnosticValue.int("b", 1.5),
     Raises("TypeError", "'float' object cannot be interpreted as an integer", "value")),
    ("float key", lambda: DiagnosticValue.float(1, 1.0),
     Raises("TypeError", "'int' object is not an instance of 'str'", "key")),
    ("int missing", lambda: DiagnosticValue.int("k"),
     Raises("TypeError", "DiagnosticValue.int() missing 1 required positional argument: 'value'")),
    # DiagnosticReport
    ("report defaults", lambda: fields(DiagnosticReport(), ("component", "value_count", "level", "timestamp_ns")),
     ("", 0, 0, 0)),
    ("report repr", lambda: repr(DiagnosticReport()), "DiagnosticReport(, 0 values, level=0)"),
    ("report repr full", lambda: repr(full_report()), "DiagnosticReport(drive, 16 values, level=0)"),
    ("report level kept", lambda: DiagnosticReport("c", 200).level, 200),
    ("report topic", lambda: DiagnosticReport.__topic_name__, "diagnostic_report"),
    ("report empty values", lambda: DiagnosticReport().get_values(), []),
    ("report values", lambda: [repr(v) for v in full_report().get_values()[:4]],
     ['DiagnosticValue(s0: "text")', 'DiagnosticValue(i0: "0")', 'DiagnosticValue(f0: "0.000")',
      'DiagnosticValue(b0: "true")']),
    ("report kinds", lambda: [v.value_type for v in full_report().get_values()], [0, 1, 2, 3] * 4),
    ("17th add_int", lambda: report_after(lambda r: r.add_int("x", 1)),
     Raises("ValueError", "Maximum 16 diagnostic values")),
    ("17th add_string", lambda: report_after(lambda r: r.add_string("x", "y")),
     Raises("ValueError", "Maximum 16 diagnostic values")),
    ("17th add_float", lambda: report_after(lambda r: r.add_float("x", 1.0)),
     Raises("ValueError", "Maximum 16 diagnostic values")),
    ("17th add_bool", lambda: report_after(lambda r: r.add_bool("x", True)),
     Raises("ValueError", "Maximum 16 diagnostic values")),
    ("17th add_value", lambda: report_after(lambda r: r.add_value(DiagnosticValue("x", "y"))),
     Raises("OverflowError", "max 16 diagnostic values")),
    ("conversion before limit", lambda: report_after(lambda r: r.add_bool("x", 1)),
     Raises("TypeError", "'int' object is not an instance of 'bool'", "value")),
    ("add_value other class", lambda: DiagnosticReport().add_value(DiagnosticStatus()),
     Raises("TypeError", "'DiagnosticStatus' object is not an instance of 'DiagnosticValue'", "val")),
    ("report component cut", lambda: DiagnosticReport("c" * 40).component, "c" * 31),
    ("report level range", lambda: DiagnosticReport(level=-1),
     Raises("OverflowError", "out of range integral type conversion attempted: expected an integer from 0 to 255, got -1", "level")),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_diagnostics_cases(call, expected):
    check_case(call, expected)


def test_with_component_returns_a_new_status_with_the_same_stamp():
    s = DiagnosticStatus.warn(1, "hot")
    t = s.with_component("motor")
    assert (s.component, t.component) == ("", "motor")
    assert t.timestamp_ns == s.timestamp_ns and t.message == "hot" and t.level == 1
    assert t is not s


@pytest.mark.parametrize(
    "make, name",
    [(DiagnosticStatus, "message"), (DiagnosticStatus, "component"), (DiagnosticValue, "key"),
     (DiagnosticValue, "value"), (DiagnosticValue, "value_type"), (DiagnosticReport, "component"),
     (DiagnosticReport, "value_count")],
)
def test_read_only_properties(make, name):
    m = make()
    with pytest.raises(AttributeError):
        setattr(m, name, getattr(m, name))


def test_report_values_are_copies_and_add_value_copies_in():
    r = DiagnosticReport("arm", 2)
    v = DiagnosticValue.int("joints", 6)
    r.add_value(val=v)
    first, second = r.get_values(), r.get_values()
    assert first[0] is not second[0]
    assert fields(first[0], VALUE) == fields(second[0], VALUE) == ("joints", "6", 1)
    r.level, r.timestamp_ns = 9, 10
    assert (r.level, r.timestamp_ns, r.value_count) == (9, 10, 1)


def test_all_compare_by_identity():
    for make in (DiagnosticStatus, DiagnosticValue, DiagnosticReport):
        a, b = make(), make()
        assert a != b and a == a and len({a, b}) == 2

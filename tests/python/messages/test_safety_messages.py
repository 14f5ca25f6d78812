"""EmergencyStop and SafetyStatus: defaults, representations, topic names,
factories, the source that no property shows, faults and the safety test."""

import pytest

from msg_cases import Raises, check_case, is_now_ns
from tavik import EmergencyStop, SafetyStatus

ESTOP = ("engaged", "reason", "auto_reset")
CONDITIONS = ("enabled", "estop_engaged", "watchdog_ok", "limits_ok", "comms_ok")


def fields(m, names):
    return tuple(getattr(m, n) for n in names)


def status(**changes):
    s = SafetyStatus()
    for name, value in changes.items():
        if name == "fault":
            s.set_fault(value)
        elif name == "clear":
            s.clear_faults()
        else:
            setattr(s, name, value)
    return s


CASES = [
    ("estop defaults", lambda: fields(EmergencyStop(), ESTOP), (True, "", False)),
    ("estop stamped now", lambda: is_now_ns(EmergencyStop().timestamp_ns), True),
    ("estop repr", lambda: repr(EmergencyStop(True, "x", 5)), "EmergencyStop(engaged=true, reason='x', timestamp_ns=5)"),
    ("estop repr default", lambda: (lambda e: repr(e) == f"EmergencyStop(engaged=true, reason='', "
                                    f"timestamp_ns={e.timestamp_ns})")(EmergencyStop()), True),
    ("release drops reason", lambda: fields(EmergencyStop(engaged=False, reason="maintenance"), ESTOP),
     (False, "", False)),
    ("release repr", lambda: repr(EmergencyStop(False, "maintenance", 2)),
     "EmergencyStop(engaged=false, reason='', timestamp_ns=2)"),
    ("engaged keeps reason and stamp", lambda: (lambda e: (e.reason, e.timestamp_ns))(EmergencyStop(True, "x", 5)),
     ("x", 5)),
    ("estop topic", lambda: EmergencyStop.__topic_name__, "estop"),
    ("engage", lambda: fields(EmergencyStop.engage("obstacle"), ESTOP), (True, "obstacle", False)),
    ("engage stamped", lambda: is_now_ns(EmergencyStop.engage(reason="x").timestamp_ns), True),
    ("release", lambda: fields(EmergencyStop.release(), ESTOP), (False, "", False)),
    ("release stamped", lambda: is_now_ns(EmergencyStop.release().timestamp_ns), True),
    ("reason cut", lambda: EmergencyStop(reason="r" * 100).reason, "r" * 63),
    ("reason_str", lambda: EmergencyStop.engage("r" * 62 + "\u00e9").reason_str(), "r" * 62),
    ("source hidden", lambda: [n for n in dir(EmergencyStop) if "source" in n and n != "with_source"], []),
    ("engaged int", lambda: EmergencyStop(engaged=1),
     Raises("TypeError", "'int' object is not an instance of 'bool'", "engaged")),
    ("engage missing", lambda: EmergencyStop.engage(),
     Raises("TypeError", "EmergencyStop.engage() missing 1 required positional argument: 'reason'")),
    ("engage not text", lambda: EmergencyStop.engage(3),
     Raises("TypeError", "'int' object is not an instance of 'str'", "reason")),
    ("with_source not text", lambda: EmergencyStop().with_source(b"x"),
     Raises("TypeError", "'bytes' object is not an instance of 'str'", "source")),
    ("release args", lambda: EmergencyStop.release(True),
     Raises("TypeError", "EmergencyStop.release() takes 0 positional arguments but 1 was given")),
    # SafetyStatus
    ("status defaults", lambda: fields(SafetyStatus(), CONDITIONS + ("mode", "fault_code")),
     (True, False, True, True, True, 0, 0)),
    ("status stamped now", lambda: is_now_ns(SafetyStatus().timestamp_ns), True),
    ("status safe", lambda: SafetyStatus().is_safe(), True),
    ("status repr", lambda: repr(SafetyStatus()), "SafetyStatus(enabled=true, estop=false, mode=0)"),
    ("status topic", lambda: SafetyStatus.__topic_name__, "safety_status"),
    ("fault", lambda: (lambda s: (s.fault_code, s.mode, s.is_safe()))(status(fault=7)), (7, 2, False)),
    ("clear", lambda: (lambda s: (s.fault_code, s.mode, s.is_safe()))(status(fault=7, clear=True)), (0, 0, True)),
    ("fault 0 keeps mode", lambda: (lambda s: (s.fault_code, s.mode, s.is_safe()))(status(mode=1, fault=0)),
     (0, 1, True)),
    ("mode plays no part", lambda: status(mode=2).is_safe(), True),
    ("clear resets any mode", lambda: status(mode=9, clear=True).mode, 0),
    ("disabled", lambda: status(enabled=False).is_safe(), False),
    ("estop engaged", lambda: status(estop_engaged=True).is_safe(), False),
    ("watchdog", lambda: status(watchdog_ok=False).is_safe(), False),
    ("limits", lambda: status(limits_ok=False).is_safe(), False),
    ("comms", lambda: status(comms_ok=False).is_safe(), False),
    ("fault code property", lambda: status(fault_code=1).is_safe(), False),
    ("repr after changes", lambda: repr(status(enabled=False, estop_engaged=True, fault=3)),
     "SafetyStatus(enabled=false, estop=true, mode=2)"),
    ("set_fault negative", lambda: status(fault=-1),
     Raises("OverflowError", "out of range integral type conversion attempted: expected an integer from 0 to 4294967295, got -1", "code")),
    ("set_fault too large", lambda: status(fault=2**32),
     Raises("OverflowError", "out of range integral type conversion attempted: expected an integer from 0 to 4294967295, got 4294967296", "code")),
    ("one argument", lambda: SafetyStatus(1),
     Raises("TypeError", "SafetyStatus.__new__() takes 0 positional arguments but 1 was given")),
    ("keyword argument", lambda: SafetyStatus(enabled=True),
     Raises("TypeError", "SafetyStatus.__new__() got an unexpected keyword argument 'enabled'")),
    ("condition not bool", lambda: status(comms_ok=0),
     Raises("TypeError", "'int' object is not an instance of 'bool'", "v")),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_safety_cases(call, expected):
    check_case(call, expected)


def test_with_source_returns_a_new_stop_that_shows_no_source():
    e = EmergencyStop.engage("bumper")
    f = e.with_source(source="front-bumper")
    assert f is not e
    assert fields(f, ESTOP + ("timestamp_ns",)) == fields(e, ESTOP + ("timestamp_ns",))
    assert repr(f) == repr(e)


def test_failed_set_fault_changes_nothing():
    s = status(fault=5)
    with pytest.raises(OverflowError):
        s.set_fault(-1)
    assert (s.fault_code, s.mode) == (5, 2)


@pytest.mark.parametrize("name", ["reason", "auto_reset"])
def test_read_only_estop_properties(name):
    e = EmergencyStop()
    with pytest.raises(AttributeError):
        setattr(e, name, getattr(e, name))


def test_writable_estop_properties_and_identity():
    e = EmergencyStop()
    e.engaged, e.timestamp_ns = False, 4
    assert (e.engaged, e.timestamp_ns) == (False, 4)
    for make in (EmergencyStop, SafetyStatus):
        a, b = make(), make()
        assert a != b and a == a and len({a, b}) == 2

"""ContactInfo, HapticFeedback and ImpedanceParameters: defaults, the
contact-state rule, contact duration, the haptic factories with their
intensity clamp, the impedance presets and six-axis arrays, text forms and
topic names."""

import math
import time

import pytest

from tavik._tavik import ContactInfo, HapticFeedback, ImpedanceParameters, Vector3

F32_TENTH = 0.10000000149011612


def recent(stamp):
    return abs(stamp - time.time_ns()) < 1_000_000_000


def test_contact_defaults():
    c = ContactInfo()
    assert (c.state, c.contact_force, c.confidence, c.stiffness, c.damping, c.timestamp_ns) == (0, 0.0, 0.0, 0.0,
                                                                                               0.0, 0)
    assert not c.is_in_contact() and c.contact_duration_seconds() == 0.0
    assert repr(c) == "ContactInfo(state=0, force=0.000N, confidence=0.00)"
    c = ContactInfo(2, 12.5, 0.1, 9)
    assert (c.state, c.contact_force, c.confidence, c.timestamp_ns) == (2, 12.5, F32_TENTH, 9)
    assert repr(c) == "ContactInfo(state=2, force=12.500N, confidence=0.10)"


@pytest.mark.parametrize("state, touching", [(0, False), (1, True), (2, True), (3, False), (4, True), (5, False),
                                             (255, False)])
def test_contact_states(state, touching):
    assert ContactInfo(state=state).is_in_contact() is touching


def test_contact_properties_write_without_range_checks():
    c = ContactInfo()
    c.stiffness, c.damping, c.confidence, c.contact_force = -1.0, 2.0, 7.0, -3.0
    assert (c.stiffness, c.damping, c.confidence, c.contact_force) == (-1.0, 2.0, 7.0, -3.0)
    for bad in (256, -1):
        with pytest.raises(OverflowError) as info:
            ContactInfo(state=bad)
        assert info.value.__notes__ == ["while processing 'state'"]


def test_haptic_defaults_and_fields():
    h = HapticFeedback()
    assert (h.vibration_intensity, h.vibration_frequency, h.duration_seconds, h.pattern_type, h.enabled,
            h.timestamp_ns) == (0.0, 0.0, 0.0, 0, True, 0)
    h = HapticFeedback(2.0, 10.0, 0.1, 3)
    assert (h.vibration_intensity, h.duration_seconds, h.pattern_type) == (2.0, F32_TENTH, 3)
    h.vibration_intensity = 2.0
    assert h.vibration_intensity == 2.0
    h.enabled = False
    assert h.enabled is False


@pytest.mark.parametrize(
    "make, intensity, frequency, duration, pattern",
    [
        (lambda: HapticFeedback.vibration(1.5, 100.0, 0.2), 1.0, 100.0, 0.20000000298023224, 0),
        (lambda: HapticFeedback.pulse(-0.5, 10.0, 1.0), 0.0, 10.0, 1.0, 1),
        (lambda: HapticFeedback.pulse(0.25, -5.0, -1.0), 0.25, -5.0, -1.0, 1),
        (lambda: HapticFeedback.force(Vector3(1.0, 2.0, 3.0), 0.5), 0.0, 0.0, 0.5, 0),
    ],
)
def test_haptic_factories(make, intensity, frequency, duration, pattern):
    h = make()
    assert (h.vibration_intensity, h.vibration_frequency, h.duration_seconds, h.pattern_type) == (
        intensity, frequency, duration, pattern)
    assert h.enabled is True and recent(h.timestamp_ns)


def test_haptic_nan_intensity_passes_the_clamp():
    assert math.isnan(HapticFeedback.vibration(math.nan, 1.0, 1.0).vibration_intensity)


PRESETS = {
    "default": ([1000.0] * 3 + [100.0] * 3, [50.0] * 3 + [5.0] * 3),
    "stiff": ([5000.0] * 3 + [500.0] * 3, [100.0] * 3 + [10.0] * 3),
    "compliant": ([100.0] * 3 + [10.0] * 3, [20.0] * 3 + [2.0] * 3),
}


@pytest.mark.parametrize("name", PRESETS)
def test_impedance_presets(name):
    p = ImpedanceParameters() if name == "default" else getattr(ImpedanceParameters, name)()
    assert (p.stiffness, p.damping) == PRESETS[name]
    assert p.inertia == [1.0] * 3 + [0.1] * 3 and p.force_limits == [50.0] * 3 + [5.0] * 3
    assert p.enabled is False and recent(p.timestamp_ns)
    assert repr(p) == "ImpedanceParameters(enabled=false)"


def test_impedance_arrays_take_exactly_six():
    p = ImpedanceParameters()
    p.stiffness = [1.0, 2.0, 3.0]
    assert p.stiffness == PRESETS["default"][0]
    p.stiffness = (1, 2, 3, 4, 5, 6)
    assert p.stiffness == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    p.damping = list(range(7))
    assert p.damping == PRESETS["default"][1]
    read = p.inertia
    read[0] = 99.0
    assert p.inertia[0] == 1.0
    for bad in ("abcdef", 5, [1, 2, 3, 4, 5, "x"]):
        with pytest.raises(TypeError) as info:
            p.force_limits = bad
        assert info.value.__notes__ == ["while processing 'v'"]
    with pytest.raises(AttributeError, match="property has no deleter"):
        del p.stiffness


def test_impedance_enable_disable_stamp_every_time():
    p = ImpedanceParameters()
    p.timestamp_ns = 1
    p.enable()
    assert p.enabled and recent(p.timestamp_ns)
    assert repr(p) == "ImpedanceParameters(enabled=true)"
    p.timestamp_ns = 1
    p.enable()
    assert p.timestamp_ns != 1
    p.disable()
    assert p.enabled is False


@pytest.mark.parametrize(
    "obj, text",
    [
        (HapticFeedback.vibration(0.5, 150.0, 0.25), "HapticFeedback(intensity=0.50, freq=150.0Hz, dur=0.25s)"),
        (HapticFeedback(), "HapticFeedback(intensity=0.00, freq=0.0Hz, dur=0.00s)"),
    ],
)
def test_haptic_text(obj, text):
    assert repr(obj) == text


@pytest.mark.parametrize(
    "cls, name",
    [(ContactInfo, "contact"), (HapticFeedback, "haptic_feedback"), (ImpedanceParameters, "impedance_parameters")],
)
def test_topic_names(cls, name):
    assert cls.__topic_name__ == name == cls().__topic_name__


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda: HapticFeedback.force((1, 2, 3), 1.0), TypeError, "force"),
        (lambda: HapticFeedback.vibration(1.0, "f", 1.0), TypeError, "frequency"),
        (lambda: HapticFeedback(pattern_type=256), OverflowError, "pattern_type"),
        (lambda: ContactInfo(confidence="high"), TypeError, "confidence"),
    ],
)
def test_argument_errors(call, exc, note):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ImpedanceParameters(1), "ImpedanceParameters.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: ImpedanceParameters.stiff(x=1), "ImpedanceParameters.stiff() got an unexpected keyword argument 'x'"),
        (lambda: ImpedanceParameters.compliant(1, 2),
         "ImpedanceParameters.compliant() takes 0 positional arguments but 2 were given"),
    ],
)
def test_presets_refuse_arguments(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message

"""JoystickInput and KeyboardInput: the event kinds, the millisecond stamps,
name cutting, modifier bits and the read-only properties."""

import time

import pytest

from tavik import JoystickInput, KeyboardInput


def now_ms():
    return time.time_ns() // 1_000_000


def test_joystick_constructor_builds_an_axis_event():
    before = now_ms()
    e = JoystickInput()
    assert (e.event_type, e.element_name, e.joystick_id, e.element_id, e.value, e.pressed) == (
        "axis", "", 0, 0, 0.0, False)
    assert before - 1000 <= e.timestamp_ms <= now_ms() + 1000
    assert e.is_axis() and not e.is_button()
    assert repr(e) == "JoystickInput(id=0, elem=0, value=0.000, pressed=false)"
    e = JoystickInput(pressed=True, value=0.1)
    assert e.is_axis() and not e.is_button() and e.pressed
    assert e.value == 0.10000000149011612


@pytest.mark.parametrize(
    "make, kind, element_id, name, value, pressed, text",
    [
        (lambda: JoystickInput.new_button(0, 3, "A", True), "button", 3, "A", 1.0, True,
         "JoystickInput(id=0, elem=3, value=1.000, pressed=true)"),
        (lambda: JoystickInput.new_button(0, 3, "A", False), "button", 3, "A", 0.0, False,
         "JoystickInput(id=0, elem=3, value=0.000, pressed=false)"),
        (lambda: JoystickInput.new_axis(1, 0, "left_x", -0.5), "axis", 0, "left_x", -0.5, False,
         "JoystickInput(id=1, elem=0, value=-0.500, pressed=false)"),
        (lambda: JoystickInput.new_hat(1, hat_id=2, name="dpad", value=1.0), "hat", 2, "dpad", 1.0, False,
         "JoystickInput(id=1, elem=2, value=1.000, pressed=false)"),
        (lambda: JoystickInput.new_connection(2, True), "connection", 0, "Connected", 1.0, False,
         "JoystickInput(id=2, elem=0, value=1.000, pressed=false)"),
        (lambda: JoystickInput.new_connection(2, False), "connection", 0, "Disconnected", 0.0, False,
         "JoystickInput(id=2, elem=0, value=0.000, pressed=false)"),
    ],
)
def test_joystick_factories(make, kind, element_id, name, value, pressed, text):
    before = now_ms()
    e = make()
    assert (e.event_type, e.element_id, e.element_name, e.value, e.pressed) == (kind, element_id, name, value, pressed)
    assert before - 1000 <= e.timestamp_ms <= now_ms() + 1000
    assert repr(e) == text
    tests = {"button": e.is_button(), "axis": e.is_axis(), "hat": e.is_hat(), "connection": e.is_connection_event()}
    assert tests == {k: k == kind for k in tests}
    assert e.is_connected() is (name == "Connected")


def test_is_connected_follows_the_value():
    e = JoystickInput.new_connection(0, True)
    e.value = 0.0
    assert not e.is_connected()
    axis = JoystickInput.new_axis(0, 0, "x", 0.0)
    axis.value = 1.0
    assert not axis.is_connected()


@pytest.mark.parametrize(
    "name, read",
    [("b" * 40, "b" * 31), ("\u00e9" * 17, "\u00e9" * 15), ("a\0b", "a")],
)
def test_joystick_names_are_cut_by_bytes(name, read):
    assert JoystickInput.new_button(0, 0, name, True).element_name == read


@pytest.mark.parametrize(
    "call, note",
    [
        (lambda: JoystickInput.new_button(-1, 0, "A", True), "joystick_id"),
        (lambda: JoystickInput.new_button(0, 2**32, "A", True), "button_id"),
        (lambda: JoystickInput.new_button(0, 0, 5, True), "name"),
        (lambda: JoystickInput.new_button(0, 0, "A", 1), "pressed"),
        (lambda: JoystickInput.new_axis(0, -1, "x", 0.0), "axis_id"),
        (lambda: JoystickInput.new_hat(0, -1, "x", 0.0), "hat_id"),
        (lambda: JoystickInput.new_axis(0, 0, "x", "v"), "value"),
        (lambda: JoystickInput.new_connection(0, 1), "connected"),
        (lambda: JoystickInput(element_id=-5), "element_id"),
    ],
)
def test_joystick_argument_errors(call, note):
    with pytest.raises((TypeError, OverflowError)) as err:
        call()
    assert err.value.__notes__ == [f"while processing '{note}'"]


def test_joystick_read_only_properties():
    e = JoystickInput()
    for name in ("joystick_id", "element_id", "pressed", "event_type", "element_name", "timestamp_ms"):
        with pytest.raises(AttributeError):
            setattr(e, name, 1)
    with pytest.raises(TypeError) as err:
        e.value = "x"
    assert err.value.__notes__ == ["while processing 'v'"]


def test_keyboard_defaults():
    before = now_ms()
    k = KeyboardInput()
    assert (k.key_name, k.code, k.pressed, k.modifier_flags) == ("", 0, True, 0)
    assert before - 1000 <= k.timestamp_ms <= now_ms() + 1000
    assert repr(k) == "KeyboardInput(key='', code=0, pressed=true)"


@pytest.mark.parametrize(
    "mods, ctrl, alt, shift, text",
    [
        (5, True, False, True, "KeyboardInput(key='a', code=65, mods=Ctrl+Shift, pressed=true)"),
        (63, True, True, True, "KeyboardInput(key='a', code=65, mods=Ctrl+Alt+Shift+Super+Hyper+Meta, pressed=true)"),
        (64, False, False, False, "KeyboardInput(key='a', code=65, pressed=true)"),
        (2 | 32 | 128, False, True, False, "KeyboardInput(key='a', code=65, mods=Alt+Meta, pressed=true)"),
    ],
)
def test_keyboard_modifiers(mods, ctrl, alt, shift, text):
    k = KeyboardInput("a", 65, True, mods)
    assert k.modifier_flags == mods
    assert (k.is_ctrl(), k.is_alt(), k.is_shift()) == (ctrl, alt, shift)
    assert repr(k) == text


def test_keyboard_names_errors_and_read_only():
    assert KeyboardInput("k" * 40, pressed=False).key_name == "k" * 31
    assert repr(KeyboardInput("Esc", 27, False)) == "KeyboardInput(key='Esc', code=27, pressed=false)"
    with pytest.raises(OverflowError) as err:
        KeyboardInput(modifiers=-1)
    assert err.value.__notes__ == ["while processing 'modifiers'"]
    with pytest.raises(TypeError) as err:
        KeyboardInput(pressed="yes")
    assert err.value.__notes__ == ["while processing 'pressed'"]
    k = KeyboardInput()
    for name in ("key_name", "code", "pressed", "modifier_flags", "timestamp_ms"):
        with pytest.raises(AttributeError):
            setattr(k, name, 1)

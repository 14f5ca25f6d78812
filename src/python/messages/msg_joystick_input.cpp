// JoystickInput: one game-controller event (button, axis, hat, connection),
// stamped in milliseconds when built. Only `value` can change afterwards.
#include <string_view>

#include "messages/input.hpp"
#include "messages/stamp.hpp"
#include "messages/text_field.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::JoystickInput;

std::uint64_t now_ms() { return msg::stamp_now() / 1'000'000u; }

// Every is_* test below compares this view with a literal event name, so the names written by the
// factories and by kDefaults must match those literals exactly.
std::string_view event_type(const JoystickInput& e) { return msg::text_bytes(e.event_type); }

// An element event (axis or hat): the value as given, not pressed.
JoystickInput element_event(std::string_view type, std::uint32_t joystick_id, std::uint32_t element_id,
                            std::string_view name, float value) {
    // Value-initialising the record leaves `pressed` false, so axis and hat events never report a
    // pressed state.
    JoystickInput e{};
    e.joystick_id = joystick_id;
    msg::write_text(e.event_type, type);
    e.element_id = element_id;
    msg::write_text(e.element_name, name);
    e.value = value;
    // The stamp is taken last, after all fields are filled, and uses the same millisecond clock as
    // the `finish` hook.
    e.timestamp_ms = now_ms();
    return e;
}

// ---- factories ------------------------------------------------------------------------------
PyObject* new_button(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The order of these names is the positional order of the Python call; the ArgSpec count of 4
    // must match the array length.
    static const char* const names[] = {"joystick_id", "button_id", "name", "pressed"};
    static const ArgSpec sig("JoystickInput.new_button()", names, 4);
    PyObject* a[4];
    // match_args puts one object per name into `a`, in this order; when it fails, returning
    // nullptr tells Python the call raised.
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t joystick_id = 0, button_id = 0;
    std::string_view name;
    bool pressed = false;
    // `||` short-circuits, so conversion stops at the first argument that fails, and the name
    // passed with it is the one reported.
    if (!arg(a[0], u32(), &joystick_id, "joystick_id") || !arg(a[1], u32(), &button_id, "button_id") ||
        !arg_utf8(a[2], &name, "name") || !arg(a[3], boolean(), &pressed, "pressed")) {
        return nullptr;
    }
    // Button events come from msg::JoystickInput::new_button, not from element_event, so their
    // `value` is set there (1.0 when pressed, per the docstring).
    return wrap(PyJoystickInput, JoystickInput::new_button(joystick_id, button_id, name, pressed));
}

// Shared by new_axis and new_hat, which differ only in the signature and the event type.
// sig.names[1] makes a conversion error name "axis_id" or "hat_id" as the caller wrote it.
PyObject* element_factory(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const ArgSpec& sig,
                          std::string_view type) {
    PyObject* a[4];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t joystick_id = 0, element_id = 0;
    std::string_view name;
    float value = 0.0f;
    if (!arg(a[0], u32(), &joystick_id, "joystick_id") || !arg(a[1], u32(), &element_id, sig.names[1]) ||
        !arg_utf8(a[2], &name, "name") || !arg(a[3], f32(), &value, "value")) {
        return nullptr;
    }
    // The value is stored unchanged, for example -0.75 for an axis, and `pressed` stays false.
    return wrap(PyJoystickInput, element_event(type, joystick_id, element_id, name, value));
}

// The ArgSpec is a function-local static, so it is built on the first call and reused afterwards.
PyObject* new_axis(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"joystick_id", "axis_id", "name", "value"};
    static const ArgSpec sig("JoystickInput.new_axis()", names, 4);
    return element_factory(args, nargs, kwnames, sig, "axis");
}

PyObject* new_hat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"joystick_id", "hat_id", "name", "value"};
    static const ArgSpec sig("JoystickInput.new_hat()", names, 4);
    return element_factory(args, nargs, kwnames, sig, "hat");
}

PyObject* new_connection(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"joystick_id", "connected"};
    static const ArgSpec sig("JoystickInput.new_connection()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t joystick_id = 0;
    bool connected = false;
    if (!arg(a[0], u32(), &joystick_id, "joystick_id") || !arg(a[1], boolean(), &connected, "connected")) {
        return nullptr;
    }
    // The connection state is stored by msg::JoystickInput::new_connection; is_connected reads it
    // back only through `value`.
    return wrap(PyJoystickInput, JoystickInput::new_connection(joystick_id, connected));
}

// ---- tests ----------------------------------------------------------------------------------
PyObject* is_button(const JoystickInput& e) { return bool_result(event_type(e) == "button"); }
PyObject* is_axis(const JoystickInput& e) { return bool_result(event_type(e) == "axis"); }
PyObject* is_hat(const JoystickInput& e) { return bool_result(event_type(e) == "hat"); }
PyObject* is_connection_event(const JoystickInput& e) { return bool_result(event_type(e) == "connection"); }
// This is true only for a connection event whose value is above zero. Because `value` is writable,
// setting it to 0.0 on a connected event makes this false, and 0.5 still counts as connected.
PyObject* is_connected(const JoystickInput& e) {
    return bool_result(event_type(e) == "connection" && e.value > 0.0f);
}

// The constructor builds an axis event with an empty name, stamped now.
int stamp(void* record, std::uint64_t) {
    // This is the class's `finish` hook. It overwrites timestamp_ms after the constructor has
    // stored its arguments, so a constructed event is always stamped now. It returns 0 to report
    // success; the second argument is not used.
    static_cast<JoystickInput*>(record)->timestamp_ms = now_ms();
    return 0;
}

// The constructor has no parameter for event_type or element_name, so every constructed event
// starts as an "axis" with an empty name, and all its other fields are zero.
const JoystickInput kDefaults = [] {
    JoystickInput e{};
    msg::write_text(e.event_type, "axis");
    return e;
}();

// These are the constructor keywords in positional order. Each entry converts its argument with
// the given kind and writes it at that offset in the record.
const Param kParams[] = {
    {"joystick_id", u32(), offsetof(JoystickInput, joystick_id)},
    {"element_id", u32(), offsetof(JoystickInput, element_id)},
    {"value", f32(), offsetof(JoystickInput, value)},
    {"pressed", boolean(), offsetof(JoystickInput, pressed)},
};

// Only `value` is ReadWrite; every other property is read-only after construction.
const Field kFields[] = {
    {"joystick_id", u32(), offsetof(JoystickInput, joystick_id), Access::ReadOnly, "v", "Controller number"},
    {"element_id", u32(), offsetof(JoystickInput, element_id), Access::ReadOnly, "v",
     "Button, axis or hat number (0 for connection events)"},
    {"value", f32(), offsetof(JoystickInput, value), Access::ReadWrite, "v", "Axis or hat position; 1.0/0.0 otherwise"},
    {"pressed", boolean(), offsetof(JoystickInput, pressed), Access::ReadOnly, "v", "Button state"},
    {"event_type", text(16), offsetof(JoystickInput, event_type), Access::ReadOnly, "v",
     "\"button\", \"axis\", \"hat\" or \"connection\""},
    {"element_name", text(32), offsetof(JoystickInput, element_name), Access::ReadOnly, "v", "Element name"},
    {"timestamp_ms", u64(), offsetof(JoystickInput, timestamp_ms), Access::ReadOnly, "v",
     "Timestamp in milliseconds since the UNIX epoch"},
};

// These offsets feed the placeholders of repr_template in order (id, elem, value, pressed), so the
// two must change together.
const ReprArg kRepr[] = {
    {offsetof(JoystickInput, joystick_id), u32()},
    {offsetof(JoystickInput, element_id), u32()},
    {offsetof(JoystickInput, value), f32()},
    {offsetof(JoystickInput, pressed), boolean()},
};

const PyMethodDef kMethods[] = {
    static_method("new_button", new_button,
                  "new_button(joystick_id, button_id, name, pressed)\n--\n\nA button event (value 1.0 when pressed)."),
    static_method("new_axis", new_axis, "new_axis(joystick_id, axis_id, name, value)\n--\n\nAn axis event."),
    static_method("new_hat", new_hat, "new_hat(joystick_id, hat_id, name, value)\n--\n\nA hat-switch event."),
    static_method("new_connection", new_connection,
                  "new_connection(joystick_id, connected)\n--\n\nA controller connecting or disconnecting."),
    method("is_button", reader<"JoystickInput.is_button()", JoystickInput, is_button>, "is_button($self)\n--\n\n"),
    method("is_axis", reader<"JoystickInput.is_axis()", JoystickInput, is_axis>, "is_axis($self)\n--\n\n"),
    method("is_hat", reader<"JoystickInput.is_hat()", JoystickInput, is_hat>, "is_hat($self)\n--\n\n"),
    method("is_connection_event", reader<"JoystickInput.is_connection_event()", JoystickInput, is_connection_event>,
           "is_connection_event($self)\n--\n\n"),
    method("is_connected", reader<"JoystickInput.is_connected()", JoystickInput, is_connected>,
           "is_connected($self)\n--\n\n"),
};

}  // namespace

const MsgClass PyJoystickInput{
    .record = record_info<JoystickInput>(),
    .doc = "JoystickInput(joystick_id=0, element_id=0, value=0.0, pressed=False)\n--\n\n"
           "Joystick input event\n\n"
           "The constructor builds an axis event; the factories new_button, new_axis,\n"
           "new_hat and new_connection build the other kinds. Events are stamped in\n"
           "milliseconds when built.",
    .topic_name = "joystick",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = stamp,
    .fields = kFields,
    .repr_template = "JoystickInput(id={}, elem={}, value={:.3}, pressed={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py

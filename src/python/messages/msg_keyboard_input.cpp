// KeyboardInput: one key event with the modifier keys held, stamped in
// milliseconds when built; every property is read-only.
#include <string>

#include <fmt/format.h>

#include "messages/input.hpp"
#include "messages/stamp.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::KeyboardInput;

// Each test masks modifier_flags with one bit. For example, flags 5 (Ctrl and Shift) give is_ctrl
// True and is_alt False.
PyObject* is_ctrl(const KeyboardInput& k) { return bool_result(k.modifier_flags & KeyboardInput::kCtrl); }
PyObject* is_alt(const KeyboardInput& k) { return bool_result(k.modifier_flags & KeyboardInput::kAlt); }
PyObject* is_shift(const KeyboardInput& k) { return bool_result(k.modifier_flags & KeyboardInput::kShift); }

PyObject* repr(PyObject* self) {
    const KeyboardInput& k = value_of<KeyboardInput>(self);
    std::string mods;
    // The names returned by k.modifiers() are joined with '+'. For example, two names a and b
    // become "a+b".
    for (const std::string& m : k.modifiers()) {
        if (!mods.empty()) mods += '+';
        mods += m;
    }
    // This prints lowercase true/false inside the repr text rather than Python's True/False.
    const char* pressed = k.pressed ? "true" : "false";
    // With no modifier held, the mods= part is left out entirely instead of being printed empty.
    if (mods.empty()) {
        return str_result(fmt::format("KeyboardInput(key='{}', code={}, pressed={})", k.key_name_str(), k.code, pressed));
    }
    return str_result(
        fmt::format("KeyboardInput(key='{}', code={}, mods={}, pressed={})", k.key_name_str(), k.code, mods, pressed));
}

int stamp(void* record, std::uint64_t) {
    // stamp_now() is in nanoseconds (MotorCommand stores it directly as timestamp_ns). Integer
    // division truncates to whole milliseconds, so 2,999,999 ns becomes 2 ms.
    static_cast<KeyboardInput*>(record)->timestamp_ms = msg::stamp_now() / 1'000'000u;
    return 0;
}

const KeyboardInput kDefaults = [] {
    KeyboardInput k{};
    // Setting pressed to 1 makes the constructor default pressed=True, as the class doc states;
    // every other field starts at zero.
    k.pressed = 1;
    return k;
}();

// The constructor keyword `modifiers` writes the modifier_flags member. The property that reads it
// back is named modifier_flags.
const Param kParams[] = {
    {"key_name", text(32), offsetof(KeyboardInput, key_name)},
    {"code", u32(), offsetof(KeyboardInput, code)},
    {"pressed", boolean(), offsetof(KeyboardInput, pressed)},
    {"modifiers", u32(), offsetof(KeyboardInput, modifier_flags)},
};

const Field kFields[] = {
    {"key_name", text(32), offsetof(KeyboardInput, key_name), Access::ReadOnly, "v", "Key name"},
    {"code", u32(), offsetof(KeyboardInput, code), Access::ReadOnly, "v", "Key code"},
    {"pressed", boolean(), offsetof(KeyboardInput, pressed), Access::ReadOnly, "v", "Key down (True) or up (False)"},
    {"modifier_flags", u32(), offsetof(KeyboardInput, modifier_flags), Access::ReadOnly, "v",
     "Modifier bits: 1 Ctrl, 2 Alt, 4 Shift, 8 Super, 16 Hyper, 32 Meta"},
    {"timestamp_ms", u64(), offsetof(KeyboardInput, timestamp_ms), Access::ReadOnly, "v",
     "Timestamp in milliseconds since the UNIX epoch"},
};

// The three tests cover bits 1, 2 and 4 only; the other modifier bits are reachable through
// modifier_flags.
const PyMethodDef kMethods[] = {
    method("is_ctrl", reader<"KeyboardInput.is_ctrl()", KeyboardInput, is_ctrl>, "is_ctrl($self)\n--\n\n"),
    method("is_alt", reader<"KeyboardInput.is_alt()", KeyboardInput, is_alt>, "is_alt($self)\n--\n\n"),
    method("is_shift", reader<"KeyboardInput.is_shift()", KeyboardInput, is_shift>, "is_shift($self)\n--\n\n"),
};

}  // namespace

const MsgClass PyKeyboardInput{
    .record = record_info<KeyboardInput>(),
    .doc = "KeyboardInput(key_name=\"\", code=0, pressed=True, modifiers=0)\n--\n\n"
           "Keyboard input event\n\n"
           "modifiers holds one bit per modifier key: 1 Ctrl, 2 Alt, 4 Shift, 8 Super,\n"
           "16 Hyper, 32 Meta. Events are stamped in milliseconds when built.",
    .topic_name = "keyboard",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = stamp,
    .fields = kFields,
    .repr = repr,
    .methods = kMethods,
};

}  // namespace tavik::py

/*
 * Builds joystick and keyboard event records, writing text into fixed fields and adding a
 * millisecond stamp. It also reads them back: text through read_text_lossy, and modifiers through
 * a six-bit mask whose bit order is kModifierNames.
 */
#include "messages/input.hpp"

#include <array>

#include "messages/stamp.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {
namespace {

// Modifier names in bit order.
constexpr std::array<std::string_view, 6> kModifierNames = {"Ctrl", "Alt", "Shift", "Super", "Hyper", "Meta"};

// Milliseconds since the UNIX epoch; 0 before it.
uint64_t now_ms() noexcept { return stamp_now() / 1'000'000u; }

}  // namespace

TAVIK_DEFINE_RECORD_OPS(JoystickInput)
TAVIK_DEFINE_RECORD_OPS(KeyboardInput)

JoystickInput JoystickInput::new_button(uint32_t joystick_id, uint32_t element_id, std::string_view name,
                                        bool pressed) {
    JoystickInput e{};
    e.joystick_id = joystick_id;
    write_text(e.event_type, "button");
    e.element_id = element_id;
    write_text(e.element_name, name);
    // value carries the press as 1.0 or 0.0, alongside the pressed byte.
    e.value = pressed ? 1.0f : 0.0f;
    e.pressed = pressed ? 1 : 0;
    e.timestamp_ms = now_ms();
    return e;
}

JoystickInput JoystickInput::new_connection(uint32_t joystick_id, bool connected) {
    JoystickInput e{};
    e.joystick_id = joystick_id;
    // Connection events set no element_id and leave pressed at 0; the state lives in element_name
    // and value.
    write_text(e.event_type, "connection");
    write_text(e.element_name, connected ? "Connected" : "Disconnected");
    e.value = connected ? 1.0f : 0.0f;
    e.timestamp_ms = now_ms();
    return e;
}

std::string JoystickInput::event_type_str() const { return read_text_lossy(event_type); }

std::string JoystickInput::element_name_str() const { return read_text_lossy(element_name); }

KeyboardInput KeyboardInput::create(std::string_view key_name, uint32_t code,
                                    const std::vector<std::string>& modifiers, bool pressed) {
    KeyboardInput k{};
    write_text(k.key_name, key_name);
    k.code = code;
    // Names match exactly and case-sensitively; unknown names are ignored and duplicates set the
    // same bit. For example {"Ctrl", "Shift"} sets bits 0 and 2, giving flags 5.
    for (const std::string& m : modifiers)
        for (size_t bit = 0; bit < kModifierNames.size(); ++bit)
            if (m == kModifierNames[bit]) k.modifier_flags |= 1u << bit;
    k.pressed = pressed ? 1 : 0;
    k.timestamp_ms = now_ms();
    return k;
}

std::string KeyboardInput::key_name_str() const { return read_text_lossy(key_name); }

std::vector<std::string> KeyboardInput::modifiers() const {
    std::vector<std::string> out;
    // Names come back in bit order, not input order, so {"Shift", "Ctrl"} returns as {"Ctrl",
    // "Shift"}.
    for (size_t bit = 0; bit < kModifierNames.size(); ++bit)
        if (modifier_flags & (1u << bit)) out.emplace_back(kModifierNames[bit]);
    return out;
}

}  // namespace tavik::msg

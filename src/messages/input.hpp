// Human input events: one game-controller event (JoystickInput) and one key
// event with its held modifier keys (KeyboardInput). Both stamp their events
// in milliseconds since the UNIX epoch (timestamp_ms). Padding bytes are
// declared members (pad*_), never encoded or printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messages/record.hpp"

namespace tavik::msg {

struct JoystickInput {
    uint32_t joystick_id{};
    uint8_t event_type[16]{};  // text field: "button", "connection", ...
    uint32_t element_id{};     // button, axis or hat index; 0 for connections
    uint8_t element_name[32]{};  // text field
    float value{};     // 1.0/0.0 for buttons and connections, the position for axes
    uint8_t pressed{};  // flag
    uint8_t pad0_[3]{};
    uint64_t timestamp_ms{};

    // A button event: the name cut to 31 bytes, value 1.0 when pressed.
    static JoystickInput new_button(uint32_t joystick_id, uint32_t element_id, std::string_view name, bool pressed);
    // A connection event: "Connected" (value 1.0) or "Disconnected" (0.0).
    static JoystickInput new_connection(uint32_t joystick_id, bool connected);

    // The text fields by the lossy reading.
    std::string event_type_str() const;
    std::string element_name_str() const;

    TAVIK_RECORD(JoystickInput)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(joystick_id),  TAVIK_FIELD(event_type), TAVIK_FIELD(element_id),
                          TAVIK_FIELD(element_name), TAVIK_FIELD(value),      TAVIK_FIELD(pressed),
                          TAVIK_PAD(pad0_),          TAVIK_FIELD(timestamp_ms)};
    }
};

struct KeyboardInput {
    static constexpr uint32_t kCtrl = 1u << 0;
    static constexpr uint32_t kAlt = 1u << 1;
    static constexpr uint32_t kShift = 1u << 2;
    static constexpr uint32_t kSuper = 1u << 3;
    static constexpr uint32_t kHyper = 1u << 4;
    static constexpr uint32_t kMeta = 1u << 5;

    uint8_t key_name[32]{};  // text field
    uint32_t code{};
    uint32_t modifier_flags{};  // bits 0..5: Ctrl, Alt, Shift, Super, Hyper, Meta; others carried unchanged
    uint8_t pressed{};          // flag
    uint8_t pad0_[7]{};
    uint64_t timestamp_ms{};
    uint8_t _padding[16]{};  // reserved

    // A key event: the name cut to 31 bytes; every list entry equal (byte for
    // byte) to a modifier name sets that modifier's bit, others are ignored.
    static KeyboardInput create(std::string_view key_name, uint32_t code, const std::vector<std::string>& modifiers,
                                bool pressed);

    // key_name by the lossy reading.
    std::string key_name_str() const;
    // The names of the set modifier bits, from bit 0 (Ctrl) to bit 5 (Meta).
    std::vector<std::string> modifiers() const;

    TAVIK_RECORD(KeyboardInput)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(key_name), TAVIK_FIELD(code),         TAVIK_FIELD(modifier_flags),
                          TAVIK_FIELD(pressed),  TAVIK_PAD(pad0_),          TAVIK_FIELD(timestamp_ms),
                          TAVIK_FIELD(_padding)};
    }
};

static_assert(offsetof(JoystickInput, event_type) == 4 && offsetof(JoystickInput, element_id) == 20 &&
              offsetof(JoystickInput, element_name) == 24 && offsetof(JoystickInput, value) == 56 &&
              offsetof(JoystickInput, pressed) == 60 && offsetof(JoystickInput, timestamp_ms) == 64);
static_assert(offsetof(KeyboardInput, code) == 32 && offsetof(KeyboardInput, modifier_flags) == 36 &&
              offsetof(KeyboardInput, pressed) == 40 && offsetof(KeyboardInput, timestamp_ms) == 48 &&
              offsetof(KeyboardInput, _padding) == 56);

}  // namespace tavik::msg

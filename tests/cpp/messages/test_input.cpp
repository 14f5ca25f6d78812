// Input-device and audio records: event constructors, modifier keys, text
// cutting, the audio summary and the encoded layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log_summary.hpp"
#include "messages/all.hpp"
#include "messages/stamp.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {
namespace {

TEST(JoystickEvents, ButtonAndConnection) {
    // stamp_now is divided by 1'000'000 to compare with timestamp_ms, which must fall between
    // readings taken before and after the call.
    const uint64_t before = stamp_now() / 1'000'000;
    const JoystickInput b = JoystickInput::new_button(2, 5, "A", true);
    EXPECT_EQ(b.joystick_id, 2u);
    EXPECT_EQ(b.event_type_str(), "button");
    EXPECT_EQ(b.element_id, 5u);
    EXPECT_EQ(b.element_name_str(), "A");
    EXPECT_EQ(b.value, 1.0f);
    EXPECT_EQ(b.pressed, 1);
    EXPECT_GE(b.timestamp_ms, before);
    EXPECT_LE(b.timestamp_ms, stamp_now() / 1'000'000);

    // A 40-byte name keeps its first 31 bytes.
    const JoystickInput released = JoystickInput::new_button(0, 1, std::string(40, 'n'), false);
    EXPECT_EQ(released.value, 0.0f);
    EXPECT_EQ(released.pressed, 0);
    EXPECT_EQ(released.element_name_str(), std::string(31, 'n'));

    // Connection events carry a fixed element name, element_id 0 and a value of 1 or 0 for
    // connected, and pressed stays 0 either way.
    const JoystickInput off = JoystickInput::new_connection(1, false);
    EXPECT_EQ(off.event_type_str(), "connection");
    EXPECT_EQ(off.element_name_str(), "Disconnected");
    EXPECT_EQ(off.element_id, 0u);
    EXPECT_EQ(off.value, 0.0f);
    EXPECT_EQ(off.pressed, 0);
    const JoystickInput on = JoystickInput::new_connection(1, true);
    EXPECT_EQ(on.element_name_str(), "Connected");
    EXPECT_EQ(on.value, 1.0f);
    EXPECT_EQ(on.pressed, 0);
}

struct ModifierCase {
    std::vector<std::string> names;
    uint32_t flags;
    std::vector<std::string> read_back;
};

TEST(KeyboardModifiers, OnlyExactNamesCount) {
    // From the cases, Ctrl is 1, Alt 2 and Shift 4, and all six names together give 63. Names must
    // match exactly in case and spacing, unknown names are dropped, and repeats set their bit
    // once. modifiers() always answers in the order Ctrl, Alt, Shift, Super, Hyper, Meta, whatever
    // the input order.
    const ModifierCase cases[] = {
        {{"Ctrl", "Shift", "ctrl", "Fn"}, 5, {"Ctrl", "Shift"}},
        {{}, 0, {}},
        {{"Meta", "Hyper", "Super", "Alt", "Ctrl", "Shift"}, 63, {"Ctrl", "Alt", "Shift", "Super", "Hyper", "Meta"}},
        {{"Alt", "Alt", "Alt"}, 2, {"Alt"}},
        {{"Alt ", " Alt", "ALT"}, 0, {}},
    };
    for (const auto& c : cases) {
        const KeyboardInput k = KeyboardInput::create("a", 30, c.names, true);
        EXPECT_EQ(k.modifier_flags, c.flags);
        EXPECT_EQ(k.modifiers(), c.read_back);
    }
    KeyboardInput k{};
    // 0xFFFFFFC0 sets every bit above the low six.
    k.modifier_flags = 0xFFFFFFC0 | KeyboardInput::kMeta;  // unnamed bits contribute nothing
    EXPECT_EQ(k.modifiers(), std::vector<std::string>{"Meta"});
}

TEST(KeyboardKeyName, CutAfterByte31) {
    KeyboardInput k = KeyboardInput::create(std::string(40, 'k'), 1, {}, false);
    EXPECT_EQ(k.key_name_str(), std::string(31, 'k'));
    EXPECT_EQ(k.pressed, 0);
    // 30 ASCII bytes and a two-byte character: the character does not fit
    // and is left out whole.
    k = KeyboardInput::create(std::string(30, 'a') + "\xC3\xA9", 1, {}, true);
    EXPECT_EQ(k.key_name_str(), std::string(30, 'a'));
    // create leaves the padding zero.
    for (uint8_t b : k._padding) EXPECT_EQ(b, 0);
    EXPECT_NE(k.timestamp_ms, 0u);
}

TEST(InputEncoding, Layouts) {
    KeyboardInput k = KeyboardInput::create("Enter", 0x1C, {"Shift"}, true);
    // A timestamp with distinct bytes makes a misplaced or reordered field visible.
    k.timestamp_ms = 0x0102030405060708;
    k._padding[15] = 0xEE;
    const auto bytes = encode_to_bytes(k);
    ASSERT_EQ(bytes.size(), 65u);
    // Comparing 6 bytes also checks the zero after "Enter".
    EXPECT_EQ(std::memcmp(bytes.data(), "Enter", 6), 0);
    uint32_t code = 0, flags = 0;
    std::memcpy(&code, bytes.data() + 32, 4);
    std::memcpy(&flags, bytes.data() + 36, 4);
    EXPECT_EQ(code, 0x1Cu);
    // Only Shift is set, which is 4.
    EXPECT_EQ(flags, 4u);
    // pressed is one byte at 40, the timestamp sits unaligned at 41, and the 16 padding bytes take
    // 49 to 64: 32 + 4 + 4 + 1 + 8 + 16 = 65.
    EXPECT_EQ(bytes[40], 1);
    uint64_t ms = 0;
    std::memcpy(&ms, bytes.data() + 41, 8);
    EXPECT_EQ(ms, k.timestamp_ms);
    // The padding is encoded too, so its last byte round-trips.
    EXPECT_EQ(bytes[64], 0xEE);
    auto back = decode_from_bytes<KeyboardInput>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, k);

    JoystickInput j = JoystickInput::new_button(1, 2, "B", true);
    EXPECT_EQ(encode_to_bytes(j).size(), 69u);
    auto j2 = decode_from_bytes<JoystickInput>(encode_to_bytes(j));
    ASSERT_TRUE(j2.ok());
    EXPECT_EQ(*j2, j);
}

// Renders a fixed text field the way log_summary prints it: n decimal byte values, with zeros
// after the text. For example, ("X", 3) gives "88, 0, 0".
std::string text_bytes_list(std::string_view text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += std::to_string(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }
    return out;
}

TEST(InputSummaries, DebugTexts) {
    JoystickInput j{};
    j.joystick_id = 1;
    write_text(j.event_type, "button");
    j.element_id = 3;
    write_text(j.element_name, "X");
    j.value = 1.0f;
    j.pressed = 1;
    j.timestamp_ms = 42;
    // event_type prints as 16 bytes and element_name as 32.
    EXPECT_EQ(log_summary(j), "JoystickInput { joystick_id: 1, event_type: [" + text_bytes_list("button", 16) +
                                  "], element_id: 3, element_name: [" + text_bytes_list("X", 32) +
                                  "], value: 1.0, pressed: 1, timestamp_ms: 42 }");

    KeyboardInput k{};
    write_text(k.key_name, "q");
    k.modifier_flags = 1;
    // modifier_flags prints as a raw number, not as names.
    EXPECT_EQ(log_summary(k), "KeyboardInput { key_name: [" + text_bytes_list("q", 32) +
                                  "], code: 0, modifier_flags: 1, pressed: 0, timestamp_ms: 0, _padding: [" +
                                  text_bytes_list("", 16) + "] }");
}

struct AudioCase {
    uint32_t num_samples;
    uint32_t sample_rate;
    uint8_t channels;
    const char* summary;
};

TEST(AudioFrameSummary, Duration) {
    // Duration is num_samples / (sample_rate × channels) seconds, shown in milliseconds with one
    // decimal. 3200 / (16000 × 2) = 0.1 s gives 100.0ms, 9999 / 8000 gives 1249.875, shown as
    // 1249.9, and a zero rate or channel count gives 0.0ms.
    const AudioCase cases[] = {
        {3200, 16000, 2, "audio: 2ch 16000Hz 3200samp 100.0ms"},
        {3200, 16000, 0, "audio: 0ch 16000Hz 3200samp 0.0ms"},
        {3200, 0, 2, "audio: 2ch 0Hz 3200samp 0.0ms"},
        {441, 44100, 1, "audio: 1ch 44100Hz 441samp 10.0ms"},
        {1, 48000, 1, "audio: 1ch 48000Hz 1samp 0.0ms"},
        {9999, 8000, 1, "audio: 1ch 8000Hz 9999samp 1249.9ms"},  // above 4800: not checked
    };
    for (const auto& c : cases) {
        AudioFrame a{};
        a.num_samples = c.num_samples;
        a.sample_rate = c.sample_rate;
        a.channels = c.channels;
        EXPECT_EQ(log_summary(a), c.summary);
    }
}

TEST(AudioFrameEncoding, LayoutAndFrameId) {
    AudioFrame a{};
    // The last of 4800 samples, so the whole array must be carried.
    a.samples[4799] = -0.5f;
    a.num_samples = 4800;
    a.sample_rate = 48000;
    a.channels = 2;
    a.encoding = 7;
    a._pad[1] = 9;
    a.timestamp_ns = 5;
    write_text(a.frame_id, "mic0");
    EXPECT_EQ(a.frame_id_str(), "mic0");
    const auto bytes = encode_to_bytes(a);
    ASSERT_EQ(bytes.size(), 19252u);
    // channels, encoding and the second _pad byte sit at 19208, 19209 and 19211, and the stamp
    // follows directly at 19212.
    EXPECT_EQ(bytes[19208], 2);
    EXPECT_EQ(bytes[19209], 7);
    EXPECT_EQ(bytes[19211], 9);
    uint64_t stamp = 0;
    std::memcpy(&stamp, bytes.data() + 19212, 8);  // the four padding bytes are not encoded
    EXPECT_EQ(stamp, 5u);
    auto back = decode_from_bytes<AudioFrame>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, a);

    // 0xFE can never appear in valid UTF-8, so frame_id_str gives an empty string here.
    a.frame_id[0] = 0xFE;
    EXPECT_EQ(a.frame_id_str(), "");
}

}  // namespace
}  // namespace tavik::msg

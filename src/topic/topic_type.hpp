// Per-type constants of a topic's message type.
//
// A message type T names itself with `static constexpr std::string_view
// kTypePath` (its full path, e.g. "tavik::messages::vision::CameraInfo").
// Fixed-layout types are copied as they are and must be trivially copyable. A
// serialized type declares `static constexpr bool kSerialized = true` together
// with the record size and alignment written into a topic header
// (`kRecordSize`, `kRecordAlign`) and travels in the compact encoding through
// its own `encode(compact::Writer&) const` and `static T decode(compact::Reader&)`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "sys/process_wide.hpp"

namespace tavik {

// What topic creation and validation need to know of a message type.
struct TopicTypeInfo {
    std::string_view type_path;
    std::string short_name;  // strip_module_paths(type_path)
    uint32_t size = 0;       // in-memory record size written into the header
    uint32_t align = 0;
    bool plain = true;       // copied as it is (POD) vs serialized
    uint32_t fingerprint = 0;  // FNV-1a 32 of type_path; only for lifecycle events

    bool co_located() const noexcept;
};

// Replaces each run between the delimiters " &(),;<>[]" by its part after the
// last "::", keeping the delimiters: "a::B<c::D, e::F>" -> "B<D, F>".
std::string strip_module_paths(std::string_view path);

// FNV-1a, 32 bits (basis 0x811C9DC5, prime 0x01000193).
uint32_t fnv1a32(std::string_view bytes) noexcept;

TopicTypeInfo make_topic_type_info(std::string_view type_path, uint32_t size, uint32_t align, bool plain);

template <class T>
concept SerializedMessage = requires {
    requires T::kSerialized;
    { T::kRecordSize } -> std::convertible_to<uint32_t>;
    { T::kRecordAlign } -> std::convertible_to<uint32_t>;
};

template <class T>
concept TopicMessage = requires {
    { T::kTypePath } -> std::convertible_to<std::string_view>;
} && (SerializedMessage<T> || std::is_trivially_copyable_v<T>);

// The constants of T, computed once.
template <TopicMessage T>
const TopicTypeInfo& topic_type_info() {
    struct Made {
        TopicTypeInfo info = [] {
            if constexpr (SerializedMessage<T>) {
                return make_topic_type_info(T::kTypePath, T::kRecordSize, T::kRecordAlign, false);
            } else {
                return make_topic_type_info(T::kTypePath, sizeof(T), alignof(T), true);
            }
        }();
    };
    static constinit sys::ProcessWide<Made> made;
    return made.get().info;
}

}  // namespace tavik

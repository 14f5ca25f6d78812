// Kinds of the Python `Topic` class: the tag every topic object carries and
// every operation switches on.
//
//   0 to 74   typed kinds, one per message class; the tag of a catalogue type
//             is its TopicKind column in messages/catalogue.hpp
//   75 to 78  pool-backed kinds (Image, PointCloud, DepthImage, Tensor)
//   79        generic kind: any Python value as MessagePack
//
// A type key selects a typed kind only when it equals a catalogue name of a
// typed kind exactly, byte for byte and with case.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "messages/catalogue.hpp"

namespace tavik::py {

inline constexpr std::uint8_t kKindImage = 75;
inline constexpr std::uint8_t kKindPointCloud = 76;
inline constexpr std::uint8_t kKindDepthImage = 77;
inline constexpr std::uint8_t kKindTensor = 78;
inline constexpr std::uint8_t kKindGeneric = msg::kGenericTopicKind;
inline constexpr std::size_t kKindCount = 80;

static_assert(kKindGeneric == 79 && msg::kTypedTopicKindCount == kKindImage);

constexpr bool is_typed_kind(std::uint8_t kind) noexcept { return kind < msg::kTypedTopicKindCount; }

// Every typed kind has exactly one catalogue type.
inline constexpr bool kTypedKindsDense = [] {
    std::size_t seen[msg::kTypedTopicKindCount]{};
    for (const auto& e : msg::kCatalogue)
        if (e.topic_kind < msg::kTypedTopicKindCount) ++seen[e.topic_kind];
    for (std::size_t n : seen)
        if (n != 1) return false;
    return true;
}();
static_assert(kTypedKindsDense, "every typed topic kind needs exactly one catalogue type");

// Key lengths of the typed kinds: anything outside them matches nothing.
inline constexpr std::size_t kShortestTypedKey = 3;   // Imu
inline constexpr std::size_t kLongestTypedKey = 24;   // DifferentialDriveCommand

// The typed kind of a type key, or nothing.
constexpr std::optional<std::uint8_t> typed_kind_of_key(std::string_view key) {
    if (key.size() < kShortestTypedKey || key.size() > kLongestTypedKey) return std::nullopt;
    for (const auto& e : msg::kCatalogue)
        if (e.topic_kind < msg::kTypedTopicKindCount && e.name.size() == key.size() && e.name == key)
            return e.topic_kind;
    return std::nullopt;
}

// The pool-backed kind of a type key, or nothing.
constexpr std::optional<std::uint8_t> pool_kind_of_key(std::string_view key) {
    if (key == "Image") return kKindImage;
    if (key == "PointCloud") return kKindPointCloud;
    if (key == "DepthImage") return kKindDepthImage;
    if (key == "Tensor" || key == "TensorHandle") return kKindTensor;
    return std::nullopt;
}

static_assert(typed_kind_of_key("CmdVel") == 0 && typed_kind_of_key("AudioFrame") == 74 &&
              typed_kind_of_key("DifferentialDriveCommand") == 21 && typed_kind_of_key("Imu") == 3);
static_assert(!typed_kind_of_key("cmdvel") && !typed_kind_of_key("GenericMessage") && !typed_kind_of_key("Cmd"));

}  // namespace tavik::py

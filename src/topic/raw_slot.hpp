// Raw slot access for recording and replay: the newest (or a chosen) message
// of a topic file copied out as bytes, and recorded bytes written back as the
// next message (spilled to the topic's pool as a send spills it). Both work
// on the file's path, independent of any handle, role or backend mode; the
// bytes are the fixed-layout record of a plain-value topic or the compact
// encoding of a serialized one.
//
// Every failure (missing or short file, bad magic or geometry, no new
// message, a sequence outside the retained window, sizes that do not fit the
// file) gives nothing, or a write that says why, and changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "memory/tensor_pool.hpp"

namespace tavik {

struct SlotSnapshot {
    std::vector<uint8_t> bytes;
    std::string type_name;
    uint64_t sequence = 0;         // position + 1 of the message copied
    uint64_t publish_counter = 0;  // the header's, when read
    bool plain = false;
    uint8_t kind = 0;
};

// Copies message `requested` (a sequence: position + 1), or the newest one,
// from the topic file at `path`. Nothing when the newest sequence is 0 or
// `last_seen`, or the requested one is no longer (or not yet) in the ring.
// Takes no lock and touches no shared word: a slot rewritten during the copy
// can give torn bytes, and a spilled message gives nothing.
std::optional<SlotSnapshot> read_slot_inner(const std::filesystem::path& path, uint64_t last_seen,
                                            std::optional<uint64_t> requested = std::nullopt);

// What write_topic_slot_bytes did with a message.
struct SlotWrite {
    enum class Outcome : uint8_t {
        Inline,    // written into the slot
        Spilled,   // written into the topic's pool, its spill record into the slot
        NoTopic,    // no topic file at the path
        WrongSize,  // the topic carries plain values of another size
        Unplaced,   // the topic file is there but the message could not be placed
    };
    Outcome outcome = Outcome::NoTopic;
    std::string why;  // WrongSize, Unplaced: what kept the message out, for a line
    int os_code = 0;  // Unplaced: the OS error behind it, 0 when none

    bool placed() const noexcept { return outcome == Outcome::Inline || outcome == Outcome::Spilled; }
    // The topic is there and the message is not in it.
    bool refused() const noexcept { return outcome == Outcome::WrongSize || outcome == Outcome::Unplaced; }
};

// Writes `bytes` as the next message of the topic file at `path`, as its only
// producer, placed as a send places it: a serialized encoding above the
// inline limit (4096 bytes) goes to the topic's spill pool and the slot gets
// its spill record, one that cannot be spilled goes into the slot when it
// fits. Marks the slot, copies, publishes the sequence word and the head, and
// counts a publish. Must not run beside other producers of the topic.
// `spill_pool`, when given, holds the topic's spill pool between calls (it is
// opened there on first need); without it the pool is opened for the call.
SlotWrite write_topic_slot_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                 std::shared_ptr<TensorPool>* spill_pool = nullptr);

}  // namespace tavik

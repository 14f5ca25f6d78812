// Raw slot access for recording and replay: the newest (or a chosen) message
// of a topic file copied out as bytes, and recorded bytes written back as the
// next message. Both work on the file's path, independent of any handle, role
// or backend mode; the bytes are the fixed-layout record of a plain-value
// topic or the compact encoding of a serialized one.
//
// Every failure (missing or short file, bad magic or geometry, no new
// message, a sequence outside the retained window, sizes that do not fit the
// file) gives nothing or false and changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Writes `bytes` as the next message of the topic file at `path`, as its only
// producer: marks the slot, copies, publishes the sequence word and the head,
// and counts a publish. Must not run beside other producers of the topic.
bool write_topic_slot_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace tavik

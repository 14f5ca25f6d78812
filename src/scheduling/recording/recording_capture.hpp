// The topic side of replay: writing replayed bytes back into topic files, by
// path in the namespace's "topics" directory, without any topic handle.
// (Capturing what a recorded node sends and receives is in
// topic/message_capture.hpp.)
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "topic/raw_slot.hpp"

namespace tavik {

// Writes `bytes` as the next message of the existing topic file `topic`,
// placed as a send places it (a serialized message above the inline limit is
// spilled to the topic's pool, kept in `spill_pool` when given; see
// write_topic_slot_bytes). NoTopic (nothing written, no file created) when
// the name is not a valid topic name or the file does not exist; refused(),
// with the cause, when the bytes cannot be placed in it.
SlotWrite inject_topic_bytes(std::string_view topic, std::span<const uint8_t> bytes,
                             std::shared_ptr<TensorPool>* spill_pool = nullptr);

}  // namespace tavik

// The topic side of replay: writing replayed bytes back into topic files, by
// path in the namespace's "topics" directory, without any topic handle.
// (Capturing what a recorded node sends and receives is in
// topic/message_capture.hpp.)
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavik {

// Writes `bytes` as the next message of the existing topic file `topic`.
// False (nothing written, no file created) when the name is not a valid
// topic name, the file does not exist, or the bytes do not fit its layout.
bool inject_topic_bytes(std::string_view topic, std::span<const uint8_t> bytes);

}  // namespace tavik

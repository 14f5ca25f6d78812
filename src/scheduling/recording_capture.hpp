// The topic side of recording and replay, for the threads that tick nodes:
// capturing the newest message of a node's topics into its recorder, and
// writing replayed bytes back into topic files.
//
// Topics are found through the node-to-topic registry and read and written
// by path in the namespace's "topics" directory, without any topic handle.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "scheduling/node_recorder.hpp"

namespace tavik {

// Records the newest message of every topic `node` subscribes to as an
// input of the open snapshot. Unreadable topics are skipped.
void record_subscribed_inputs(NodeRecorder& recorder, std::string_view node);

// The same for the topics `node` publishes, as outputs.
void record_published_outputs(NodeRecorder& recorder, std::string_view node);

// Writes `bytes` as the next message of the existing topic file `topic`.
// False (nothing written, no file created) when the name is not a valid
// topic name, the file does not exist, or the bytes do not fit its layout.
bool inject_topic_bytes(std::string_view topic, std::span<const uint8_t> bytes);

}  // namespace tavik

// Recording what a node read and wrote in a tick: the latest message of each
// topic the node subscribes to (inputs) or publishes on (outputs), per the
// node-to-topic registry, read from the topic files as they stand.
#pragma once

#include <string_view>

#include "scheduling/tick_recorder.hpp"

namespace tavik {

void record_latest_inputs(TickRecorder& recorder, std::string_view node_name);
void record_latest_outputs(TickRecorder& recorder, std::string_view node_name);

}  // namespace tavik

/*
 * Records a node's latest inputs or outputs: each entry point passes the registry's topic list for
 * the node, and a recorder call, to record_latest, which reads each topic's shared-memory file and
 * hands the bytes found to the recorder.
 */
#include "scheduling/tick_capture.hpp"

#include <string>

#include "sys/shm_layout.hpp"
#include "topic/node_registry.hpp"
#include "topic/raw_slot.hpp"

namespace tavik {

namespace {

template <class Record>
void record_latest(const std::vector<TopicMetadata>& topics, Record&& record) {
    for (const TopicMetadata& t : topics) {
        // A topic whose name fails region-name validation is skipped, so no shared-memory path is
        // built from it.
        if (!sys::validate_region_name(t.topic_name).ok()) continue;
        // A topic whose read yields nothing is left out of the tick's record.
        if (auto slot = read_slot_inner(sys::topic_shm_path(t.topic_name), 0)) record(t.topic_name, slot->bytes);
    }
}

}  // namespace

void record_latest_inputs(TickRecorder& recorder, std::string_view node_name) {
    record_latest(global_topic_node_registry().subscribers_for_node(node_name),
                  [&](const std::string& topic, const auto& bytes) { recorder.record_input(topic, bytes); });
}

void record_latest_outputs(TickRecorder& recorder, std::string_view node_name) {
    record_latest(global_topic_node_registry().publishers_for_node(node_name),
                  [&](const std::string& topic, const auto& bytes) { recorder.record_output(topic, bytes); });
}

}  // namespace tavik

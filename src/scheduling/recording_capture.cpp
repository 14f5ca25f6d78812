#include "scheduling/recording_capture.hpp"

#include <sys/stat.h>

#include "sys/shm_layout.hpp"
#include "topic/node_registry.hpp"
#include "topic/raw_slot.hpp"

namespace tavik {
namespace {

template <class Record>
void capture(const std::vector<TopicMetadata>& topics, Record record) {
    for (const auto& t : topics) {
        if (!sys::validate_region_name(t.topic_name).ok()) continue;
        auto slot = read_slot_inner(sys::topic_shm_path(t.topic_name), 0);
        if (slot) record(t.topic_name, slot->bytes);
    }
}

}  // namespace

void record_subscribed_inputs(NodeRecorder& recorder, std::string_view node) {
    if (!recorder.recording_tick()) return;
    capture(global_topic_node_registry().subscribers_for_node(node),
            [&](std::string_view topic, const std::vector<uint8_t>& b) { recorder.record_input(topic, b); });
}

void record_published_outputs(NodeRecorder& recorder, std::string_view node) {
    if (!recorder.recording_tick()) return;
    capture(global_topic_node_registry().publishers_for_node(node),
            [&](std::string_view topic, const std::vector<uint8_t>& b) { recorder.record_output(topic, b); });
}

bool inject_topic_bytes(std::string_view topic, std::span<const uint8_t> bytes) {
    if (!sys::validate_region_name(topic).ok()) return false;
    const auto path = sys::topic_shm_path(topic);
    struct stat st {};
    // Replay never creates topic files; only an existing regular file is written.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return write_topic_slot_bytes(path, bytes);
}

}  // namespace tavik

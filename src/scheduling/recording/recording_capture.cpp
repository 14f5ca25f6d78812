#include "scheduling/recording/recording_capture.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "core/event_notifier.hpp"
#include "messages/generic.hpp"
#include "sys/shm_layout.hpp"
#include "topic/raw_slot.hpp"

namespace tavik {
namespace {

// A generic message is recorded in its compact form (its slot copy carries
// only the used parts): the record image a slot holds, when `bytes` are
// exactly such an encoding.
std::optional<std::vector<uint8_t>> generic_record_image(std::span<const uint8_t> bytes) {
    using msg::GenericMessage;
    if (bytes.size() == sizeof(GenericMessage)) return std::nullopt;
    compact::Reader r(bytes.data(), bytes.size());
    const GenericMessage m = GenericMessage::decode(r);
    if (!r.ok() || r.remaining() != 0) return std::nullopt;
    std::vector<uint8_t> image(sizeof m);
    std::memcpy(image.data(), &m, sizeof m);
    return image;
}

}  // namespace

SlotWrite inject_topic_bytes(std::string_view topic, std::span<const uint8_t> bytes,
                             std::shared_ptr<TensorPool>* spill_pool) {
    if (!sys::validate_region_name(topic).ok()) return {};
    // Replay never creates topic files: only an existing regular file is
    // written, opened once (no link followed) and judged on its descriptor.
    const auto path = sys::topic_shm_path(topic);
    SlotWrite written = write_topic_slot_bytes(path, bytes, spill_pool);
    if (written.outcome == SlotWrite::Outcome::WrongSize) {
        if (auto image = generic_record_image(bytes)) written = write_topic_slot_bytes(path, *image, spill_pool);
    }
    // Event-driven nodes watching the topic wake as for any send.
    if (written.placed()) notify_event(topic);
    return written;
}

}  // namespace tavik

#include "scheduling/recording_capture.hpp"

#include <sys/stat.h>

#include "sys/shm_layout.hpp"
#include "topic/raw_slot.hpp"

namespace tavik {

bool inject_topic_bytes(std::string_view topic, std::span<const uint8_t> bytes) {
    if (!sys::validate_region_name(topic).ok()) return false;
    const auto path = sys::topic_shm_path(topic);
    struct stat st {};
    // Replay never creates topic files; only an existing regular file is written.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return write_topic_slot_bytes(path, bytes);
}

}  // namespace tavik

/*
 * Gives each thread its own reusable buffer for encoded captured messages.
 */
#include "topic/message_capture.hpp"

namespace tavik::capture_detail {

std::vector<uint8_t>& scratch() {
    thread_local std::vector<uint8_t> buffer;
    return buffer;
}

}  // namespace tavik::capture_detail

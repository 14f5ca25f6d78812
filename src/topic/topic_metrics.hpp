// TopicMetrics: per-topic-handle counters, shared by reference, updated with
// relaxed atomic additions.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavik {

struct TopicMetrics {
    std::atomic<uint64_t> messages_sent{0};
    std::atomic<uint64_t> messages_received{0};
    std::atomic<uint64_t> send_failures{0};
    std::atomic<uint64_t> recv_failures{0};
    std::atomic<uint32_t> migrations{0};
};

}  // namespace tavik

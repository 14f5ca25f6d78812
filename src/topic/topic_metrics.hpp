// TopicMetrics: per-topic-handle failure counters, shared by reference,
// updated with relaxed atomic additions.
//
//   send_failures  messages dropped after the retries, or discarded as the
//                  oldest of a full ring that nothing drains or that keeps
//                  its newest values (received or not)
//   recv_failures  carried for the statistics; nothing counts here
//   migrations     backend migrations this handle carried out
//
// The messages a handle sent and received are counted in its LocalState.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavik {

struct TopicMetrics {
    std::atomic<uint64_t> send_failures{0};
    std::atomic<uint64_t> recv_failures{0};
    std::atomic<uint32_t> migrations{0};
};

}  // namespace tavik

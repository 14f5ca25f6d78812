#include "topic/thread_identity.hpp"

#include <atomic>

namespace tavik {

uint64_t current_thread_id() noexcept {
    static std::atomic<uint64_t> next{1};
    // Identities only need to be unique, not ordered with anything else.
    thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

uint64_t current_thread_hash() noexcept {
    thread_local const uint64_t hash = [] {
        uint64_t id = current_thread_id();
        return siphash13(0, 0, &id, sizeof id);
    }();
    return hash;
}

uint32_t new_handle_tag() noexcept {
    static std::atomic<uint32_t> next{1};
    for (;;) {
        // Tags only need to be unique, not ordered with anything else.
        const uint32_t tag = next.fetch_add(1, std::memory_order_relaxed);
        if (tag != 0) return tag;  // 0 is a free slot's
    }
}

}  // namespace tavik

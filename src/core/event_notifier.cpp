#include "core/event_notifier.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>
#include <string>

namespace tavik {

namespace {

struct NotifierRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<EventNotifier>, std::less<>> by_name;
};

NotifierRegistry& registry() {
    // Kept until the process ends, including while other statics are destroyed.
    static NotifierRegistry* r = new NotifierRegistry;
    return *r;
}

std::atomic<uint64_t> g_filter{0};

void futex_wake_all(std::atomic<uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

uint32_t event_filter_bit(std::string_view name) noexcept {
    uint64_t key = 0;
    if (!name.empty()) {
        key = static_cast<uint64_t>(name.size()) |
              static_cast<uint64_t>(static_cast<unsigned char>(name.front())) << 8 |
              static_cast<uint64_t>(static_cast<unsigned char>(name.back())) << 16;
    }
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ULL) >> 58);
}

uint64_t event_notifier_filter() noexcept { return g_filter.load(std::memory_order_relaxed); }

void notify_event(std::string_view name) noexcept {
    uint64_t filter = g_filter.load(std::memory_order_relaxed);
    if (filter == 0) return;
    if ((filter >> event_filter_bit(name) & 1) == 0) return;
    (void)notify_event_registered(name);
}

bool notify_event_registered(std::string_view name) noexcept {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    auto it = r.by_name.find(name);
    if (it == r.by_name.end()) return false;
    EventNotifier& n = *it->second;
    n.sequence.fetch_add(1, std::memory_order_acq_rel);
    // Pairs with the waiter's acq_rel increment of `waiters` before it
    // re-reads `sequence`.
    if (n.waiters.load(std::memory_order_acquire) == 0) return true;
    std::shared_ptr<EventNotifier> keep = it->second;
    lock.unlock();
    futex_wake_all(keep->sequence);
    return true;
}

void register_event_notifier(std::string_view node_name, std::string_view topic_name,
                             std::shared_ptr<EventNotifier> notifier) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.by_name.insert_or_assign(std::string(node_name), notifier);
    r.by_name.insert_or_assign(std::string(topic_name), std::move(notifier));
    uint64_t bits = uint64_t{1} << event_filter_bit(node_name) | uint64_t{1} << event_filter_bit(topic_name);
    // Pairs with nothing stronger than the relaxed filter load of senders: a
    // send racing with registration may miss it, which waiters tolerate.
    g_filter.fetch_or(bits, std::memory_order_release);
}

}  // namespace tavik

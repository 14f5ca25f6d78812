#include "core/event_notifier.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik {

namespace {

struct Registration {
    std::string node;   // the node that registered it: its name
    const void* owner;  // and its owner
    std::shared_ptr<EventNotifier> notifier;
};

struct NotifierRegistry {
    sys::ForkSafeMutex mutex;
    std::map<std::string, std::vector<Registration>, std::less<>> by_name;
};

NotifierRegistry& registry() {
    // Kept until the process ends, including while other statics are destroyed.
    static constinit sys::ProcessWide<NotifierRegistry> r;
    return r.get();
}

std::atomic<uint64_t> g_filter{0};

void futex_wake_all(std::atomic<uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void put(std::vector<Registration>& list, std::string_view node, const void* owner,
         const std::shared_ptr<EventNotifier>& n) {
    for (auto& r : list) {
        if (r.node == node && r.owner == owner) {
            r.notifier = n;
            return;
        }
    }
    list.push_back({std::string(node), owner, n});
}

}  // namespace

uint32_t EventNotifier::wait(uint32_t seen, std::chrono::nanoseconds timeout,
                             const RunFlag* running) noexcept {
    waiters.fetch_add(1, std::memory_order_seq_cst);
    // Pairs with the notifier's acq_rel increment of `sequence`, which comes
    // before its acquire load of `waiters`; the running flag is read after
    // the announcement, so a stop's wake-up that comes before the sleep is
    // seen here instead.
    const bool stopping = running != nullptr && !running->load(std::memory_order_seq_cst);
    if (!stopping && sequence.load(std::memory_order_acquire) == seen && timeout.count() > 0) {
        timespec ts{static_cast<time_t>(timeout.count() / 1'000'000'000),
                    static_cast<long>(timeout.count() % 1'000'000'000)};
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
    }
    waiters.fetch_sub(1, std::memory_order_acq_rel);
    return sequence.load(std::memory_order_acquire);
}

void EventNotifier::wake_all() noexcept { futex_wake_all(sequence); }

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
    if (it == r.by_name.end() || it->second.empty()) return false;
    // The wakes happen after the lock is released; a topic watched by more
    // nodes with waiters than fit here has the rest woken under the lock.
    std::array<std::shared_ptr<EventNotifier>, 8> wake;
    size_t count = 0;
    for (const Registration& reg : it->second) {
        EventNotifier& n = *reg.notifier;
        n.sequence.fetch_add(1, std::memory_order_acq_rel);
        // Pairs with the waiter's acq_rel increment of `waiters` before it
        // re-reads `sequence` (EventNotifier::wait).
        if (n.waiters.load(std::memory_order_acquire) == 0) continue;
        if (count < wake.size()) {
            wake[count++] = reg.notifier;
        } else {
            futex_wake_all(n.sequence);
        }
    }
    lock.unlock();
    for (size_t i = 0; i < count; ++i) futex_wake_all(wake[i]->sequence);
    return true;
}

void register_event_notifier(std::string_view node_name, std::string_view topic_name,
                             std::shared_ptr<EventNotifier> notifier, const void* owner) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    put(r.by_name[std::string(node_name)], node_name, owner, notifier);
    put(r.by_name[std::string(topic_name)], node_name, owner, notifier);
    uint64_t bits = uint64_t{1} << event_filter_bit(node_name) | uint64_t{1} << event_filter_bit(topic_name);
    // Pairs with nothing stronger than the relaxed filter load of senders: a
    // send racing with registration may miss it, which waiters tolerate.
    g_filter.fetch_or(bits, std::memory_order_release);
}

}  // namespace tavik

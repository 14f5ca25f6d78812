/*
 * Keeps two process-wide tables, each behind its own mutex: how many live threads hold a ticket
 * per thread hash, and how many handles of this process hold each place. ensure_live_thread_ticket
 * raises a hash's count once per thread and stores the hash in the thread-local ticket, whose
 * destructor lowers it again through release. The place functions take no lock of their own; their
 * callers hold lock_held_places around them. Each place entry records the process token that
 * counted it, so entries inherited across a fork are reset or dropped.
 */
#include "topic/live_threads.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "sys/current_pid.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik {

namespace {

struct LiveThreads {
    sys::ForkSafeMutex mutex;
    std::unordered_map<uint32_t, uint32_t> counts;
};

LiveThreads& live_threads() {
    // Never destroyed: tickets of threads that end during process exit still use it.
    static constinit sys::ProcessWide<LiveThreads> table;
    return table.get();
}

// A hash that is not in the table is ignored. A count of 1 is erased rather than left at 0, so
// is_live_thread_hash only finds hashes that still have a holder.
void release(uint32_t hash) noexcept {
    auto& t = live_threads();
    std::lock_guard lock(t.mutex);
    auto it = t.counts.find(hash);
    if (it == t.counts.end()) return;
    if (it->second > 1) {
        --it->second;
    } else {
        t.counts.erase(it);
    }
}

// Set once the thread's ticket has been destroyed; trivially destructible, so
// it stays readable while the other thread-locals are torn down.
thread_local bool t_torn_down = false;

struct LiveThreadTicket {
    std::optional<uint32_t> hash;
    ~LiveThreadTicket() {
        // This is set before releasing, so a later ensure_live_thread_ticket call on this thread
        // during teardown returns early instead of counting the thread again.
        t_torn_down = true;
        if (hash) release(*hash);
    }
};

thread_local LiveThreadTicket t_ticket;

struct HeldPlaces {
    sys::ForkSafeMutex mutex;
    struct Holders {
        uint64_t process = 0;  // sys::process_token() of the process that counted them
        uint32_t count = 0;
    };
    std::map<PlaceKey, Holders> places;
};

HeldPlaces& held_places() {
    static constinit sys::ProcessWide<HeldPlaces> table;
    return table.get();
}

}  // namespace

std::unique_lock<sys::ForkSafeMutex> lock_held_places() { return std::unique_lock(held_places().mutex); }

void count_place_holder(const PlaceKey& place) {
    HeldPlaces::Holders& h = held_places().places[place];
    const uint64_t me = sys::process_token();
    // For example, an entry counted by the parent and reached again in the child is reset to the
    // child's token with a count of 0, then raised to 1.
    if (h.process != me) h = HeldPlaces::Holders{me, 0};
    ++h.count;
}

uint32_t uncount_place_holder(const PlaceKey& place) noexcept {
    auto& places = held_places().places;
    auto it = places.find(place);
    if (it == places.end()) return 0;
    // A foreign-process entry or a last holder is erased and returns 0. That 0 tells the caller
    // that no handle of this process holds the place any more.
    if (it->second.process != sys::process_token() || it->second.count <= 1) {
        places.erase(it);
        return 0;
    }
    return --it->second.count;
}

void ensure_live_thread_ticket(uint32_t thread_hash) noexcept {
    // A thread that is already counted returns here, so each thread raises a count at most once,
    // whatever hash later calls pass.
    if (t_torn_down || t_ticket.hash) return;
    {
        auto& t = live_threads();
        std::lock_guard lock(t.mutex);
        ++t.counts[thread_hash];
    }
    t_ticket.hash = thread_hash;
}

bool is_live_thread_hash(uint32_t thread_hash) noexcept {
    auto& t = live_threads();
    std::lock_guard lock(t.mutex);
    return t.counts.contains(thread_hash);
}

uint32_t live_thread_count(uint32_t thread_hash) noexcept {
    auto& t = live_threads();
    std::lock_guard lock(t.mutex);
    auto it = t.counts.find(thread_hash);
    return it == t.counts.end() ? 0 : it->second;
}

}  // namespace tavik

#include "topic/migration_lock.hpp"

#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "sys/current_pid.hpp"
#include "sys/liveness.hpp"
#include "sys/terminal.hpp"
#include "topic/migration.hpp"
#include "topic/mono_time.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
constexpr auto acq_rel = std::memory_order_acq_rel;

// How often a waiter looks whether the holder has ended.
constexpr uint64_t kJudgeEveryNs = 1'000'000;

uint64_t now_ns() noexcept {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A number no other holding shares: this process's pid in the low half, a
// count of its holdings mixed with its pid namespace and start stamp in the
// high half (two processes of different pid namespaces may have one pid).
uint64_t new_holding(uint32_t stamp, uint32_t pid_ns) noexcept {
    static std::atomic<uint32_t> holdings{0};
    const uint32_t n = holdings.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint32_t high = n * 0x9E3779B1u ^ pid_ns ^ stamp * 0x85EBCA77u;
    return (uint64_t{high} << 32) | static_cast<uint32_t>(sys::current_pid());
}

// The check word that ties a holding to its holder's stamp and namespace
// (never 0).
uint32_t holder_tie(uint64_t holding, uint32_t stamp, uint32_t pid_ns) noexcept {
    uint64_t x = holding ^ ((uint64_t{stamp} << 32) | pid_ns) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    const auto tie = static_cast<uint32_t>(x);
    return tie == 0 ? 1 : tie;
}

// The holding a header names, read whole.
struct NamedHolding {
    uint64_t holding = 0;  // 0: none
    uint32_t stamp = 0;
    uint32_t pid_ns = 0;
    bool described = false;  // stamp and namespace are this holding's holder's
};

NamedHolding read_holding(const TopicHeader& h) noexcept {
    NamedHolding n;
    n.holding = h.migration_lock_holder.load(acquire);
    if (n.holding == 0) return n;
    // The check word is written last: read first, it tells whether the words
    // read after it are this holding's (a later holding renames first, which
    // the second read of the name would see).
    const uint32_t check = h.migration_lock_check.load(acquire);
    n.stamp = h.migration_lock_holder_stamp.load(acquire);
    n.pid_ns = h.migration_lock_holder_pid_ns.load(acquire);
    n.described = h.migration_lock_holder.load(acquire) == n.holding && check == holder_tie(n.holding, n.stamp, n.pid_ns);
    return n;
}

enum class Fate : uint8_t { Lives, Ended, Unknown };

// Whether the holder of `n` lives, judged by its pid where that pid names a
// process here (see the header).
Fate fate_of(const NamedHolding& n) noexcept {
    if (!n.described) return Fate::Unknown;
    const uint32_t own = sys::own_pid_namespace();
    if (n.pid_ns == 0 || n.pid_ns != own || !sys::proc_shows_own_pids()) return Fate::Unknown;
    const auto pid = static_cast<pid_t>(static_cast<uint32_t>(n.holding));
    // A process of another user that has the pid and the start stamp is the
    // holder: it lives.
    return sys::is_process_alive(pid, n.stamp, sys::PermissionDenied::CountsAlive) ? Fate::Lives : Fate::Ended;
}

// Whether the holding `holding` (0: one that names nobody), whose holder has
// not been seen to end, has been seen held for kStalledHoldMs. The first
// look starts the clock; `seen` gets the clock's word, which the one that
// takes the holding over clears, and `held_ms` how long it has been seen
// held. The word names the holding it times by its name and the epoch (a
// holding that names nobody is told from a later one by the epoch the first
// one raised, when it raised one).
bool held_too_long(TopicHeader& h, uint64_t holding, uint64_t& seen, uint32_t& held_ms) noexcept {
    const auto which = static_cast<uint32_t>(h.epoch.load(acquire) ^ holding ^ (holding >> 32));
    const auto now = std::max<uint32_t>(static_cast<uint32_t>(monotonic_ms()), 1);
    seen = h.migration_lock_seen.load(acquire);
    if (seen == 0 || static_cast<uint32_t>(seen >> 32) != which) {
        h.migration_lock_seen.compare_exchange_strong(seen, (uint64_t{which} << 32) | now, acq_rel, acquire);
        return false;
    }
    // A start in the future (the word is any process's to write) counts as
    // long ago: the wrapped difference is large.
    held_ms = now - static_cast<uint32_t>(seen);
    return held_ms >= kStalledHoldMs;
}

// Who held a holding taken over, as the line says it.
std::string holder_text(const NamedHolding& n) {
    if (n.holding == 0) return "a holder that names no process (an earlier runtime's)";
    const auto pid = static_cast<uint32_t>(n.holding);
    if (!n.described) return fmt::format("a holder that names process {} without describing it", pid);
    const uint32_t own = sys::own_pid_namespace();
    if (n.pid_ns != 0 && n.pid_ns == own) return fmt::format("process {} of this pid namespace", pid);
    return fmt::format("process {} of another pid namespace", pid);
}

// The line of a holding taken over from a holder that had not ended.
void say_taken_over(std::string_view topic, const NamedHolding& n, uint32_t held_ms) {
    sys::eprint_line(fmt::format(
        "[tavik::topic] WARNING: topic '{}': {} held its migration lock for {} ms without giving it back (stopped, "
        "hung or forged); the lock was taken from it, and nothing it writes under it from now on is taken",
        sys::escape_control_chars(topic), holder_text(n), held_ms));
}

// Gives the name `holding` back, unless it was taken over: true when it was
// still this one's.
bool give_back_name(TopicHeader& h, uint64_t holding) noexcept {
    return h.migration_lock_holder.compare_exchange_strong(holding, 0, acq_rel, acquire);
}

// Names this process as the holder of `mine` (the check word cleared first,
// so that no reader takes the words of the holding before for it).
void describe_holding(TopicHeader& h, uint64_t mine, uint32_t stamp, uint32_t pid_ns) noexcept {
    // Each release store pairs with the acquire loads of read_holding.
    h.migration_lock_check.store(0, release);
    h.migration_lock_holder_stamp.store(stamp, release);
    h.migration_lock_holder_pid_ns.store(pid_ns, release);
    h.migration_lock_check.store(holder_tie(mine, stamp, pid_ns), release);
}

// Takes the lock of the holding `holding` (0: one that names nobody) over:
// renames it by compare-and-swap, so that one participant takes it and its
// holder's later checks fail, then commits as a migration does and gives it
// back. False when another participant came first.
bool take_over(TopicHeader& h, uint64_t holding) noexcept {
    const uint32_t stamp = sys::own_start_stamp();
    const uint32_t pid_ns = sys::own_pid_namespace();
    const uint64_t mine = new_holding(stamp, pid_ns);
    if (!h.migration_lock_holder.compare_exchange_strong(holding, mine, acq_rel, acquire)) return false;
    describe_holding(h, mine, stamp, pid_ns);
    // A holder that ended before it took the byte left it free.
    h.migration_lock.store(1, release);  // pairs with the acquire loads of the lock byte
    const uint64_t epoch = h.epoch.load(acquire);
    // Operations in flight under the mode it leaves may finish first.
    BackendMigrator migrator(h);
    if (!migrator.is_optimal()) migrator.quiesce();
    commit_under_migration_lock(h, mine, epoch);
    return true;
}
}  // namespace

bool migration_lock_busy(const TopicHeader& h) noexcept {
    return h.migration_lock.load(acquire) != 0 || h.migration_lock_holder.load(acquire) != 0;
}

uint64_t try_take_migration_lock(TopicHeader& h) noexcept {
    if (migration_lock_busy(h)) return 0;
    const uint32_t stamp = sys::own_start_stamp();
    const uint32_t pid_ns = sys::own_pid_namespace();
    const uint64_t mine = new_holding(stamp, pid_ns);
    uint64_t none = 0;
    if (!h.migration_lock_holder.compare_exchange_strong(none, mine, acq_rel, acquire)) return 0;
    describe_holding(h, mine, stamp, pid_ns);
    uint8_t free = 0;
    if (h.migration_lock.compare_exchange_strong(free, 1, acq_rel, acquire)) return mine;
    // An earlier runtime holds the byte.
    give_back_name(h, mine);
    return 0;
}

bool wait_for_migration_lock(TopicHeader& h, uint64_t wait_ms, std::string_view topic) noexcept {
    const uint64_t start = now_ns();
    uint64_t judge_at = 0;
    for (uint32_t i = 0;; ++i) {
        if (!migration_lock_busy(h)) return true;
        const uint64_t waited = now_ns() - start;
        if (waited >= judge_at) {
            if (free_abandoned_migration_lock(h, topic)) return true;
            judge_at = waited + kJudgeEveryNs;
        }
        if (waited >= wait_ms * 1'000'000) return false;
        if (i < 64) {
            __builtin_ia32_pause();
        } else {
            // Sleeps rather than yields: a holder of a lower real-time
            // priority than the waiter's must get the processor.
            const timespec pause{0, 50'000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

uint64_t take_migration_lock(TopicHeader& h, uint64_t wait_ms, std::string_view topic) noexcept {
    const uint64_t until = now_ns() + wait_ms * 1'000'000;
    for (;;) {
        if (const uint64_t holding = try_take_migration_lock(h)) return holding;
        const uint64_t now = now_ns();
        if (now >= until || !wait_for_migration_lock(h, (until - now + 999'999) / 1'000'000, topic)) return 0;
    }
}

void release_migration_lock(TopicHeader& h, uint64_t holding) noexcept {
    if (holding == 0 || !give_back_name(h, holding)) return;
    h.migration_lock.store(0, release);  // pairs with the acquire loads of the lock byte
}

bool holds_migration_lock(const TopicHeader& h, uint64_t holding) noexcept {
    return holding != 0 && h.migration_lock_holder.load(acquire) == holding;
}

bool free_abandoned_migration_lock(TopicHeader& h, std::string_view topic) noexcept {
    const uint8_t byte = h.migration_lock.load(acquire);
    const NamedHolding named = read_holding(h);
    if (byte == 0 && named.holding == 0) return true;
    if (fate_of(named) == Fate::Ended) return take_over(h, named.holding);
    uint64_t seen = 0;
    uint32_t held_ms = 0;
    if (!held_too_long(h, named.holding, seen, held_ms)) return false;
    // One participant takes it over.
    if (!h.migration_lock_seen.compare_exchange_strong(seen, 0, acq_rel, acquire)) return false;
    if (!take_over(h, named.holding)) return false;
    say_taken_over(topic, named, held_ms);
    return true;
}

}  // namespace tavik

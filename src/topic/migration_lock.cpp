#include "topic/migration_lock.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "sys/current_pid.hpp"
#include "sys/liveness.hpp"
#include "sys/terminal.hpp"
#include "topic/dispatch.hpp"
#include "topic/geometry.hpp"
#include "topic/migration.hpp"
#include "topic/mono_time.hpp"
#include "topic/slot_growth.hpp"
#include "topic/stop_point.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
constexpr auto acq_rel = std::memory_order_acq_rel;

// How often a waiter looks whether the holder has ended.
constexpr uint64_t kJudgeEveryNs = 1'000'000;

// The fence word: the holding's number and the mark of a change of the ring.
constexpr uint32_t kRingChangeMark = uint32_t{1} << 31;
constexpr uint32_t kNumberMask = kRingChangeMark - 1;

// The byte of the topic file a holder changing the ring holds the kernel
// lock of (the lock byte's own offset; the lock is advisory, nothing reads
// the byte through it).
constexpr off_t kChangeLockOffset = 22;

uint64_t now_ns() noexcept {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Sixteen bytes of the header, compared and swapped in one step.
struct Quad {
    uint64_t lo = 0;
    uint64_t hi = 0;
};

// Compare-and-swap of the 16 aligned bytes at `p`; on failure `expected`
// takes what they hold.
bool cas16(void* p, Quad& expected, Quad desired) noexcept {
    bool swapped;
    asm volatile("lock cmpxchg16b %[word]"
                 : "=@ccz"(swapped), [word] "+m"(*static_cast<unsigned __int128*>(p)), "+a"(expected.lo),
                   "+d"(expected.hi)
                 : "b"(desired.lo), "c"(desired.hi)
                 : "memory");
    return swapped;
}

// The 16 bytes at `p`, read in one step (a compare-and-swap that writes back
// what it finds).
Quad load16(void* p) noexcept {
    Quad q;
    cas16(p, q, q);
    return q;
}

// The 16 bytes from offset 16: type alignment, layout, mode, lock byte,
// content-logging byte (the low word), creator pid and fence (the high one).
void* lock_block(TopicHeader& h) noexcept { return reinterpret_cast<uint8_t*>(&h) + 16; }
// The 16 bytes from offset 112: the holding's name, the holder's stamp and
// pid namespace.
void* name_block(TopicHeader& h) noexcept { return reinterpret_cast<uint8_t*>(&h) + 112; }
static_assert(offsetof(TopicHeader, type_align) == 16 && offsetof(TopicHeader, backend_mode) == 21 &&
              offsetof(TopicHeader, migration_lock) == 22 && offsetof(TopicHeader, migration_lock_fence) == 28);
static_assert(offsetof(TopicHeader, migration_lock_holder) == 112 &&
              offsetof(TopicHeader, migration_lock_holder_stamp) == 120 &&
              offsetof(TopicHeader, migration_lock_holder_pid_ns) == 124);

uint8_t lock_byte(const Quad& a) noexcept { return static_cast<uint8_t>(a.lo >> 48); }
uint32_t fence(const Quad& a) noexcept { return static_cast<uint32_t>(a.hi >> 32); }
Quad with_lock(Quad a, uint8_t byte, uint32_t f) noexcept {
    a.lo = (a.lo & ~(uint64_t{0xFF} << 48)) | (uint64_t{byte} << 48);
    a.hi = (a.hi & 0xFFFFFFFFu) | (uint64_t{f} << 32);
    return a;
}
Quad with_mode(Quad a, uint8_t mode) noexcept {
    a.lo = (a.lo & ~(uint64_t{0xFF} << 40)) | (uint64_t{mode} << 40);
    return a;
}

uint32_t fence_of(uint64_t holding) noexcept { return static_cast<uint32_t>(holding >> 32); }
uint32_t number_of(uint64_t holding) noexcept { return fence_of(holding) & kNumberMask; }
uint64_t holding_for(uint32_t f) noexcept {
    return (uint64_t{f} << 32) | static_cast<uint32_t>(sys::current_pid());
}
// Whether holding number `a` came before `b` (numbers wrap at 31 bits).
bool number_before(uint32_t a, uint32_t b) noexcept {
    const uint32_t ahead = (b - a) & kNumberMask;
    return ahead != 0 && ahead < (kNumberMask >> 1);
}

// Whether the lock block `a` says `holding` is held.
bool held_by(const Quad& a, uint64_t holding) noexcept {
    return holding != 0 && lock_byte(a) == 1 && fence(a) == fence_of(holding);
}

// Changes the lock block while `holding` is held: `change` makes the new
// bytes from the ones found. False once the holding is not held.
template <class Change>
bool swap_while_held(TopicHeader& h, uint64_t holding, StopPoint at, Change change) noexcept {
    Quad a{};
    a.lo = reinterpret_cast<std::atomic<uint64_t>*>(lock_block(h))->load(acquire);
    a.hi = reinterpret_cast<std::atomic<uint64_t>*>(lock_block(h))[1].load(acquire);
    bool stopped = false;
    for (;;) {
        if (!held_by(a, holding)) return false;
        if (!stopped) {
            stop_point(at);
            stopped = true;
        }
        // A failure (another byte of the block changed, the content-logging
        // byte say) gives the bytes found: looked at again.
        if (cas16(lock_block(h), a, change(a))) return true;
    }
}

// Names `holding` as the lock's: unless a later holding has named itself
// since (a holder stopped before it named itself and resumed after its
// holding was taken over names nothing).
void name_holding(TopicHeader& h, uint64_t holding) noexcept {
    stop_point(StopPoint::NameHolding);
    const uint32_t number = number_of(holding);
    const uint64_t name = (uint64_t{number} << 32) | static_cast<uint32_t>(holding);
    const Quad mine{name, (uint64_t{sys::own_pid_namespace()} << 32) | sys::own_start_stamp()};
    Quad n = load16(name_block(h));
    for (;;) {
        const auto named = static_cast<uint32_t>(n.lo >> 32);
        // A name ahead of the fence's number names no holding (it was
        // planted): it is written over.
        const uint32_t now = h.migration_lock_fence.load(acquire) & kNumberMask;
        if (named == number || (number_before(number, named) && !number_before(now, named))) return;
        if (cas16(name_block(h), n, mine)) return;
    }
}

// Writes the name of `holding` off as it is given back: its number stays
// (naming no process), so that a holder resumed later cannot name itself
// over it, and a holding that follows without naming itself (a lock byte
// another program wrote) names nobody.
void write_name_off(TopicHeader& h, uint64_t holding) noexcept {
    stop_point(StopPoint::ReleaseName);
    const uint64_t name = (uint64_t{number_of(holding)} << 32) | static_cast<uint32_t>(holding);
    Quad n = load16(name_block(h));
    while (n.lo == name) {
        if (cas16(name_block(h), n, Quad{uint64_t{number_of(holding)} << 32, 0})) return;
    }
}

// The holding a lock block names, read whole.
struct NamedHolding {
    uint32_t pid = 0;  // 0: it names no process
    uint32_t stamp = 0;
    uint32_t pid_ns = 0;
};

NamedHolding read_name(TopicHeader& h, uint32_t f) noexcept {
    const Quad n = load16(name_block(h));
    NamedHolding named;
    if (static_cast<uint32_t>(n.lo >> 32) != (f & kNumberMask)) return named;
    named.pid = static_cast<uint32_t>(n.lo);
    named.stamp = static_cast<uint32_t>(n.hi);
    named.pid_ns = static_cast<uint32_t>(n.hi >> 32);
    return named;
}

enum class Fate : uint8_t { Lives, Ended, Unknown };

// Whether the holder of `n` lives, judged by its pid where that pid names a
// process here (see the header).
Fate fate_of(const NamedHolding& n) noexcept {
    if (n.pid == 0) return Fate::Unknown;
    const uint32_t own = sys::own_pid_namespace();
    if (n.pid_ns == 0 || n.pid_ns != own || !sys::proc_shows_own_pids()) return Fate::Unknown;
    // A process of another user that has the pid and the start stamp is the
    // holder: it lives.
    return sys::is_process_alive(static_cast<pid_t>(n.pid), n.stamp, sys::PermissionDenied::CountsAlive)
               ? Fate::Lives
               : Fate::Ended;
}

// Whether a holder changing the ring holds its kernel lock on the file `fd`
// describes (one that cannot be asked counts as held).
bool ring_change_lives(int fd) noexcept {
    if (fd < 0) return true;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kChangeLockOffset;
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;
    return probe.l_type != F_UNLCK;
}

// Whether the holding of fence `f`, whose holder has not been seen to end,
// has been seen held for kStalledHoldMs. The first look starts the clock;
// `seen` gets the clock's word, which the one that takes the holding over
// clears, and `held_ms` how long it has been seen held. The word names the
// holding it times by its fence and the epoch (a lock byte another program
// wrote, which does not move the fence, is told from a later one by the
// epoch the first one raised, when it raised one).
bool held_too_long(TopicHeader& h, uint32_t f, uint64_t& seen, uint32_t& held_ms) noexcept {
    const auto which = static_cast<uint32_t>(h.epoch.load(acquire)) ^ (f * 0x9E3779B1u);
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
    if (n.pid == 0) return "a holder that names no process (stopped as it took it, or a lock byte another program wrote)";
    const uint32_t own = sys::own_pid_namespace();
    if (n.pid_ns != 0 && n.pid_ns == own) return fmt::format("process {} of this pid namespace", n.pid);
    return fmt::format("process {} of another pid namespace", n.pid);
}

// The line of a holding taken over from a holder that had not ended.
void say_taken_over(std::string_view topic, const NamedHolding& n, uint32_t held_ms) {
    sys::eprint_line(fmt::format(
        "[tavik::topic] WARNING: topic '{}': {} held its migration lock for {} ms without giving it back (stopped, "
        "hung or forged); the lock was taken from it, and nothing it writes under it from now on is taken",
        sys::escape_control_chars(topic), holder_text(n), held_ms));
}

// The ring of a topic file, by the geometry its header declares, mapped
// through a description of its own (one no lock rides on: the mapping holds
// nothing of this process's), so that it is read as the file now lays it
// out, whatever this process maps, and written by the one that finishes a
// ring change its holder left.
class RingWords {
public:
    RingWords() = default;
    RingWords(const RingWords&) = delete;
    RingWords& operator=(const RingWords&) = delete;
    ~RingWords() {
        if (base_ != nullptr) ::munmap(base_, len_);
    }

    // False when the file cannot be mapped. A geometry no handle can use
    // (the file too short for it, say) maps nothing: no handle reads that
    // ring, and it has no words.
    bool map(const TopicHeader& h, int fd, const std::filesystem::path& path) noexcept {
        sys::Fd own(sys::reopen_description(fd, path, O_RDWR));
        struct stat st {};
        if (!own || ::fstat(own.get(), &st) != 0) return false;
        const RingGeometry g = RingGeometry::read(h);
        const auto file_len = static_cast<uint64_t>(st.st_size);
        try {
            if (ring_geometry_fault(g, h.type_size.load(acquire), file_len)) return true;
        } catch (...) {
            return false;  // out of memory
        }
        const bool in_slots = g.co_located == 1 || g.layout == kLayoutSerialized;
        first_ = kRingOffset + (g.layout == kLayoutSerialized ? 8 * uint64_t{g.capacity} : 0);
        step_ = in_slots ? g.slot_size : 8;
        len_ = static_cast<size_t>(kRingOffset + *ring_bytes(g));
        void* p = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, own.get(), 0);
        if (p == MAP_FAILED) return false;
        base_ = p;
        geometry_ = g;
        return true;
    }

    // The geometry mapped (capacity 0: none).
    const RingGeometry& geometry() const noexcept { return geometry_; }
    // Where the slots of a serialized ring start (null: nothing mapped).
    uint8_t* serialized_slots() const noexcept {
        if (base_ == nullptr || geometry_.layout != kLayoutSerialized) return nullptr;
        return static_cast<uint8_t*>(base_) + first_;
    }

    // One position past every message the words say the ring holds (0:
    // none); a word at or past the position limit names none.
    uint64_t past_held() const noexcept {
        uint64_t past = 0;
        for (uint64_t i = 0; i < geometry_.capacity; ++i) {
            uint64_t word = 0;
            std::memcpy(&word, static_cast<const uint8_t*>(base_) + first_ + i * step_, sizeof word);
            const uint64_t s = dispatch::sequence_position(word);
            if (s < dispatch::kPositionLimit) past = std::max(past, s);
        }
        return past;
    }

private:
    void* base_ = nullptr;
    size_t len_ = 0;
    uint64_t first_ = 0;
    uint64_t step_ = 0;
    RingGeometry geometry_{};
};

// Passes over every position the ring holds, as `words` and the cursors
// say: the tail, the head and the last tail seen go one past all of them
// (never behind a head or tail that is still plausible), and readers count
// what they pass as missed once they follow the new epoch.
void pass_over_ring(TopicHeader& h, const RingWords& words) noexcept {
    const uint64_t tail = h.tail.load(acquire);
    const uint64_t head = h.head.load(acquire);
    uint64_t base = words.past_held();
    if (head < dispatch::kPositionLimit) {
        base = std::max(base, head);
    } else if (tail < dispatch::kPositionLimit) {
        base = std::max(base, tail);
    }
    // Pair with the acquire loads of the cursors by producers and consumers,
    // which look at them again once they see the new epoch.
    for (auto* cursor : {&h.tail, &h.head, &h.last_seen_tail}) cursor->store(base, release);
}

// Takes over the holding whose lock block read `seen`: one compare-and-swap
// of the byte and the fence (so one participant takes it, and every later
// fenced write of its holder fails), then names itself, raises the words
// only the holder's late raises could move (see the header), and commits as
// a migration does, giving the lock back. A holding that changed the ring
// is taken with `change` (its kernel lock already held): the holding taken
// becomes a change of the ring in turn, finishes moving the slots of a
// growth its holder left halfway (so every spill record lies where the new
// slot size finds it, and is given back by whoever takes its position), and
// passes over what the ring holds (through the topic file `fd`, at `path`)
// before it commits. False when
// the block changed since it was read, or the ring's words cannot be read.
bool take_over(TopicHeader& h, Quad seen, RingChange* change = nullptr, int fd = -1,
               const std::filesystem::path& path = {}) noexcept {
    RingWords words;
    if (change != nullptr && !words.map(h, fd, path)) return false;
    const uint32_t f = ((fence(seen) & kNumberMask) + 1) & kNumberMask;
    if (!cas16(lock_block(h), seen, with_lock(seen, 1, f))) return false;
    uint64_t mine = holding_for(f);
    name_holding(h, mine);
    if (change != nullptr) {
        if (!change->mark(h, mine)) return true;
        finish_interrupted_growth(h, words.geometry(), words.serialized_slots());
        pass_over_ring(h, words);
    }
    const uint64_t now = monotonic_ms();
    if (normalise_mode(h.backend_mode.load(acquire)) == kModeFanoutShm) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint64_t head = h.head.load(acquire);
        if (!raise_exit_head_under_migration_lock(h, mine, head, StopPoint::TakeOverExitHead)) return true;
    }
    if (!raise_change_time_under_migration_lock(h, mine, now, StopPoint::TakeOverChangeTime)) return true;
    const uint64_t epoch = h.epoch.load(acquire);
    // Operations in flight under the mode it leaves may finish first.
    BackendMigrator migrator(h);
    if (!migrator.is_optimal()) migrator.quiesce();
    commit_under_migration_lock(h, mine, epoch);
    return true;
}

// Raises `word` to at least `v` (a value at or past the position limit in
// the word, planted, is replaced).
void raise_word(std::atomic<uint64_t>& word, uint64_t v) noexcept {
    uint64_t cur = word.load(acquire);
    // Pairs with the acquire loads of the word.
    while ((cur < v || cur >= dispatch::kPositionLimit) && !word.compare_exchange_weak(cur, v, acq_rel, acquire)) {
    }
}
}  // namespace

bool migration_lock_busy(const TopicHeader& h) noexcept { return h.migration_lock.load(acquire) != 0; }

uint64_t try_take_migration_lock(TopicHeader& h) noexcept {
    if (migration_lock_busy(h)) return 0;
    Quad a{};
    a.lo = reinterpret_cast<std::atomic<uint64_t>*>(lock_block(h))->load(acquire);
    a.hi = reinterpret_cast<std::atomic<uint64_t>*>(lock_block(h))[1].load(acquire);
    uint32_t f = 0;
    for (;;) {
        if (lock_byte(a) != 0) return 0;
        f = ((fence(a) & kNumberMask) + 1) & kNumberMask;
        if (cas16(lock_block(h), a, with_lock(a, 1, f))) break;
    }
    const uint64_t mine = holding_for(f);
    name_holding(h, mine);
    return mine;
}

bool wait_for_migration_lock(TopicHeader& h, uint64_t wait_ms, std::string_view topic, int fd,
                             const std::filesystem::path& path) noexcept {
    const uint64_t start = now_ns();
    uint64_t judge_at = 0;
    for (uint32_t i = 0;; ++i) {
        if (!migration_lock_busy(h)) return true;
        const uint64_t waited = now_ns() - start;
        if (waited >= judge_at) {
            if (free_abandoned_migration_lock(h, topic, fd, path)) return true;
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

uint64_t take_migration_lock(TopicHeader& h, uint64_t wait_ms, std::string_view topic, int fd,
                             const std::filesystem::path& path) noexcept {
    const uint64_t until = now_ns() + wait_ms * 1'000'000;
    for (;;) {
        if (const uint64_t holding = try_take_migration_lock(h)) return holding;
        const uint64_t now = now_ns();
        if (now >= until || !wait_for_migration_lock(h, (until - now + 999'999) / 1'000'000, topic, fd, path))
            return 0;
    }
}

void release_migration_lock(TopicHeader& h, uint64_t holding) noexcept {
    if (holding == 0 || !holds_migration_lock(h, holding)) return;
    write_name_off(h, holding);
    const uint32_t number = number_of(holding);
    swap_while_held(h, holding, StopPoint::ReleaseByte, [&](const Quad& a) { return with_lock(a, 0, number); });
}

bool holds_migration_lock(const TopicHeader& h, uint64_t holding) noexcept {
    return holding != 0 && h.migration_lock.load(acquire) == 1 &&
           h.migration_lock_fence.load(acquire) == fence_of(holding);
}

bool store_mode_under_migration_lock(TopicHeader& h, uint64_t holding, uint8_t mode) noexcept {
    return swap_while_held(h, holding, StopPoint::CommitMode, [&](const Quad& a) { return with_mode(a, mode); });
}

bool raise_exit_head_under_migration_lock(TopicHeader& h, uint64_t holding, uint64_t head, StopPoint at) noexcept {
    if (!holds_migration_lock(h, holding)) return false;
    stop_point(at);
    // A head past the position limit was planted: it is not noted.
    if (head < dispatch::kPositionLimit) raise_word(h.fanout_exit_head, head);
    return true;
}

bool raise_change_time_under_migration_lock(TopicHeader& h, uint64_t holding, uint64_t now, StopPoint at) noexcept {
    if (!holds_migration_lock(h, holding)) return false;
    stop_point(at);
    raise_word(h.last_change_ms, now);
    return true;
}

bool set_tail_under_migration_lock(TopicHeader& h, uint64_t holding, uint64_t tail) noexcept {
    if (!holds_migration_lock(h, holding)) return false;
    if (tail >= dispatch::kPositionLimit) return true;
    uint64_t cur = h.tail.load(acquire);
    // Pairs with the acquire loads of the tail by producers.
    while (cur != tail && !h.tail.compare_exchange_weak(cur, tail, acq_rel, acquire)) {
    }
    return true;
}

bool RingChange::lock(const std::filesystem::path& path, int fd) noexcept {
    if (fd_ || fd < 0) return false;
    // Listed before the lock is taken: a child forked meanwhile closes its
    // copy, never keeping the lock.
    sys::LockingFd own(sys::Fd(sys::reopen_description(fd, path, O_RDWR)));
    if (!own) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kChangeLockOffset;
    lock.l_len = 1;
    if (::fcntl(own.get(), F_OFD_SETLK, &lock) != 0) return false;
    fd_ = std::move(own);
    return true;
}

bool RingChange::mark(TopicHeader& h, uint64_t& holding) noexcept {
    if (!fd_) return false;
    const uint32_t marked = fence_of(holding) | kRingChangeMark;
    if (!swap_while_held(h, holding, StopPoint::EnterCommitting,
                         [&](const Quad& a) { return with_lock(a, 1, marked); }))
        return false;
    holding = (uint64_t{marked} << 32) | static_cast<uint32_t>(holding);
    return true;
}

bool RingChange::enter(TopicHeader& h, uint64_t& holding, const std::filesystem::path& path, int fd) noexcept {
    return lock(path, fd) && mark(h, holding);
}

bool free_abandoned_migration_lock(TopicHeader& h, std::string_view topic, int fd,
                                   const std::filesystem::path& path) noexcept {
    const Quad a = load16(lock_block(h));
    if (lock_byte(a) == 0) return true;
    const uint32_t f = fence(a);
    // A holder changing the ring is waited for while it lives (its kernel
    // lock says so), stopped or not; one that has ended loses it at once.
    if ((f & kRingChangeMark) != 0) {
        if (ring_change_lives(fd)) return false;
        // Its kernel lock is taken before the holding: the change of the
        // ring left half done is mended under it (see take_over).
        RingChange change;
        return change.lock(path, fd) && take_over(h, a, &change, fd, path);
    }
    const NamedHolding named = read_name(h, f);
    if (fate_of(named) == Fate::Ended) return take_over(h, a);
    uint64_t seen = 0;
    uint32_t held_ms = 0;
    if (!held_too_long(h, f, seen, held_ms)) return false;
    // One participant takes it over.
    if (!h.migration_lock_seen.compare_exchange_strong(seen, 0, acq_rel, acquire)) return false;
    if (!take_over(h, a)) return false;
    say_taken_over(topic, named, held_ms);
    return true;
}

}  // namespace tavik

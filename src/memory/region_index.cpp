#include "memory/region_index.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "sys/long_wait.hpp"

namespace tavik {
namespace {

// How long a waiter waits for a holding that does not move before it takes
// it over, and in all (a lock taken by others again and again).
constexpr auto kLease = std::chrono::seconds(RegionIndex::kLeaseSeconds);
constexpr auto kLockWait = 2 * kLease;
constexpr unsigned kSpins = 64;
// A brief wait gives a holding that does not move these rounds of yielding
// after the spins and never sleeps: what it cannot do now is done once the
// holder lets go (TensorPool::settle_orphans).
constexpr unsigned kYields = 64;
constexpr auto kNap = std::chrono::microseconds(50);

constexpr uint64_t kHeld = 1;  // the low bit of the lock word
constexpr bool is_held(uint64_t word) noexcept { return (word & kHeld) != 0; }
// The word of the holding after `word`'s: numbered on, held.
constexpr uint64_t next_holding(uint64_t word) noexcept { return ((word >> 1) + 1) << 1 | kHeld; }

// The holding the calling thread took, of the index whose header it names: a
// thread holds one index's lock at a time.
struct Holding {
    const RegionIndexHeader* header = nullptr;
    uint64_t word = 0;
};
thread_local Holding t_holding;

}  // namespace

void RegionIndex::initialise() noexcept {
    RegionIndexHeader& h = *header_;
    h.lock.store(0, std::memory_order_relaxed);
    h.holder.store(0, std::memory_order_relaxed);
    h.capacity = static_cast<uint32_t>(capacity_);
    h.count = 0;
    h.rebuild = 0;
    h.rebuilds = 0;
    h.orphans.store(0, std::memory_order_relaxed);
    for (uint8_t& b : h.reserved) b = 0;
    if (pool_size_ > 0) {
        ranges_[0] = FreeRange{0, pool_size_};
        h.count = 1;
    }
    slots_->header().used_bytes.store(0, std::memory_order_relaxed);
}

RegionIndex::Lock RegionIndex::lock(uint64_t me, ProcessProbe alive, Wait how) noexcept {
    std::atomic<uint64_t>& word = header_->lock;
    const auto start = std::chrono::steady_clock::now();
    // The holding waited for, and since when it has not moved.
    uint64_t seen = 0;
    auto seen_since = start;
    unsigned seen_round = 0;
    uint64_t taken = 0;
    uint64_t passed = 0;  // the holder of a holding taken over
    bool take_over = false;
    bool stuck = false;
    sys::LongWait wait;
    for (unsigned round = 0;; ++round) {
        uint64_t cur = word.load(std::memory_order_acquire);
        // Acquire pairs with the release exchange of unlock: the last
        // holder's changes are seen.
        if (!is_held(cur) &&
            word.compare_exchange_strong(cur, next_holding(cur), std::memory_order_acquire, std::memory_order_relaxed)) {
            taken = next_holding(cur);
            stuck = false;
            break;
        }
        if (!is_held(cur)) continue;  // taken by another meanwhile
        const bool briefly = how == Wait::Briefly;
        std::atomic_ref<uint64_t> gave_up_on(gave_up_on_);
        // A brief wait that gave up on this very holding before does not
        // wait for it again.
        const bool given_up = briefly && cur == gave_up_on.load(std::memory_order_relaxed);
        if (round >= kSpins || given_up) {
            const uint64_t holder = header_->holder.load(std::memory_order_acquire);
            const auto now = std::chrono::steady_clock::now();
            if (cur != seen) {
                seen = cur;
                seen_since = now;
                seen_round = round;
            }
            // A holder that died never lets go: its holding is taken over at
            // once, and what it may have left half done is rebuilt. One that
            // has not moved for a lease (stopped, or a word no process wrote)
            // is taken over the same way. A holding whose holder is not named
            // yet has only just begun (or its holder died at once): it is
            // given its lease.
            const bool dead = holder != 0 && !alive(holder);
            stuck = !dead && !briefly && now - seen_since >= kLease;
            if (dead || stuck) {
                if (word.compare_exchange_strong(cur, next_holding(cur), std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    taken = next_holding(cur);
                    take_over = true;
                    passed = holder;
                    break;
                }
                continue;
            }
            if (given_up || (briefly && round - seen_round >= kYields)) {
                gave_up_on.store(cur, std::memory_order_relaxed);
                return Lock(nullptr, holder);
            }
            if (now - start >= kLockWait) return Lock(nullptr, holder);
            wait.waited();
            if (round < kSpins + kYields) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(kNap);
            }
        }
    }
    t_holding = Holding{header_, taken};
    header_->holder.store(me, std::memory_order_release);
    std::atomic_ref<uint32_t> rebuild_word(header_->rebuild);
    if (take_over) rebuild_word.store(1, std::memory_order_relaxed);
    if (rebuild_word.load(std::memory_order_relaxed) != 0 || header_->count > capacity_) rebuild();
    return Lock(this, stuck ? passed : 0, taken, stuck);
}

bool RegionIndex::held_elsewhere() const noexcept {
    return is_held(header_->lock.load(std::memory_order_seq_cst)) && !held_here();
}

bool RegionIndex::held_here() const noexcept {
    return t_holding.header == header_ && header_->lock.load(std::memory_order_acquire) == t_holding.word;
}

void RegionIndex::unlock(uint64_t holding) noexcept {
    if (t_holding.header == header_ && t_holding.word == holding) t_holding = Holding{};
    // The name goes first, and only while it is this holder's: a holding
    // taken over is named by its new holder.
    uint64_t me = header_->holder.load(std::memory_order_acquire);
    if (header_->lock.load(std::memory_order_acquire) == holding)
        (void)header_->holder.compare_exchange_strong(me, 0, std::memory_order_acq_rel);
    // Pairs with the acquiring exchanges of lock. A holding that was taken
    // over is not this holder's to let go; what it may have changed after
    // that is worked out again by the next holder.
    uint64_t held = holding;
    if (!header_->lock.compare_exchange_strong(held, holding & ~kHeld, std::memory_order_release,
                                               std::memory_order_relaxed))
        std::atomic_ref<uint32_t>(header_->rebuild).store(1, std::memory_order_relaxed);
}

FreeRange RegionIndex::read_once(const FreeRange& r) noexcept {
    auto& ref = const_cast<FreeRange&>(r);
    return FreeRange{std::atomic_ref<uint64_t>(ref.offset).load(std::memory_order_relaxed),
                     std::atomic_ref<uint64_t>(ref.length).load(std::memory_order_relaxed)};
}

bool RegionIndex::sound(const FreeRange& r) const noexcept {
    uint64_t end = 0;
    return r.length != 0 && r.offset % alignment_ == 0 && !__builtin_add_overflow(r.offset, r.length, &end) &&
           end <= pool_size_;
}

bool RegionIndex::assign(uint32_t slot, uint64_t bytes) noexcept {
    // A range this code would not have written (the file was changed from
    // outside) makes the ranges be worked out anew, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!held_here()) return false;
        const uint32_t count = checked_count();
        uint32_t best = count;
        FreeRange chosen{};  // the checked copy of ranges_[best]
        bool unsound = false;
        for (uint32_t i = 0; i < count; ++i) {
            // Read once: what is checked is what is used, whatever is written
            // into the file meanwhile.
            const FreeRange r = read_once(ranges_[i]);
            if (!sound(r)) {
                unsound = true;
                break;
            }
            if (r.length < bytes) continue;
            if (best == count || r.length < chosen.length || (r.length == chosen.length && r.offset < chosen.offset)) {
                best = i;
                chosen = r;
            }
            if (r.length == bytes) break;  // nothing fits better
        }
        if (unsound) {
            rebuild();
            if (std::atomic_ref<uint32_t>(header_->rebuild).load(std::memory_order_relaxed) != 0) return false;
            continue;
        }
        if (best == count) return false;
        // Taken over while it looked: nothing is changed.
        if (!held_here()) return false;
        const uint64_t start = chosen.offset;
        if (chosen.length == bytes) {
            remove(best, count);
        } else {
            ranges_[best] = FreeRange{chosen.offset + bytes, chosen.length - bytes};
        }
        SlotRecord& s = slots_->slot(slot);
        // Pairs with the acquire loads of the data accessors and the rebuild.
        s.offset.store(start, std::memory_order_release);
        s.capacity.store(bytes, std::memory_order_relaxed);
        std::atomic<uint64_t>& used = slots_->header().used_bytes;
        used.store(used.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
        return true;
    }
    return false;
}

bool RegionIndex::release(uint32_t slot) noexcept {
    if (!held_here()) return false;
    SlotRecord& s = slots_->slot(slot);
    const uint64_t bytes = s.capacity.load(std::memory_order_relaxed);
    if (bytes == 0) return true;
    const uint64_t start = s.offset.load(std::memory_order_acquire);
    s.capacity.store(0, std::memory_order_relaxed);
    uint64_t end = 0;
    if (__builtin_add_overflow(start, bytes, &end) || end > pool_size_) {
        // A record that was changed from outside: what is free is worked out
        // from the records anew.
        rebuild();
        return true;
    }
    std::atomic<uint64_t>& used = slots_->header().used_bytes;
    const uint64_t in_use = used.load(std::memory_order_relaxed);
    used.store(in_use > bytes ? in_use - bytes : 0, std::memory_order_relaxed);

    const uint32_t count = checked_count();
    uint32_t left = count;
    uint32_t right = count;
    for (uint32_t i = 0; i < count && (left == count || right == count); ++i) {
        if (ranges_[i].offset + ranges_[i].length == start) left = i;
        if (ranges_[i].offset == end) right = i;
    }
    if (left != count && right != count) {
        ranges_[left].length += bytes + ranges_[right].length;
        remove(right, count);
    } else if (left != count) {
        ranges_[left].length += bytes;
    } else if (right != count) {
        ranges_[right].offset = start;
        ranges_[right].length += bytes;
    } else if (count < capacity_) {
        ranges_[count] = FreeRange{start, bytes};
        header_->count = count + 1;
    } else {
        // More free ranges than regions can separate: the index was changed
        // from outside. The region is free in the records already.
        rebuild();
    }
    return true;
}

RegionIndex::Room RegionIndex::room() const noexcept {
    Room room;
    const uint32_t count = free_ranges();
    for (uint32_t i = 0; i < count; ++i) {
        room.free_bytes += ranges_[i].length;
        room.largest = std::max(room.largest, ranges_[i].length);
    }
    return room;
}

uint32_t RegionIndex::free_ranges() const noexcept {
    return static_cast<uint32_t>(std::min<uint64_t>(header_->count, capacity_));
}

uint32_t RegionIndex::checked_count() noexcept {
    if (header_->count > capacity_) rebuild();
    return free_ranges();
}

void RegionIndex::remove(uint32_t i, uint32_t count) noexcept {
    // The count the caller checked (i below it), not the word again.
    const uint32_t last = count - 1;
    ranges_[i] = ranges_[last];
    header_->count = last;
}

void RegionIndex::add_free(uint64_t start, uint64_t end) noexcept {
    // Regions start on the alignment: so do free ranges.
    const uint64_t misaligned = start % alignment_;
    if (misaligned != 0) start += alignment_ - misaligned;
    // The count read once: the entry written is the one checked.
    const uint32_t count = std::atomic_ref<uint32_t>(header_->count).load(std::memory_order_relaxed);
    if (start >= end || count >= capacity_) return;
    ranges_[count] = FreeRange{start, end - start};
    header_->count = count + 1;
}

void RegionIndex::rebuild() noexcept {
    if (!held_here()) return;
    // Marked until done: a holder that dies in here leaves it to the next.
    std::atomic_ref<uint32_t>(header_->rebuild).store(1, std::memory_order_relaxed);
    // The free stack changes under this lock too: a holder that died may
    // have left it half changed.
    slots_->rebuild_free_stack();
    std::vector<std::pair<uint64_t, uint64_t>> owned;
    try {
        owned.reserve(slots_->max_slots());
    } catch (...) {
        return;  // tried again by the next holder
    }
    for (uint32_t i = 0; i < slots_->max_slots(); ++i) {
        const SlotRecord& s = slots_->slot(i);
        const uint64_t bytes = s.capacity.load(std::memory_order_relaxed);
        const uint64_t start = s.offset.load(std::memory_order_acquire);
        if (bytes == 0 || start >= pool_size_) continue;
        uint64_t end = 0;
        if (__builtin_add_overflow(start, bytes, &end) || end > pool_size_) end = pool_size_;
        owned.emplace_back(start, end);
    }
    std::sort(owned.begin(), owned.end());
    // Taken over while it read: the new holder works them out.
    if (!held_here()) return;
    header_->count = 0;
    uint64_t cursor = 0;
    for (const auto& [start, end] : owned) {
        if (start > cursor) add_free(cursor, start);
        cursor = std::max(cursor, end);
    }
    if (cursor < pool_size_) add_free(cursor, pool_size_);
    slots_->header().used_bytes.store(pool_size_ - room().free_bytes, std::memory_order_relaxed);
    header_->rebuilds += 1;
    // Whole only if no other holder took over meanwhile.
    if (held_here()) std::atomic_ref<uint32_t>(header_->rebuild).store(0, std::memory_order_relaxed);
}

}  // namespace tavik

#include "tf/frame_slot.hpp"

#include <bit>
#include <thread>

namespace tavik::tf {

namespace {

inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline uint64_t load_word(const uint64_t* w) noexcept {
    return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(w)).load(std::memory_order_relaxed);
}
inline void store_word(uint64_t* w, uint64_t v) noexcept {
    std::atomic_ref<uint64_t>(*w).store(v, std::memory_order_relaxed);
}

// Spin politely while another thread is inside: a pause per round, and a yield
// every 64 rounds so a preempted writer gets the processor back.
inline void backoff(unsigned& rounds) noexcept {
    if (++rounds % 64 == 0)
        std::this_thread::yield();
    else
        spin_hint();
}

}  // namespace

void FrameSlot::attach_ring(uint64_t* ring, size_t capacity) noexcept {
    ring_ = ring;
    capacity_ = capacity;
}

uint64_t FrameSlot::begin_write() noexcept {
    uint64_t s = sequence_.load(std::memory_order_relaxed);
    unsigned rounds = 0;
    for (;;) {
        if ((s & 1) == 0 &&
            sequence_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
            break;
        backoff(rounds);
        s = sequence_.load(std::memory_order_relaxed);
    }
    // Keeps the writes below after the odd sequence for a reader that sees any
    // of them; pairs with the acquire fence of the read loops.
    std::atomic_thread_fence(std::memory_order_release);
    return s;
}

void FrameSlot::end_write(uint64_t entered) noexcept {
    // Publishes the writes of this section; pairs with the acquire load of
    // `sequence_` that starts every read.
    sequence_.store(entered + 2, std::memory_order_release);
}

void FrameSlot::store_entry(size_t index, uint64_t timestamp_ns, const Transform& t) noexcept {
    uint64_t* w = entry_words(index);
    store_word(w + 0, timestamp_ns);
    for (size_t i = 0; i < 3; ++i) store_word(w + 1 + i, std::bit_cast<uint64_t>(t.translation[i]));
    for (size_t i = 0; i < 4; ++i) store_word(w + 4 + i, std::bit_cast<uint64_t>(t.rotation[i]));
}

[[gnu::always_inline]] inline HistoryEntry FrameSlot::load_entry(size_t index) const noexcept {
    // Word by word straight into the fields: staging the words in a buffer and
    // copying it out would stall on store forwarding.
    const uint64_t* w = entry_words(index);
    const uint64_t ts = load_word(w + 0);
    const double tx = std::bit_cast<double>(load_word(w + 1)), ty = std::bit_cast<double>(load_word(w + 2)),
                 tz = std::bit_cast<double>(load_word(w + 3));
    const double rx = std::bit_cast<double>(load_word(w + 4)), ry = std::bit_cast<double>(load_word(w + 5)),
                 rz = std::bit_cast<double>(load_word(w + 6)), rw = std::bit_cast<double>(load_word(w + 7));
    return HistoryEntry{ts, Transform{{tx, ty, tz}, {rx, ry, rz, rw}}};
}

uint64_t FrameSlot::load_timestamp(size_t index) const noexcept { return load_word(entry_words(index)); }

FrameSlot::Write FrameSlot::insert(uint64_t timestamp_ns, const Transform& transform) noexcept {
    const uint64_t s = begin_write();
    if (kind() == FrameKind::Static) {
        end_write(s);
        return Write::Static;
    }
    // Only writers change the count, and this one holds the slot.
    const uint64_t n = write_count_.load(std::memory_order_relaxed);
    const uint64_t c = capacity_;
    const uint64_t first = n > c ? n - c : 0;  // entry number of the oldest kept
    // k: the entry number the new entry takes, after every older stamp.
    uint64_t k = n;
    while (k > first && load_timestamp((k - 1) % c) > timestamp_ns) --k;
    Write outcome = Write::Added;
    if (k > first && load_timestamp((k - 1) % c) == timestamp_ns) {
        outcome = Write::Replaced;
        --k;
    } else if (n >= c && k == first) {
        // Not among the newest c stamps: inserting it would push it out again.
        end_write(s);
        return Write::BeforeHistory;
    }
    const uint64_t h = history_sequence_.fetch_add(1, std::memory_order_acq_rel);
    if (outcome == Write::Added) {
        // Newer entries move up one place; in a full ring the oldest is overwritten.
        for (uint64_t j = n; j > k; --j) {
            const HistoryEntry e = load_entry((j - 1) % c);
            store_entry(j % c, e.timestamp_ns, e.transform);
        }
    }
    store_entry(k % c, timestamp_ns, transform);
    // Pairs with the acquire re-read of `history_sequence_` in read_interpolated.
    history_sequence_.store(h + 2, std::memory_order_release);
    if (outcome == Write::Added) write_count_.store(n + 1, std::memory_order_release);
    end_write(s);
    return outcome;
}

void FrameSlot::set_static_entry(const Transform& transform) noexcept {
    const uint64_t s = begin_write();
    const uint64_t h = history_sequence_.fetch_add(1, std::memory_order_acq_rel);
    store_entry(0, 0, transform);
    history_sequence_.store(h + 2, std::memory_order_release);
    write_count_.store(1, std::memory_order_release);
    end_write(s);
}

void FrameSlot::initialise(uint32_t parent, FrameKind kind) noexcept {
    // Goes through the writer protocol (rather than resetting the sequence) so
    // a reader that started before can never mistake the new state for the old.
    const uint64_t s = begin_write();
    parent_.store(parent, std::memory_order_release);
    kind_.store(static_cast<uint8_t>(kind), std::memory_order_release);
    write_count_.store(0, std::memory_order_release);
    end_write(s);
}

void FrameSlot::clear() noexcept {
    const uint64_t s = begin_write();
    parent_.store(NO_FRAME, std::memory_order_release);
    kind_.store(static_cast<uint8_t>(FrameKind::Free), std::memory_order_release);
    write_count_.store(0, std::memory_order_release);
    const uint64_t h = history_sequence_.fetch_add(1, std::memory_order_acq_rel);
    for (size_t i = 0; i < capacity_; ++i) store_entry(i, 0, Transform::identity());
    history_sequence_.store(h + 2, std::memory_order_release);
    end_write(s);
}

template <class Copy>
auto FrameSlot::read_stable(Copy&& copy) const noexcept -> decltype(copy(uint64_t{})) {
    unsigned rounds = 0;
    for (;;) {
        const uint64_t s = sequence_.load(std::memory_order_acquire);
        if (s & 1) {
            backoff(rounds);
            continue;
        }
        const uint64_t n = write_count_.load(std::memory_order_acquire);
        if (n == 0) return std::nullopt;
        auto value = copy(n);
        std::atomic_thread_fence(std::memory_order_acquire);  // pairs with begin_write's release fence
        if (value && sequence_.load(std::memory_order_relaxed) == s) return value;
        backoff(rounds);
    }
}

bool FrameSlot::read_latest(HistoryEntry& out) const noexcept {
    // Straight into `out`, word by word (a torn copy is overwritten by the next
    // round): staging the words and copying them out as a block would stall
    // on store forwarding in this hot path.
    return read_stable([&](uint64_t n) -> std::optional<bool> {
        const bool is_static = kind() == FrameKind::Static;
        const uint64_t* w = entry_words(is_static ? 0 : (n - 1) % capacity_);
        out.timestamp_ns = load_word(w);
        for (size_t i = 0; i < 3; ++i) out.transform.translation[i] = std::bit_cast<double>(load_word(w + 1 + i));
        for (size_t i = 0; i < 4; ++i) out.transform.rotation[i] = std::bit_cast<double>(load_word(w + 4 + i));
        return true;
    }).has_value();
}

std::optional<HistoryEntry> FrameSlot::read_latest() const noexcept {
    HistoryEntry e;
    if (!read_latest(e)) return std::nullopt;
    return e;
}

std::optional<Transform> FrameSlot::read_interpolated(uint64_t t) const noexcept {
    if (kind() == FrameKind::Static) {
        auto e = read_latest();
        if (!e) return std::nullopt;
        return e->transform;
    }
    // None from the copy means "a ring writer was inside": read again.
    return read_stable([&](uint64_t n) -> std::optional<Transform> {
        const uint64_t h = history_sequence_.load(std::memory_order_acquire);
        if (h & 1) return std::nullopt;
        const uint64_t c = capacity_;
        const uint64_t retained = n < c ? n : c;
        // Newest first: the first entry not later than t, interpolated towards
        // the next newer one; the oldest retained when all are later.
        HistoryEntry newer;
        Transform result;
        bool have_newer = false, found = false;
        for (uint64_t j = 0; j < retained && !found; ++j) {
            const HistoryEntry e = load_entry((n - 1 - j) % c);
            if (e.timestamp_ns <= t) {
                if (have_newer) {
                    const uint64_t num = t - e.timestamp_ns;
                    const uint64_t den = newer.timestamp_ns > e.timestamp_ns ? newer.timestamp_ns - e.timestamp_ns : 0;
                    double f = static_cast<double>(num) / static_cast<double>(den);
                    if (f > 1.0) f = 1.0;
                    result = e.transform.interpolate(newer.transform, f);
                } else {
                    result = e.transform;
                }
                found = true;
            } else {
                newer = e;
                have_newer = true;
            }
        }
        if (!found) result = newer.transform;
        std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the release store ending a ring write
        if (history_sequence_.load(std::memory_order_relaxed) != h) return std::nullopt;
        return result;
    });
}

std::optional<std::pair<uint64_t, uint64_t>> FrameSlot::time_range() const noexcept {
    if (kind() == FrameKind::Static) return std::pair<uint64_t, uint64_t>{0, STATIC_TIMESTAMP};
    return read_stable([&](uint64_t n) -> std::optional<std::pair<uint64_t, uint64_t>> {
        const uint64_t c = capacity_;
        const uint64_t oldest_index = n > c ? (n - c) % c : 0;
        return std::pair{load_timestamp(oldest_index), load_timestamp((n - 1) % c)};
    });
}

}  // namespace tavik::tf

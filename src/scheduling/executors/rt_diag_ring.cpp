#include "scheduling/executors/rt_diag_ring.hpp"

#include <fmt/format.h>

#include <cstring>
#include <new>

#include "sys/shm_util.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool SlotWriter::write_str(std::string_view s) noexcept {
    if (length_ == kCapacity) {
        truncated_ = true;
        return false;
    }
    const size_t room = kCapacity - length_;
    if (s.size() <= room) {
        std::memcpy(text_.data() + length_, s.data(), s.size());
        length_ += s.size();
        return !truncated_;
    }
    truncated_ = true;
    size_t k = room;
    while (k > 0 && is_continuation(s[k])) --k;
    std::memcpy(text_.data() + length_, s.data(), k);
    length_ += k;
    return false;
}

bool SlotWriter::write_char(char32_t c) noexcept {
    char buf[4];
    size_t n = 0;
    if (c < 0x80) {
        buf[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
        buf[n++] = static_cast<char>(0xC0 | (c >> 6));
        buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        buf[n++] = static_cast<char>(0xE0 | (c >> 12));
        buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        buf[n++] = static_cast<char>(0xF0 | ((c >> 18) & 0x07));
        buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    return write_str(std::string_view(buf, n));
}

bool RtDiagRing::claim_slot(std::atomic<uint64_t>& sequence, uint64_t p) noexcept {
    const uint64_t mine = 2 * p + 1;
    uint64_t cur = sequence.load(std::memory_order_acquire);
    do {
        if ((cur & 1) != 0 || cur >= mine) return false;
    } while (!sequence.compare_exchange_weak(cur, mine, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

uint64_t RtDiagRing::take_position() noexcept { return head_.fetch_add(1, std::memory_order_relaxed); }

void RtDiagRing::append(std::string_view line) noexcept { store_line(take_position(), line); }

void RtDiagRing::store_line(uint64_t p, std::string_view line) noexcept {
    Slot& slot = slots_[p % kSlots];
    // Claims the slot: only from a complete line of an older position. A
    // writer of another position still inside it (odd), or a newer position
    // that took it already, keeps it, and this line is dropped: two writers
    // never store into one slot at once, so a complete sequence always
    // describes the text of its own line. The drains count the line, as
    // every line they do not print: counted here too, it would be counted
    // twice.
    if (!claim_slot(slot.sequence, p)) return;
    // Orders the odd sequence before the text stores, so a reader that sees
    // new text also sees the odd (or a later) sequence on its re-check.
    std::atomic_thread_fence(std::memory_order_seq_cst);

    alignas(8) char text[kTextBytes];
    SlotWriter writer{std::span<char, kTextBytes>(text, kTextBytes)};
    (void)writer.write_str(line);
    if (writer.truncated()) truncated_.fetch_add(1, std::memory_order_relaxed);

    const size_t len = writer.length();
    for (size_t w = 0; w * 8 < len; ++w) {
        uint64_t word = 0;
        std::memcpy(&word, text + w * 8, std::min<size_t>(8, len - w * 8));
        slot.words[w].store(word, std::memory_order_relaxed);
    }
    slot.length.store(static_cast<uint32_t>(len), std::memory_order_relaxed);
    // Pairs with the acquire load of the sequence in drain().
    slot.sequence.store(2 * p + 2, std::memory_order_release);
}

void RtDiagRing::drain(const Sink& sink) {
    {
        std::lock_guard lock(tail_mutex_);
        const uint64_t h = head_.load(std::memory_order_acquire);
        const uint64_t oldest = h < kSlots ? 0 : h - kSlots;
        if (oldest > tail_) {
            dropped_.fetch_add(oldest - tail_, std::memory_order_relaxed);
            tail_ = oldest;
        }
        alignas(8) char text[kTextBytes];
        // Every position from the tail up to the head is printed or counted
        // here, once: its writer never counts a line it could not store.
        uint64_t lost = 0;
        uint64_t p = tail_;
        for (; p < h; ++p) {
            Slot& slot = slots_[p % kSlots];
            const uint64_t complete = 2 * p + 2;
            const uint64_t seq = slot.sequence.load(std::memory_order_acquire);
            // Its writer is storing it this instant: the next drain takes it
            // (and what follows it) instead of passing it over for good.
            if (seq == complete - 1) break;
            // Its writer has taken the position but not claimed the slot: it
            // is between the two steps of append() (the next drain takes the
            // line), or found the slot busy and dropped the line, which a
            // drain stops waiting for after a while. A line stored after that
            // is never printed: it counts as dropped either way.
            if (seq < complete - 1) {
                const auto now = std::chrono::steady_clock::now();
                if (unstored_ != p) {
                    unstored_ = p;
                    unstored_since_ = now;
                    break;
                }
                if (now - unstored_since_ < kUnstoredWait) break;
                lost += 1;
                continue;
            }
            // A newer position has taken the slot since the head was read.
            if (seq != complete) {
                lost += 1;
                continue;
            }
            const size_t len = std::min<size_t>(slot.length.load(std::memory_order_relaxed), kTextBytes);
            for (size_t w = 0; w * 8 < len; ++w) {
                const uint64_t word = slot.words[w].load(std::memory_order_relaxed);
                std::memcpy(text + w * 8, &word, std::min<size_t>(8, len - w * 8));
            }
            // The copy is complete before the re-check: a writer that reused
            // the slot meanwhile has changed the sequence.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (slot.sequence.load(std::memory_order_relaxed) != complete) {
                lost += 1;  // overwritten during the copy
                continue;
            }
            const std::string_view line(text, len);
            if (sys::is_valid_utf8(line)) sink(line);
        }
        tail_ = p;
        if (lost > 0) dropped_.fetch_add(lost, std::memory_order_relaxed);
    }
    if (const uint64_t n = dropped_.exchange(0, std::memory_order_relaxed); n > 0) {
        sys::print_line(fmt::format(
            "[RT-thread] {} diagnostic line(s) dropped — the RT thread produced them faster than the console could "
            "take them",
            n));
    }
    if (const uint64_t n = truncated_.exchange(0, std::memory_order_relaxed); n > 0) {
        sys::print_line(fmt::format("[RT-thread] {} diagnostic line(s) truncated at {} bytes", n, kTextBytes));
    }
}

void RtDiagRing::forget_parent_lines() noexcept {
    // The drainer that held it may be a thread of the parent.
    new (&tail_mutex_) std::mutex;
    const uint64_t h = head_.load(std::memory_order_relaxed);
    for (Slot& slot : slots_) {
        // A line half written by a parent's thread: complete it (its position
        // is behind the tail now), so the writer of a later position may
        // claim the slot.
        const uint64_t seq = slot.sequence.load(std::memory_order_relaxed);
        if ((seq & 1) != 0) slot.sequence.store(seq + 1, std::memory_order_relaxed);
    }
    tail_ = h;
    unstored_ = UINT64_MAX;
    dropped_.store(0, std::memory_order_relaxed);
    truncated_.store(0, std::memory_order_relaxed);
}

uint64_t RtDiagRing::drained() {
    std::lock_guard lock(tail_mutex_);
    return tail_;
}

}  // namespace tavik

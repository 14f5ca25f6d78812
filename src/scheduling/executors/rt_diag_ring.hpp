// RtDiagRing: a fixed ring of 128 text slots that threads which must not
// block on the console (real-time chain threads and other executor threads)
// write their diagnostic lines into, and that one drainer at a time prints.
//
// Writers never wait and allocate nothing: a writer takes position p with
// one atomic increment and claims slot p % 128 by compare-and-swap of its
// sequence word, from the complete line of an older position to 2p + 1; it
// stores 2p + 2 once the line is complete. A writer that finds the slot being
// written by another position (a writer 128 lines apart), or taken by a newer
// one, drops its line, so a complete sequence always describes its own line's
// text. A reader can tell which position a slot holds and whether
// the copy it took is whole (it checks the word before and after copying, as
// a sequence lock); a drain stops at a line still being written and takes it
// up next time. The text lives in atomic 64-bit words so that a copy racing
// with a late writer is a defined (and detected) race, not undefined
// behaviour.
//
// A line longer than a slot is cut at a UTF-8 character boundary and counted.
// Lost lines are counted by the drains alone, each once: those overwritten
// before a drain reached them, those a drain found taken by a newer line, and
// those it stopped waiting for (a line its writer dropped, or stored too
// late to be printed). Each drain reports both counts once, on standard
// output, and resets them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

namespace tavik {

// A formatting sink over one slot's text area: appends bytes until the area
// is full, then cuts at a character boundary and refuses further text.
class SlotWriter {
public:
    static constexpr size_t kCapacity = 192;

    explicit SlotWriter(std::span<char, kCapacity> text) noexcept : text_(text) {}

    // Appends `s`; false (a formatting error) when the slot is full or `s` had
    // to be cut. A cut never ends inside a multi-byte character.
    bool write_str(std::string_view s) noexcept;
    // Appends the UTF-8 encoding of `c` as write_str does.
    bool write_char(char32_t c) noexcept;

    size_t length() const noexcept { return length_; }
    bool truncated() const noexcept { return truncated_; }

private:
    std::span<char, kCapacity> text_;
    size_t length_ = 0;
    bool truncated_ = false;
};

class RtDiagRing {
public:
    static constexpr size_t kSlots = 128;
    static constexpr size_t kTextBytes = SlotWriter::kCapacity;
    using Sink = std::function<void(std::string_view)>;

    constexpr RtDiagRing() = default;
    RtDiagRing(const RtDiagRing&) = delete;
    RtDiagRing& operator=(const RtDiagRing&) = delete;

    // Appends one line (cut to a slot). Never blocks, never fails.
    void append(std::string_view line) noexcept;

    // append() in its two steps: taking the next position, then storing the
    // line at it. A drain that meets a position taken but not yet stored
    // waits for it (kUnstoredWait at most) as for a line being written.
    uint64_t take_position() noexcept;
    void store_line(uint64_t p, std::string_view line) noexcept;

    // How long drains wait for the line of a position taken but never
    // stored: its writer found the slot busy and dropped it, or
    // stalled between the two steps of append().
    static constexpr std::chrono::milliseconds kUnstoredWait{1000};

    // Passes every complete line not yet drained to `sink`, oldest first,
    // then prints the dropped and truncated reports (if any) with print_line.
    // Drains are exclusive: a second drainer waits for the first.
    void drain(const Sink& sink);

    // Positions appended so far.
    uint64_t head() const noexcept { return head_.load(std::memory_order_acquire); }
    // Positions drained so far (a drain under way counts once it has ended).
    uint64_t drained();

    // In a fork() child, before it runs anything else: the lines not yet
    // drained are the parent's to print, and a line its threads were
    // writing or draining at the fork is left behind, so the child's first
    // drain starts at its own first line.
    void forget_parent_lines() noexcept;

    // The writer of position p claims its slot's sequence word (2p + 1), or
    // finds it being written by another position or taken by a newer one
    // and gets false.
    static bool claim_slot(std::atomic<uint64_t>& sequence, uint64_t p) noexcept;

private:
    static constexpr size_t kWords = kTextBytes / 8;
    struct Slot {
        std::atomic<uint64_t> sequence{0};
        std::array<std::atomic<uint64_t>, kWords> words{};
        std::atomic<uint32_t> length{0};
    };

    std::array<Slot, kSlots> slots_{};
    std::atomic<uint64_t> head_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> truncated_{0};
    std::mutex tail_mutex_;
    uint64_t tail_ = 0;  // guarded by tail_mutex_
    // The position drains stopped at for want of its line, and since when
    // (guarded by tail_mutex_).
    uint64_t unstored_ = UINT64_MAX;
    std::chrono::steady_clock::time_point unstored_since_{};
};

}  // namespace tavik

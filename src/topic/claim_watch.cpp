#include "topic/claim_watch.hpp"

#include "sys/current_pid.hpp"
#include "sys/liveness.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
}  // namespace

bool line_writer_may_write(const TopicHeader& h, uint8_t i) noexcept {
    const ParticipantSlot& p = h.participants[i];
    // A slot being claimed or taken back says nothing yet of its holder, and
    // a free slot's line names a position a former holder may still write:
    // kept there as it was taken back from it, or written since by it.
    if (p.state.load(acquire) != kParticipantActive) return true;
    const uint32_t pid = p.pid.load(acquire);
    if (pid == 0 || !h.holder_judged_here(i, pid)) return true;
    // A place of this process is a live handle's (each gives its place back
    // as it goes), unless it names a former process of this pid.
    if (pid == static_cast<uint32_t>(sys::current_pid())) {
        const uint32_t stamp = p.holder_stamp(pid);
        return stamp == 0 || stamp == sys::own_start_stamp();
    }
    return sys::is_process_alive(static_cast<pid_t>(pid), p.holder_stamp(pid), sys::PermissionDenied::CountsAlive);
}

bool ClaimWatch::holds(const TopicHeader& h, uint8_t line, Word which, uint64_t value, uint64_t now) noexcept {
    if (line >= kParticipantSlotCount) return false;
    Seen& s = seen_[which == Word::Left ? 1 : 0][line];
    const ParticipantSlot& p = h.participants[line];
    const uint32_t pid = which == Word::Placing ? p.pid.load(acquire) : 0;
    const uint32_t tag = which == Word::Placing ? p.thread_hash.load(acquire) : 0;
    const uint64_t at = std::max<uint64_t>(now, 1);
    // Another word, or the same one of another holder: met now. (A clock
    // that went back starts it again too.)
    if (s.since_ms == 0 || s.value != value || s.pid != pid || s.tag != tag || s.since_ms > at) {
        s = Seen{value, at, 0, pid, tag, false};
    }
    // A `left` word's writer was taken back by its lease alone: it cannot
    // be seen to end, and only the lease tells. A writer met on its way
    // (the common case: a reader that comes to a position as its writer
    // places it) is not looked for before it has held the reader back
    // kWriterLookMs.
    if (which == Word::Placing && !s.ended && at - s.since_ms >= kWriterLookMs &&
        (s.looked_ms == 0 || s.looked_ms > at || at - s.looked_ms >= kWriterLookMs)) {
        s.looked_ms = at;
        s.ended = !line_writer_may_write(h, line);
    }
    return !s.ended && at - s.since_ms < stalled_writer_ms(h);
}

}  // namespace tavik

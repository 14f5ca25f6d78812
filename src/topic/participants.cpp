// TopicHeader: the participant table (claim, renewal, reaping and giving back).
//
// Slot ownership is decided by compare-and-swap on the `state` byte: free ->
// claiming for a new claim, active -> claiming for reaping or giving back. A slot
// becomes visible as active only by the final release store of `state` after
// all its other fields.
//
// A process can be killed in the middle of a claim, a reap or a giving back, and
// leave a slot in the claiming state for good. Every path into that state
// therefore stamps the slot's deadline (now + lease) first, and a slot that
// is still claiming after its deadline, whose holder is gone, is taken back
// by the reap. Roles are stored only after the counts were raised and taken
// away before they are lowered, so a slot's role bits are always counted:
// taking a stuck slot back lowers the counts by its roles and never below
// what the live participants hold.
//
// A slot names its holder by pid and start stamp (sys/liveness.hpp), so a
// process that was given an ended holder's pid is not taken for the holder.
// The stamp counts only where the slot's check byte ties it to the pid: an
// earlier runtime that claims a slot writes its pid over a stamp it does not
// know, and is judged by its pid alone, as it judges its peers.
// The lease protects the slots of live processes; the slot of a process that
// has ended is taken back at once when a claim finds no free slot, so
// subscribers that come and go never run out of slots.
//
// A pid names a process only in its own pid namespace, and processes of
// several namespaces may share the topic (a container that shares /dev/shm
// but has a pid namespace of its own). A slot therefore names its holder's
// namespace too, and a holder of another namespace than the reader's is
// never judged by its pid: its slot is taken back only once its lease has
// run out. The first time a claim or a reap meets one, the topic is marked
// (mixed_pid_namespaces): from then on every participant renews its lease as
// it sends and receives, and every lease starts again, since until then
// nobody renewed one as it went.
//
// A place belongs to the topic handle that took it (named by its pid and the
// handle's tag), whichever thread uses that handle: each handle has a claim
// line of its own, and counts once in the role counts for each role it
// holds. The handle gives its place back as it goes (leave_place): its roles
// leave the counts and its claim line is cleared at once, so a process holds
// no more places than it has live handles that have sent or received. The
// slot of a process that ended without giving its places back is taken back
// as above.
//
// Each slot's claim line names the ring position its holder is placing
// (ClaimLine). A slot taken back from a holder that has ended has it
// cleared: that holder writes nothing more. One taken back by its lease
// alone (a holder of another namespace, which may only be stopped) keeps the
// position it names in the line's `left` word, so that its slot stays out of
// use for as long as it may still be written; so does one given back by its
// handle as it goes, whose line then names no position of its own (one it
// names was written there by such a former holder, late). That word keeps one position: one it keeps already is
// never written over while the ring does not show it finished (its writer
// may still write its slot). A second position to keep meanwhile stays in
// the free slot's `placing`, where its writer clears it once it is done,
// and the slot is not claimed while both may still be written: a claim
// reads their slots in the ring (RingSlotLook) and takes the slot only once
// one of the two is finished, keeping the other as left.
#include <unistd.h>

#include <fmt/format.h>

#include "topic/header.hpp"
#include "topic/mono_time.hpp"
#include "sys/liveness.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
constexpr auto acq_rel = std::memory_order_acq_rel;

// Lowers a count by one, never below zero, even when two reclaimers race.
void decrement_to_zero(std::atomic<uint32_t>& count) noexcept {
    uint32_t v = count.load(acquire);
    while (v != 0 && !count.compare_exchange_weak(v, v - 1, acq_rel, acquire)) {
    }
}

// Raises the counts for the role bits of `roles`, each by one.
void raise_role_counts(TopicHeader& h, uint8_t roles) noexcept {
    if (roles & kRolePublisher) h.publisher_count.fetch_add(1, acq_rel);
    if (roles & kRoleSubscriber) h.subscriber_count.fetch_add(1, acq_rel);
}

void drop_role_counts(TopicHeader& h, uint8_t roles) noexcept {
    if (roles & kRolePublisher) decrement_to_zero(h.publisher_count);
    if (roles & kRoleSubscriber) decrement_to_zero(h.subscriber_count);
}

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint32_t this_pid() noexcept { return static_cast<uint32_t>(::getpid()); }

// Whether the holder of slot `i` is this process: its pid, in this process's
// pid namespace, and its stamp unless the slot has none for it.
bool held_here(const TopicHeader& h, uint8_t i, uint32_t me) noexcept {
    const ParticipantSlot& p = h.participants[i];
    if (p.pid.load(acquire) != me || !h.holder_judged_here(i, me)) return false;
    const uint32_t stamp = p.holder_stamp(me);
    return stamp == 0 || stamp == sys::own_start_stamp();
}

// Raises a deadline to at least `v`.
void extend_deadline(std::atomic<uint64_t>& deadline, uint64_t v) noexcept {
    uint64_t cur = deadline.load(acquire);
    // Pairs with the acquire loads of the deadline by reapers.
    while (cur < v && !deadline.compare_exchange_weak(cur, v, acq_rel, acquire)) {
    }
}

// Clears the `placing` word of a claim line whose former holder may still
// write the position it names (a slot taken back by its lease alone, or a
// free slot that a claim takes): the position is kept as left first, so
// that a reader that finds `placing` cleared finds it there
// (dispatch::claimant_may_write reads `placing` before `left`), unless the
// ring shows it finished (`look`). A word naming every position from one on
// (kNamesFrom) is cleared: its holder had neither named the position it
// took nor marked that position's slot, so it keeps no slot out of use.
// False, the line left as it is, while `left` keeps another position that
// may still be written (every one does, without a look at the ring), or
// while `placing` holds a reader's question about a position that may still
// be written, or its answer (claim_answer_position), which its writer reads
// there: the slot stays out of use meanwhile.
bool keep_placed_position(ClaimLine& line, const RingSlotLook& look) noexcept {
    uint64_t placing = line.placing.load(acquire);
    while (placing != 0) {
        if (const uint64_t asked = claim_answer_position(placing); asked != 0) {
            // A reader's question about the position its former holder
            // names, or the answer: it stays where that holder looks for it
            // (dispatch::keeps_its_position), the slot out of use, while the
            // position may still be written.
            if (look.may_be_written(asked)) return false;
        } else if ((placing & kNamesFrom) == 0 && look.may_be_written(placing)) {
            const uint64_t left = line.left.load(acquire);
            if (left != placing) {
                // (A question about the position it keeps, or its answer,
                // keeps it as the name did.)
                const uint64_t kept = claim_answer_position(left) != 0 ? claim_answer_position(left) : left;
                if (kept != 0 && look.may_be_written(kept)) return false;
                // Pairs with the acquire loads of the line by claimant_may_write.
                line.left.store(placing, release);
            }
        }
        // Its former holder may clear it meanwhile, once done.
        if (line.placing.compare_exchange_weak(placing, 0, acq_rel, acquire)) return true;
    }
    return true;
}

// Whether the process a slot names has ended: gone, a zombie, or another
// process now has its pid.
bool holder_ended(uint32_t pid, uint32_t stamp) noexcept {
    return !sys::is_process_alive(static_cast<pid_t>(pid), stamp, sys::PermissionDenied::CountsDead);
}

// Takes an active slot whose deadline read `deadline` (expired, or a place
// of this process taken back whatever its lease) into the claiming state:
// the deadline is stamped first (by compare-and-swap, so one taker wins),
// then the state moves. A taker killed in between leaves a claiming slot
// whose deadline runs, which the reap takes back later.
bool take_expired(ParticipantSlot& p, uint64_t deadline, uint64_t now, uint32_t lease) noexcept {
    if (!p.deadline_ms.compare_exchange_strong(deadline, saturating_add(now, lease), acq_rel, acquire))
        return false;
    uint8_t expected = kParticipantActive;
    return p.state.compare_exchange_strong(expected, kParticipantClaiming, acq_rel, acquire);
}
}  // namespace

// The same tie as a start stamp's (never 0).
uint8_t holder_pid_ns_tie(uint32_t pid, uint32_t ns) noexcept { return sys::stamp_check(pid, ns); }

uint32_t ParticipantSlot::holder_stamp(uint32_t holder) const noexcept {
    const uint32_t stamp = start_stamp.load(acquire);
    return sys::vouched_stamp(holder, stamp, stamp_check.load(acquire));
}

void ParticipantSlot::name_holder(uint32_t holder, uint32_t stamp) noexcept {
    stamp_check.store(0, release);
    pid.store(holder, release);
    start_stamp.store(stamp, release);
    stamp_check.store(stamp == 0 ? 0 : sys::stamp_check(holder, stamp), release);
}

void TopicHeader::name_holder(uint8_t slot, uint32_t pid, uint32_t stamp) noexcept {
    // The tie first, so that no reader takes the old namespace for the new pid.
    holder_pid_ns_check[slot].store(0, release);
    participants[slot].name_holder(pid, stamp);
    const uint32_t ns = pid != 0 && pid == this_pid() ? sys::own_pid_namespace() : 0;
    const auto tag = static_cast<uint16_t>(ns);
    holder_pid_ns[slot].store(tag, release);
    holder_pid_ns_check[slot].store(ns == 0 ? 0 : holder_pid_ns_tie(pid, ns), release);
}

bool TopicHeader::holder_judged_here(uint8_t slot, uint32_t pid) const noexcept {
    const uint8_t check = holder_pid_ns_check[slot].load(acquire);
    const uint16_t tag = holder_pid_ns[slot].load(acquire);
    if (check == 0) return true;  // it says nothing of its namespace
    const uint32_t own = sys::own_pid_namespace();
    // Its 16 bits alone would take another namespace alike in them for this
    // one: the tie of this whole namespace to the pid must agree too (it
    // does for another such namespace but once in 255).
    return own == 0 || (tag == static_cast<uint16_t>(own) && check == holder_pid_ns_tie(pid, own));
}

void TopicHeader::mark_mixed_pid_namespaces(uint64_t now) noexcept {
    if (mixed_pid_namespaces.load(acquire) != 0) return;
    uint8_t unmarked = 0;
    if (!mixed_pid_namespaces.compare_exchange_strong(unmarked, 1, acq_rel, acquire)) return;
    const uint64_t fresh = saturating_add(now, effective_lease_ms());
    for (auto& p : participants) {
        if (p.state.load(acquire) == kParticipantActive) extend_deadline(p.deadline_ms, fresh);
    }
}

TResult<uint8_t> TopicHeader::register_role(uint8_t roles, uint32_t holder, int32_t own, RingSlotLook look) {
    const uint64_t now = monotonic_ms();
    const uint32_t pid = this_pid();
    const uint32_t lease = effective_lease_ms();

    // The handle's own slot: add the roles it lacks and renew the lease.
    if (own >= 0 && own < static_cast<int32_t>(kParticipantSlotCount)) {
        const auto i = static_cast<uint8_t>(own);
        auto& p = participants[i];
        if (p.state.load(acquire) == kParticipantActive && held_here(*this, i, pid) &&
            p.thread_hash.load(acquire) == holder) {
            // Only this handle changes its own slot's roles: counted first.
            const uint8_t added = roles & ~p.roles.load(acquire);
            if (added != 0) {
                raise_role_counts(*this, added);
                p.roles.fetch_or(added, acq_rel);
                last_change_ms.store(now, release);  // pairs with the acquire loads of the mode logic
            }
            p.deadline_ms.store(saturating_add(now, lease), release);  // pairs with the reaper's acquire load
            return i;
        }
    }

    if (auto slot = claim_free_slot(roles, pid, holder, now, lease, look)) return *slot;
    reap_ended_participants_now(now);
    if (auto slot = claim_free_slot(roles, pid, holder, now, lease, look)) return *slot;

    size_t active = 0;
    for (const auto& p : participants) active += p.state.load(acquire) != kParticipantFree ? 1 : 0;
    return err(CommunicationError::SerializationFailed{fmt::format(
        "No available participant slots ({}/{} active). Consider reducing the number of concurrent "
        "publishers/subscribers on this topic, or increasing lease timeout to allow faster reclamation.",
        active, kParticipantSlotCount)});
}

void TopicHeader::leave_place(uint8_t slot, uint32_t holder) noexcept {
    if (slot >= kParticipantSlotCount) return;
    const uint64_t now = monotonic_ms();
    // The handle goes: it writes nothing more, and what its line names is a
    // former holder's.
    if (take_own_place(slot, this_pid(), holder, now, effective_lease_ms())) free_taken_slot(slot, true, now);
}

bool TopicHeader::place_held_by(uint8_t slot, uint32_t holder) const noexcept {
    if (slot >= kParticipantSlotCount) return false;
    const ParticipantSlot& p = participants[slot];
    return p.state.load(acquire) == kParticipantActive && held_here(*this, slot, this_pid()) &&
           p.thread_hash.load(acquire) == holder;
}

uint32_t TopicHeader::places_held_here() const noexcept {
    const uint32_t me = this_pid();
    uint32_t held = 0;
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        held += participants[i].state.load(acquire) == kParticipantActive && held_here(*this, i, me) ? 1 : 0;
    }
    return held;
}

uint32_t TopicHeader::subscriber_places() const noexcept {
    uint32_t latest = 0;
    for (const auto& p : participants) {
        const uint8_t roles = p.roles.load(acquire);
        latest += p.state.load(acquire) == kParticipantActive && (roles & kRoleLatestReader) != 0 &&
                          (roles & kRoleSubscriber) == 0
                      ? 1
                      : 0;
    }
    return subscriber_count.load(acquire) + latest;
}

bool TopicHeader::take_own_place(uint8_t slot, uint32_t pid, uint32_t holder, uint64_t now, uint32_t lease) noexcept {
    auto& p = participants[slot];
    if (p.state.load(acquire) != kParticipantActive || p.pinned.load(acquire) != 0 || !held_here(*this, slot, pid) ||
        p.thread_hash.load(acquire) != holder)
        return false;
    const uint32_t raw_stamp = p.start_stamp.load(acquire);
    const uint8_t check = p.stamp_check.load(acquire);
    if (!take_expired(p, p.deadline_ms.load(acquire), now, lease)) return false;
    // Another holder came between the look and the taking (a claim made in
    // the same millisecond after a reaper freed the slot): given back.
    if (p.pid.load(acquire) != pid || p.thread_hash.load(acquire) != holder ||
        p.start_stamp.load(acquire) != raw_stamp || p.stamp_check.load(acquire) != check) {
        p.state.store(kParticipantActive, release);  // pairs with the acquire loads of the scanners
        return false;
    }
    return true;
}

void TopicHeader::free_taken_slot(uint8_t slot, bool may_be_written, uint64_t now) noexcept {
    auto& p = participants[slot];
    ClaimLine& line = claim_lines(*this)[slot];
    drop_role_counts(*this, p.roles.exchange(0, acq_rel));
    if (may_be_written) {
        // Kept (as left, or where it is while left keeps another): whether
        // either is finished is for a claim of the slot to read.
        (void)keep_placed_position(line, RingSlotLook{});
    } else {
        // Pairs with the acquire loads of the line by claimant_may_write.
        line.placing.store(0, release);
    }
    name_holder(slot, 0, 0);
    p.thread_hash.store(0, release);
    p.pinned.store(0, release);
    p.state.store(kParticipantFree, release);  // pairs with the acquire load of `state` by claimers
    last_change_ms.store(now, release);
}

std::optional<uint8_t> TopicHeader::claim_free_slot(uint8_t roles, uint32_t pid, uint32_t holder, uint64_t now,
                                                    uint32_t lease, RingSlotLook look) noexcept {
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        auto& state = participants[i].state;
        if (state.load(acquire) != kParticipantFree) continue;
        // The claim's start, before the slot turns claiming (see the top).
        participants[i].deadline_ms.store(saturating_add(now, lease), release);
        uint8_t expected = kParticipantFree;
        if (!state.compare_exchange_strong(expected, kParticipantClaiming, acq_rel, acquire)) continue;
        // A position the free slot's line still names (kept as the slot was
        // taken back, or written since by the holder it was taken from) is
        // kept as left; while the line has two that may still be written,
        // the slot stays free and out of use.
        if (!keep_placed_position(claim_lines(*this)[i], look)) {
            state.store(kParticipantFree, release);  // pairs with the acquire loads of `state` by claimers
            continue;
        }
        finish_claim(i, roles, pid, holder, now, lease);
        return i;
    }
    return std::nullopt;
}

void TopicHeader::finish_claim(uint8_t slot, uint8_t roles, uint32_t pid, uint32_t holder, uint64_t now,
                               uint32_t lease) noexcept {
    auto& p = participants[slot];
    // Where a former holder read says nothing of the new one.
    claim_lines(*this)[slot].reading.store(0, release);
    // These release stores are published as a whole by the final store of
    // `state` below, which pairs with the acquire loads of the scanners.
    p.deadline_ms.store(saturating_add(now, lease), release);
    name_holder(slot, pid, pid == this_pid() ? sys::own_start_stamp() : 0);
    p.thread_hash.store(holder, release);
    raise_role_counts(*this, roles);
    p.roles.store(roles, release);
    claim_count.fetch_add(1, acq_rel);
    last_change_ms.store(now, release);  // pairs with the acquire loads of the mode logic
    p.state.store(kParticipantActive, release);  // pairs with the acquire load of `state` by every scanner
    // A claim beside a participant of another pid namespace: see the top.
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        if (i == slot || participants[i].state.load(acquire) != kParticipantActive) continue;
        if (!holder_judged_here(i, participants[i].pid.load(acquire))) {
            mark_mixed_pid_namespaces(now);
            break;
        }
    }
}

void TopicHeader::reap_dead_participants_now(uint64_t now) noexcept { reap(now, false); }

void TopicHeader::reap_ended_participants_now(uint64_t now) noexcept { reap(now, true); }

void TopicHeader::reap(uint64_t now, bool whatever_lease) noexcept {
    const uint32_t me = this_pid();
    bool reaped_any = false;
    const uint32_t lease = effective_lease_ms();
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        auto& p = participants[i];
        const uint8_t state = p.state.load(acquire);
        if (state == kParticipantFree || p.pinned.load(acquire) != 0) continue;
        uint64_t deadline = p.deadline_ms.load(acquire);
        const uint32_t pid = p.pid.load(acquire);
        const uint32_t raw_stamp = p.start_stamp.load(acquire);
        const uint8_t check = p.stamp_check.load(acquire);
        const uint32_t stamp = sys::vouched_stamp(pid, raw_stamp, check);
        const bool judged = holder_judged_here(i, pid);
        // Whether the holder is known to have ended once the slot is taken
        // back below (else only its lease ran out).
        const bool ended = pid != 0 && judged;
        if (state == kParticipantClaiming) {
            // A slot left claiming without a deadline (by an older runtime, or
            // planted) starts its clock now.
            if (deadline == 0) {
                p.deadline_ms.compare_exchange_strong(deadline, saturating_add(now, lease), acq_rel, acquire);
                continue;
            }
            // A claiming slot may name the holder it is being taken from
            // while a live claimer finishes it: only its lease tells.
            if (deadline >= now || held_here(*this, i, me)) continue;
            if (pid != 0 && judged && !holder_ended(pid, stamp)) continue;
            // Claiming for longer than a lease, by a holder that is gone.
            if (!p.deadline_ms.compare_exchange_strong(deadline, saturating_add(now, lease), acq_rel, acquire))
                continue;
        } else {
            if (pid == 0) continue;
            // A place of this process is a live handle's: it gives it back
            // as it goes.
            if (held_here(*this, i, me)) continue;
            if (judged) {
                const bool expired = deadline == 0 || deadline < now;
                if (!whatever_lease && !expired) continue;
                // A holder that lives keeps its place.
                if (!holder_ended(pid, stamp)) continue;
            } else {
                // A holder of another pid namespace: its lease alone tells,
                // from the first time one is met (see the top).
                mark_mixed_pid_namespaces(now);
                deadline = p.deadline_ms.load(acquire);
                if (deadline != 0 && deadline >= now) continue;
            }
            if (!take_expired(p, deadline, now, lease)) continue;
            // The deadline read above may have been written again by a claim
            // made in the same millisecond after another reaper freed the
            // slot: a slot that names another holder now is given back.
            if (p.pid.load(acquire) != pid || p.start_stamp.load(acquire) != raw_stamp ||
                p.stamp_check.load(acquire) != check) {
                p.state.store(kParticipantActive, release);  // pairs with the acquire loads of the scanners
                continue;
            }
        }
        free_taken_slot(i, !ended, now);
        reaped_any = true;
    }
    uint32_t stamp = static_cast<uint32_t>(now);
    if (stamp < 2) stamp = 1;
    last_reap_ms.store(reaped_any ? 0 : stamp, std::memory_order_relaxed);
}

void TopicHeader::reap_dead_participants_throttled(uint64_t now) noexcept {
    uint32_t last = last_reap_ms.load(std::memory_order_relaxed);
    uint32_t lease = lease_ms.load(acquire);
    uint32_t interval = lease == 0 ? 1250 : std::max<uint32_t>(lease / 4, 1);
    uint32_t now32 = static_cast<uint32_t>(now);
    if (last != 0 && now32 - last < interval) return;
    uint32_t stamp = std::max<uint32_t>(now32, 1);
    if (!last_reap_ms.compare_exchange_strong(last, stamp, acq_rel, std::memory_order_relaxed)) return;
    // A process that has ended holds no role, whatever its lease: the
    // counts and the send path's judgements leave it out at once.
    reap_ended_participants_now(now);
}

}  // namespace tavik

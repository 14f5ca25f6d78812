// Send and receive operations of a typed topic handle.
//
//   send          places the message or drops and counts it (lossy retry)
//   try_send      one attempt through the handle's send routine, which never
//                 waits for another process's writer
//   send_blocking waits up to a timeout for room (single-consumer modes)
// Each of them wakes the topic's event-driven nodes for a message it placed,
// and only then (note_placed).
//   recv          one message or nothing
//   read_latest   a copy of the newest message, not consumed; a handle
//                 that does nothing else takes nothing from the ring and
//                 holds no sender back
//
// Calls on one handle must be serialised by its user (the Python bindings
// hold a mutex per handle); handles of the same topic, in one process or
// many, run concurrently. A plain-value send or receive allocates nothing.
//
// Every message a send places counts once in the handle's messages_sent
// (LocalState) and in the calling thread's traffic; every message a receive
// hands over counts in messages_received and the thread's traffic.
// read_latest consumes nothing and counts nothing.
//
// A call that could not open what the handle needs for want of a resource
// (RingTopic::note_open_failure: the fan-out region or endpoint of its first
// use, the pool of a spilled message), or that found no free participant
// place for the handle (RingTopic::note_no_place), sends or receives nothing
// more and counts nothing as dropped; the caller takes the failure and
// reports it.
#pragma once

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <type_traits>

#include "core/event_notifier.hpp"
#include "topic/dispatch_fanout.hpp"
#include "topic/dispatch_pod.hpp"
#include "topic/dispatch_serde.hpp"
#include "topic/message_capture.hpp"
#include "topic/send_policy.hpp"
#include "topic/thread_state.hpp"
#include "topic/topic_type.hpp"

namespace tavik::ops {

// Answers of send_blocking.
enum class BlockingSend : uint8_t {
    TimedOut = 0,
    Unsupported = 1,  // broadcast and fan-out modes never wait for room
    Sent = 2,
};

inline constexpr int kSendSpinRetries = 64;
inline constexpr int kSendYieldRetries = 3;
inline constexpr uint64_t kSendYieldWindowNs = 200'000;
inline constexpr int kBlockingSpins = 256;
inline constexpr int kBlockingYields = 8;
inline constexpr long kBlockingSleepNs = 100'000;

template <class T>
constexpr bool kPlain = !SerializedMessage<T>;

// A message placed by a send of this handle: counted in the handle's own
// state (plain integers beside its cursors, under the same serialisation)
// and in the traffic of `thread`, the calling thread's state (taken once per
// operation: in a shared library each taking is a lookup call).
inline void count_sent(RingTopic& r, TopicThreadState& thread) noexcept {
    ++r.local().messages_sent;
    ++thread.traffic.sent;
}

// A message placed by a send of this handle: counted (count_sent), then the
// event-driven nodes of the topic in this process are woken for it. A send
// that placed nothing wakes none.
template <class Handle>
void note_placed(Handle& topic, TopicThreadState& thread) noexcept {
    count_sent(topic.ring(), thread);
    notify_event(topic.name());
}

// A message handed over by a receive of this handle.
inline void count_received(RingTopic& r, TopicThreadState& thread) noexcept {
    ++r.local().messages_received;
    ++thread.traffic.received;
}

template <class T>
bool call_send_routine(RingTopic& r, const T& v) {
    if constexpr (kPlain<T>) {
        switch (r.send_routine()) {
            case SendRoutine::MpPod: return dispatch::send_mp_pod(r, v);
            case SendRoutine::SpPod: return dispatch::send_sp_pod(r, v);
            case SendRoutine::PodBroadcast: return dispatch::send_pod_broadcast(r, v);
            case SendRoutine::Fanout: return dispatch::send_fanout_shm(r, v);
            default: return false;
        }
    } else {
        switch (r.send_routine()) {
            case SendRoutine::MpSerde: return dispatch::send_mp_serde(r, v);
            case SendRoutine::SpSerde: return dispatch::send_sp_serde(r, v);
            case SendRoutine::Fanout: return dispatch::send_fanout_shm(r, v);
            default: return false;
        }
    }
}

// One call through the handle's send routine: the first use claims the
// publisher role; a new epoch is adopted first, and a change between the
// ring and the fan-out channels that waits is made when it may
// (RingTopic::send_routine_settling). A routine that finds the ring
// full does not count an operation, so it would never look at the header
// epoch: a producer left on a single-consumer routine after its topic moved
// to broadcast would see the ring full for ever. A refused send therefore
// compares the header epoch and, when it moved, tries once more under the
// new mode; else it looks at the migration lock as a receive's bookkeeping
// does (RingTopic::look_at_migration_lock).
template <class T>
bool send_once(RingTopic& r, const T& v) {
    if (r.send_routine() == SendRoutine::Uninitialized) {
        if (!r.ensure_role(true).ok()) return false;
    } else if (!r.keep_place(true)) {
        return false;
    } else if (r.epoch_cell_moved() || r.header_epoch_moved()) {
        // Every send looks at the header epoch: a slot-size growth changes
        // a serialized ring's stride, and a publisher still on a
        // many-producer routine after its topic moved to broadcast would
        // write, unmarked, a slot a broadcast writer of a later lap writes
        // too (a message of one in the other's place, out of its order).
        r.handle_epoch_change();
    }
    if (r.send_routine_settling()) r.settle_send_routine();
    if (call_send_routine(r, v)) return true;
    if (!r.header_epoch_moved()) {
        // Refused: a holding of the migration lock may keep it so (slots a
        // growth left unsettled), whose holder is judged as receives judge
        // it, and taken over once it has ended.
        r.look_at_migration_lock();
        return false;
    }
    r.handle_epoch_change();
    if (r.send_routine_settling()) r.settle_send_routine();
    return call_send_routine(r, v);
}

// One call through the handle's receive routine.
template <class T>
std::optional<T> recv_once(RingTopic& r) {
    if (r.recv_routine() == RecvRoutine::Uninitialized) {
        if (!r.ensure_role(false).ok()) return std::nullopt;
    } else if (!r.keep_place(false)) {
        return std::nullopt;
    } else if (r.epoch_cell_moved() || r.header_epoch_moved()) {
        // As a send does: a reader still on a single consumer's routine
        // after its topic moved to broadcast would mark slots broadcast
        // writers write.
        r.handle_epoch_change();
    }
    if constexpr (kPlain<T>) {
        switch (r.recv_routine()) {
            case RecvRoutine::MpscPod: return dispatch::recv_mpsc_pod<T>(r);
            case RecvRoutine::SpmcPod: return dispatch::recv_spmc_pod<T>(r);
            case RecvRoutine::PodBroadcast: return dispatch::recv_pod_broadcast<T>(r);
            case RecvRoutine::Fanout: return dispatch::recv_fanout_shm<T>(r);
            case RecvRoutine::NewestPod: return dispatch::recv_newest_pod<T>(r, dispatch::NewestReader::Consumer);
            case RecvRoutine::NewestBroadcastPod:
                return dispatch::recv_newest_pod<T>(r, dispatch::NewestReader::Broadcast);
            case RecvRoutine::BesidePod: return dispatch::recv_newest_pod<T>(r, dispatch::NewestReader::Beside);
            default: return std::nullopt;
        }
    } else {
        // A position this consumer took and could not read yet comes first.
        if (r.taken_unread != 0) [[unlikely]]
            return dispatch::read_taken_position<T>(r);
        // Outside fan-out mode a subscriber's channels may still hold what
        // publishers wrote there before they followed the switch to the ring
        // (each goes on writing there until its subscribers have read what
        // it wrote: RingTopic::settle_send_routine): read first, as it was
        // sent first; but after what the ring holds from before the topic
        // last left fan-out, which is older still.
        if (ShmFanoutRing* f = r.held_fanout(); f != nullptr && f->subscriber() &&
                                                 r.recv_routine() != RecvRoutine::Fanout && !r.reading_backlog()) {
            bool consumed = false;
            std::optional<T> v = dispatch::fanout_read_channels<T>(r, *f, consumed);
            if (consumed || r.open_failed()) return v;
        }
        switch (r.recv_routine()) {
            case RecvRoutine::MpscSerde: return dispatch::recv_mpsc_serde<T>(r);
            case RecvRoutine::SpmcSerde: return dispatch::recv_spmc_serde<T>(r);
            case RecvRoutine::Fanout: return dispatch::recv_fanout_shm<T>(r);
            case RecvRoutine::BesideSerde: return dispatch::recv_beside_serde<T>(r);
            default: return std::nullopt;
        }
    }
}

// Passes of one receive that follow a new epoch without passing over a lost
// message (recv_once_adopting).
inline constexpr int kReceivePasses = 4;

// After a receive that gave nothing and, since `passed` and `epoch` were
// read, passed over lost messages or followed a new epoch: further passes,
// until one hands a message over. Each pass does bounded work, and goes on
// only when it passed over lost messages (counted) or followed a new epoch
// under which what waits may be read now. A pass passes over one message
// that cannot be read, or any number at once, in one step, that a subscriber
// left behind lost (it was written over): the passes one call makes over
// lost messages are bounded by what can wait for the subscriber at once
// (RingTopic::lost_message_budget), and the passes that only follow an epoch
// by kReceivePasses, against a peer that makes every message unreadable or
// moves the cursors or the epoch on every pass. Kept out of line: a receive
// that hands over a message or finds nothing waiting never comes here.
template <class T>
[[gnu::noinline]] std::optional<T> recv_past_losses(RingTopic& r, uint64_t passed, uint64_t epoch) {
    const uint64_t budget = r.lost_message_budget();
    uint64_t passes = 0;
    int follows = 1;
    std::optional<T> v;
    while (!r.open_failed()) {
        if (r.local().role != 0 && r.header_epoch_moved()) r.handle_epoch_change();
        if (r.passes_over != passed) {
            if (++passes > budget) break;
        } else if (r.local().epoch != epoch) {
            if (++follows > kReceivePasses) break;
        } else {
            break;
        }
        passed = r.passes_over;
        epoch = r.local().epoch;
        v = recv_once<T>(r);
        if (v) break;
    }
    return v;
}

// One receive through the routine: the next message waiting, or nothing. A
// pass that passes over lost messages, or follows a new epoch, is followed by
// more (recv_past_losses), so the call hands over the message that waits
// behind them. (One named result: it is built in place.)
template <class T>
std::optional<T> recv_once_adopting(RingTopic& r) {
    const uint64_t passed = r.passes_over;
    const uint64_t epoch = r.local().epoch;
    std::optional<T> v = recv_once<T>(r);
    if (!v && (r.passes_over != passed || r.local().epoch != epoch || r.header_epoch_moved()))
        v = recv_past_losses<T>(r, passed, epoch);
    return v;
}

// The loopback path: a handle that both sends and receives plain values while
// it is the topic's only participant and the only live handle of the topic in
// this process, on a topic never shared across pid namespaces (where its place
// may be taken back by its lease: RingTopic::keep_place), and that follows the
// topic's epoch: participants that came and went since it last looked (in this
// process or another) moved the topic through other modes, whose positions and
// losses the handle takes in as any receive does, by following the epoch they
// left, before it reads here again. It still claims each position through the
// header head, so a participant that joins meanwhile never shares a slot with
// it.
template <class T>
bool loopback_usable(const RingTopic& r) noexcept {
    if constexpr (!kPlain<T>) {
        return false;
    } else {
        const LocalState& l = r.local();
        if (l.role != (kRolePublisher | kRoleSubscriber) || l.plain != 1) return false;
        if (r.send_routine() != SendRoutine::MpPod ||
            (r.recv_routine() != RecvRoutine::MpscPod && r.recv_routine() != RecvRoutine::NewestPod))
            return false;
        const TopicHeader& h = *l.header;
        return !h.leases_renewed_as_used() && h.publisher_count.load(std::memory_order_acquire) == 1 &&
               h.subscriber_count.load(std::memory_order_acquire) == 1 && r.process_handle_count() == 1 &&
               !r.epoch_cell_moved() && !r.header_epoch_moved();
    }
}

template <class T>
bool loopback_send(RingTopic& r, const T& v) {
    if constexpr (!kPlain<T>) {
        return false;
    } else {
        LocalState& l = r.local();
        uint64_t p = l.head;
        if (p - l.tail >= l.capacity) return false;
        const bool claimed = dispatch::claim_position(l, p);
        if (claimed) dispatch::write_pod(l, p, v, l.stride != 0);
        dispatch::done_placing(l);
        if (!claimed) return false;
        l.head = p + 1;
        r.count_operation();
        return true;
    }
}

// Nothing when the loopback path cannot serve this call (the caller then
// takes the handle's receive routine). What waits is judged by the header
// head, never by the head of the handle's own sends alone: another
// participant may have placed messages since, without a change of mode (its
// join found the migration lock held, say).
template <class T>
std::optional<std::optional<T>> loopback_recv(RingTopic& r) {
    if constexpr (!kPlain<T>) {
        return std::nullopt;
    } else {
        LocalState& l = r.local();
        const uint64_t t = l.tail;
        if (t >= l.head) {
            const uint64_t head = l.header->head.load(std::memory_order_acquire);
            // A head planted out of reach: the receive routine resets it.
            if (head >= dispatch::kPositionLimit) return std::nullopt;
            l.head = std::max(l.head, head);
        }
        if (t >= l.head) {
            r.count_empty_receive(true, true);
            return std::optional<T>{};
        }
        auto& seq = dispatch::pod_sequence(l, t & l.mask);
        if (seq.load(std::memory_order_acquire) != t + 1) return std::nullopt;
        T v = dispatch::copy_out<T>(dispatch::pod_payload(l, t & l.mask));
        // Published like the single consumer's tail, for participants that join.
        dispatch::advance_consumer_tail(l, t);
        r.last_read = t;
        r.count_operation();
        return std::optional<T>{std::move(v)};
    }
}

// Whether the header's cursors are ones no participant could have produced.
inline bool cursors_corrupt(const RingTopic& r) noexcept {
    const TopicHeader& h = *r.local().header;
    const uint64_t tail = h.tail.load(std::memory_order_acquire);  // before the head: see cursors_unreachable
    const uint64_t head = h.head.load(std::memory_order_acquire);
    return dispatch::cursors_unreachable(tail, head) || r.head_written_over(head);
}

// A full ring under `send`: discard the oldest messages when nothing drains
// (on a ring that keeps its newest values, always), else spin and yield for a
// little while, then drop and count. True when the message was placed.
template <class T>
bool send_lossy_retry(RingTopic& r, const T& v) {
    // A fan-out channel is never full: what the fan-out routine could not
    // place (no publisher endpoint free, no channel it could write) stays
    // unplaced however often it is tried, so the send that called this one,
    // which already followed a mode change, is not repeated (it would encode,
    // spill and claim again for nothing) unless the mode moved since.
    if (r.send_routine() == SendRoutine::Fanout && !r.header_epoch_moved()) {
        r.metrics().send_failures.fetch_add(r.unplaced_count(), std::memory_order_relaxed);
        return false;
    }
    if (r.header_epoch_moved()) r.handle_epoch_change();
    if (send_once(r, v)) return true;
    if (r.send_routine() == SendRoutine::Fanout) {
        r.metrics().send_failures.fetch_add(r.unplaced_count(), std::memory_order_relaxed);
        return false;
    }
    // A ring that looks full because its cursors were planted or corrupted
    // would stay full for good: they are reset first.
    if (cursors_corrupt(r) && r.recover_corrupt_cursors()) {
        r.handle_epoch_change();
        if (send_once(r, v)) return true;
    }
    // A ring written beside a topic's fan-out channels is never drained by
    // its readers: it keeps its newest values, as a channel does, and what
    // it lets go is not counted as dropped.
    const bool beside_fanout = r.sends_beside_fanout();
    const bool keep_newest = (r.keeps_newest() || beside_fanout) && r.local().capacity != 0;
    // This send's one count: the oldest message it let go, or its own.
    bool counted = false;
    auto make_room = [&] {
        if (discard_oldest(r) && !beside_fanout && !counted) {
            counted = true;
            r.metrics().send_failures.fetch_add(1, std::memory_order_relaxed);
        }
    };
    if (keep_newest || (r.local().capacity != 0 && nothing_is_draining(*r.local().header))) {
        make_room();
        if (send_once(r, v)) return true;
    }
    for (int i = 0; i < kSendSpinRetries; ++i) {
        dispatch::spin_hint();
        // Another producer took the room made: make it again.
        if (keep_newest) make_room();
        if (send_once(r, v)) return true;
    }
    const uint64_t start = monotonic_ns();
    ::sched_yield();
    if (send_once(r, v)) return true;
    for (int i = 0; i < kSendYieldRetries; ++i) {
        const uint64_t now = monotonic_ns();
        if (now >= start && now - start >= kSendYieldWindowNs) break;
        ::sched_yield();
        if (send_once(r, v)) return true;
    }
    if (!counted) r.metrics().send_failures.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// True when the message was placed.
template <class T>
bool send_with_content_logging(RingTopic& r, const T& v) {
    const uint64_t t0 = monotonic_ns();
    const bool placed = send_once(r, v) || (!r.open_failed() && send_lossy_retry(r, v));
    const uint64_t t1 = monotonic_ns();
    publish_content_log(r, LogType::Publish, t1 >= t0 ? t1 - t0 : 0);
    return placed;
}

template <class T>
std::optional<T> recv_with_content_logging(RingTopic& r) {
    const uint64_t t0 = monotonic_ns();
    std::optional<T> v = recv_once_adopting<T>(r);
    const uint64_t t1 = monotonic_ns();
    if (!v) return v;
    publish_content_log(r, LogType::Subscribe, t1 >= t0 ? t1 - t0 : 0);
    return v;
}

// What `send` does after registering the publisher: count the publish, place
// `v` (content logging, loopback or the send routine with the lossy retry),
// count it and wake event-driven nodes when placed (note_placed), and hand it
// to a recorded tick's capture. Pool-backed handles, which register under
// their own type names, call it directly.
template <class T, class Handle>
void deliver(Handle& topic, const T& v) {
    TopicThreadState& thread = topic_thread_state();
    capture_sent(thread, topic.name(), v);
    RingTopic& r = topic.ring();
    TopicHeader& h = *r.local().header;
    h.publish_counter.fetch_add(1, std::memory_order_relaxed);
    bool placed;
    if (h.content_logging.load(std::memory_order_relaxed) != 0) {
        placed = send_with_content_logging(r, v);
    } else {
        placed = (loopback_usable<T>(r) && loopback_send(r, v)) || send_once(r, v) ||
                 (!r.open_failed() && send_lossy_retry(r, v));
    }
    if (placed) note_placed(topic, thread);
}

template <class T, class Handle>
void send(Handle& topic, const T& v) {
    if (!topic.publisher_registered()) topic.register_pub(topic_type_info<T>().short_name);
    deliver(topic, v);
}

// One attempt through the send routine, counted (and event-driven nodes
// woken) when placed. Pool-backed handles, which register under their own
// type names, call it directly.
template <class T, class Handle>
bool place_once(Handle& topic, const T& v, TopicThreadState& thread = topic_thread_state()) {
    if (!send_once(topic.ring(), v)) return false;
    note_placed(topic, thread);
    return true;
}

template <class T, class Handle>
bool try_send(Handle& topic, const T& v) {
    if (!topic.publisher_registered()) topic.register_pub(topic_type_info<T>().short_name);
    TopicThreadState& thread = topic_thread_state();
    if (!place_once(topic, v, thread)) return false;
    capture_sent(thread, topic.name(), v);
    return true;
}

template <class T, class Handle>
BlockingSend send_blocking_inner(Handle& topic, const T& v, std::chrono::nanoseconds timeout) {
    RingTopic& r = topic.ring();
    // The mode decides whether the send may wait, so it is the topic's mode
    // now: a handle that has not sent yet takes its publisher place first (as
    // its first send would), and one that has follows an epoch it has not
    // adopted, so that every call answers as the next one will. A place it
    // cannot have is tried again below; what it could not open is reported.
    if (r.send_routine() == SendRoutine::Uninitialized) {
        if (!r.ensure_role(true).ok() && r.open_failed()) return BlockingSend::TimedOut;
    } else if (r.epoch_cell_moved() || r.header_epoch_moved()) {
        r.handle_epoch_change();
    }
    r.initialize_backend();
    const uint8_t mode = r.local().backend_mode;
    if (mode != kModeNone && mode != kModeMpscShm && mode != kModeSpmcShm && mode != kModeSpscShm)
        return BlockingSend::Unsupported;
    // A deadline beyond the clock's range waits without end.
    const uint64_t now = monotonic_ns();
    const uint64_t span = timeout.count() <= 0 ? 0 : static_cast<uint64_t>(timeout.count());
    const uint64_t deadline = now > UINT64_MAX - span ? UINT64_MAX : now + span;

    if (send_once(r, v)) return BlockingSend::Sent;
    // What the topic needed could not be opened: the caller reports that.
    if (r.open_failed()) return BlockingSend::TimedOut;
    for (int i = 0; i < kBlockingSpins; ++i) {
        dispatch::spin_hint();
        if (send_once(r, v)) return BlockingSend::Sent;
    }
    for (int i = 0; i < kBlockingYields; ++i) {
        if (monotonic_ns() >= deadline) return BlockingSend::TimedOut;
        ::sched_yield();
        if (send_once(r, v)) return BlockingSend::Sent;
    }
    // Bounded by the deadline.
    for (;;) {
        if (monotonic_ns() >= deadline) return BlockingSend::TimedOut;
        timespec pause{0, kBlockingSleepNs};
        ::nanosleep(&pause, nullptr);
        if (send_once(r, v)) return BlockingSend::Sent;
    }
}

// Waits up to `timeout` for room; a message placed is handed to a recorded
// tick's capture.
template <class T, class Handle>
BlockingSend send_blocking(Handle& topic, const T& v, std::chrono::nanoseconds timeout) {
    if (!topic.publisher_registered()) topic.register_pub(topic_type_info<T>().short_name);
    const BlockingSend sent = send_blocking_inner(topic, v, timeout);
    if (sent == BlockingSend::Sent) {
        TopicThreadState& thread = topic_thread_state();
        note_placed(topic, thread);
        capture_sent(thread, topic.name(), v);
    }
    return sent;
}

template <class T, class Handle>
std::optional<T> receive_inner(Handle& topic) {
    RingTopic& r = topic.ring();
    if (r.local().header->content_logging.load(std::memory_order_relaxed) != 0)
        return recv_with_content_logging<T>(r);
    if (loopback_usable<T>(r)) {
        if (auto got = loopback_recv<T>(r)) return std::move(*got);
    }
    return recv_once_adopting<T>(r);
}

// What `recv` does after registering the subscriber: one message through
// content logging, the loopback path or the receive routine, handed to a
// recorded tick's capture. Not counted here: a pool-backed handle may still
// skip what it got (count_received once it hands a value over).
template <class T, class Handle>
std::optional<T> receive(Handle& topic, TopicThreadState& thread = topic_thread_state()) {
    std::optional<T> v = receive_inner<T>(topic);
    if (v) capture_received(thread, topic.name(), *v);
    return v;
}

template <class T, class Handle>
std::optional<T> recv(Handle& topic) {
    if (!topic.subscriber_registered()) topic.register_sub(topic_type_info<T>().short_name);
    TopicThreadState& thread = topic_thread_state();
    std::optional<T> v = receive<T>(topic, thread);
    if (v) count_received(topic.ring(), thread);
    return v;
}

// A checked copy of the plain value at position `p`: the slot must hold that
// position before and after the copy, and no writer of a later lap may have
// claimed it meanwhile.
template <class T>
std::optional<T> read_position_pod(RingTopic& r, uint64_t p) {
    const LocalState& l = r.local();
    auto& seq = dispatch::pod_sequence(l, p & l.mask);
    const uint64_t s = seq.load(std::memory_order_acquire);
    if (s != p + 1) return std::nullopt;
    T v = dispatch::copy_out<T>(dispatch::pod_payload(l, p & l.mask));
    if (!dispatch::sequence_unchanged(seq, s) || !dispatch::no_later_lap_claimed(l, p)) return std::nullopt;
    return v;
}

// The same for a serialized slot: the bytes are copied (their length bounded
// by the slot) and decoded from the copy; a spilled message is read without
// taking its record over.
template <class T>
std::optional<T> read_position_serde(RingTopic& r, uint64_t p) {
    const LocalState& l = r.local();
    const uint64_t s = dispatch::serde_sequence(l, p & l.mask).load(std::memory_order_acquire);
    if (s != p + 1) return std::nullopt;
    dispatch::SerdeRead<T> got = dispatch::read_serde_slot<T>(r, p, s, false);
    if (got.retry || !dispatch::no_later_lap_claimed(l, p)) return std::nullopt;
    return std::move(got.value);
}

// The newest complete message below `head`, falling back to the one before it
// when the newest is being written or was overwritten during the copy.
template <class T>
std::optional<T> read_newest_below(RingTopic& r, uint64_t head) {
    const uint64_t capacity = r.local().capacity;
    for (uint64_t back = 1; back <= 2 && back <= head && back <= capacity; ++back) {
        std::optional<T> v;
        if constexpr (kPlain<T>) {
            v = read_position_pod<T>(r, head - back);
        } else {
            v = read_position_serde<T>(r, head - back);
        }
        if (v) return v;
    }
    return std::nullopt;
}

// A handle that only reads the newest message holds a place with no role
// (RingTopic::hold_latest_place): it takes nothing from the ring, so it is
// never the consumer the senders wait for, and the topic keeps the mode its
// other subscribers call for. The ring of a serialized topic in fan-out mode
// carries no message of the channels: nothing is read there.
template <class T, class Handle>
std::optional<T> read_latest_inner(Handle& topic) {
    RingTopic& r = topic.ring();
    if (!r.hold_latest_place()) return std::nullopt;
    if (r.epoch_cell_moved() || r.header_epoch_moved()) r.handle_epoch_change();
    if (r.fanout_state() == FanoutState::Attached) return std::nullopt;
    const LocalState& l = r.local();
    if (!kPlain<T> && l.backend_mode == kModeFanoutShm) return std::nullopt;
    // The newest message placed, by whomever: the header head says where it
    // is, whatever this handle sent or received itself.
    const uint64_t h = l.header->head.load(std::memory_order_acquire);
    if (h == 0) return std::nullopt;
    return read_newest_below<T>(r, h);
}

// A copy of the newest message, not consumed; handed to a recorded tick's
// capture like a received one.
template <class T, class Handle>
std::optional<T> read_latest(Handle& topic) {
    if (!topic.subscriber_registered()) topic.register_sub(topic_type_info<T>().short_name);
    std::optional<T> v = read_latest_inner<T>(topic);
    if (v) capture_received(topic_thread_state(), topic.name(), *v);
    return v;
}

}  // namespace tavik::ops

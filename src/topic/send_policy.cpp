#include "topic/send_policy.hpp"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/log_buffer.hpp"
#include "core/node_context.hpp"
#include "topic/dispatch.hpp"
#include "topic/mono_time.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto relaxed = std::memory_order_relaxed;
}  // namespace

uint64_t monotonic_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool nothing_is_draining(TopicHeader& h) noexcept {
    if (h.subscriber_count.load(acquire) == 0) return true;
    const uint64_t now = monotonic_ms();
    h.reap_dead_participants_throttled(now);
    if (h.subscriber_count.load(acquire) == 0) return true;

    const uint64_t t = h.tail.load(acquire);
    // The drain watch words are shared plain words: concurrent writers only
    // shift the moment a topic is judged not draining.
    const uint64_t seen = h.last_seen_tail.load(relaxed);
    const uint64_t seen_ms = h.last_seen_tail_ms.load(relaxed);
    if (t == seen && seen_ms >= 1 && seen_ms <= now) return now - seen_ms >= h.effective_lease_ms();
    h.last_seen_tail.store(t, relaxed);
    h.last_seen_tail_ms.store(std::max<uint64_t>(now, 1), relaxed);
    return false;
}

bool discard_oldest(RingTopic& ring) noexcept {
    LocalState& l = ring.local();
    TopicHeader& h = *l.header;
    const uint64_t head = h.head.load(acquire);
    // A head planted out of reach is put right by the cursors' reset, not
    // followed: a tail raised after it would let the sends place messages
    // where no reader comes.
    if (head >= dispatch::kPositionLimit) return false;
    uint64_t target = head > l.capacity - 1 ? head - (l.capacity - 1) : 0;
    const uint64_t before = h.tail.load(acquire);
    // Not past a position still undecided: its writer has not marked its
    // slot (it may yet place its message elsewhere, or have ended before it
    // placed it), and only its reader, which lets it go, may settle it. A
    // later lap's writer that took its slot would leave its reader unable to
    // tell a message lost there from none. A slot its writer marked stays
    // its writer's as the tail passes it (the later laps keep off it).
    // Where one consumer reads the ring and counts what it passes over, not
    // past a position let go unwritten either: the consumer may not have
    // come to it yet (another reader let it go, one beside it or one of
    // the mode before, or its writer withdrew it as the slots grew), and
    // once a later lap wrote over its let-go word, a consumer lapped there
    // could not tell it from a message lost, and would count it. The
    // consumer passes it over itself, uncounted.
    const uint8_t mode = normalise_mode(h.backend_mode.load(acquire));
    const bool consumer_counts = (mode == kModeMpscShm || mode == kModeSpscShm) && !ring.keeps_newest() &&
                                 !ring.sends_beside_fanout();
    for (uint64_t p = std::max(before, target > l.capacity ? target - l.capacity : 0); p < target; ++p) {
        if (!dispatch::position_decided(ring, p) || (consumer_counts && dispatch::position_let_go(ring, p))) {
            target = p;
            break;
        }
    }
    dispatch::raise_cursor(h.tail, target);
    const bool let_go = target > std::max(before, dispatch::oldest_held(l, head));
    const uint64_t now_tail = h.tail.load(acquire);
    h.last_seen_tail.store(now_tail, relaxed);
    // The sends' view of the room only: a handle that also receives reads on
    // from its own position, and counts what was written over there as it
    // comes to it.
    l.send_tail = std::max(l.send_tail, now_tail);
    return let_go;
}

void publish_content_log(const RingTopic& ring, LogType type, uint64_t latency_ns) {
    LogEntry e;
    e.timestamp = local_timestamp();
    const NodeLogContext* ctx = node_context();
    e.tick_number = ctx ? ctx->tick_number : 0;
    e.node_name = current_node_name();
    e.log_type = type;
    e.topic = ring.name();
    e.message = fmt::format("{} {}", type == LogType::Publish ? "→" : "←", ring.name());
    e.tick_us = 0;
    e.ipc_ns = latency_ns;
    publish_log(std::move(e));
}

}  // namespace tavik

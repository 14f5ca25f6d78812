// Event notification: the wake side of event-triggered nodes.
//
// An event-triggered node's watcher thread sleeps on the node's EventNotifier,
// registered in the process-wide registry under the node's name and under its
// event topic's name. Every topic send that placed its message (send,
// try_send, send_blocking) calls notify_event(topic name); one that placed
// nothing does not, so a node ticks once per message placed. A 64-bit
// pre-filter lets sends on topics that no event node watches return after
// one atomic load; otherwise the registry is looked up and every
// notifier registered under the name has its sequence word bumped, with a
// futex wake only for those that have a thread waiting.
//
// A name maps to a list of notifiers, one per registering node, so several
// event nodes can watch one topic and each is woken by every send on it; a
// node that registers again replaces its own entries. A node is its name and
// its owner (the node object): nodes of the same name in two schedulers of
// one process are two nodes, each woken by every send.
//
// What a waiter may rely on: `sequence` changes by exactly one per successful
// notification of a name it is registered under; the notifier increments
// `sequence` before it reads `waiters`, so a waiter that raises `waiters`
// (acq_rel), re-reads `sequence` (acquire) and sleeps on the futex only while
// it is unchanged cannot miss an event (EventNotifier::wait does exactly
// this). Wake-ups may be spurious, and a notification racing with
// registration may be missed, so waiters sleep with a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/run_flag.hpp"

namespace tavik {

struct alignas(64) EventNotifier {
    // Notifications so far (wrapping); also the futex word waiters sleep on.
    std::atomic<uint32_t> sequence{0};
    // Threads currently between announcing a wait and leaving it.
    std::atomic<uint32_t> waiters{0};

    // Sleeps until `sequence` differs from `seen` or `timeout` has passed, at
    // most once (a spurious wake-up returns early); returns `sequence` as
    // read last. The caller compares it with `seen`. With `running`, the
    // flag is read again once the wait is announced and a cleared flag means
    // no sleep, so a stop that clears it and then calls wake_all() is not
    // slept through.
    uint32_t wait(uint32_t seen, std::chrono::nanoseconds timeout,
                  const RunFlag* running = nullptr) noexcept;

    // Wakes every thread sleeping in wait() without changing `sequence`.
    void wake_all() noexcept;
};
static_assert(sizeof(EventNotifier) == 64 && alignof(EventNotifier) == 64);

// The filter bit (0 to 63) of a name: key = len | first << 8 | last << 16
// (first = last = 0 for the empty name), times 0x9E3779B97F4A7C15, top 6 bits.
uint32_t event_filter_bit(std::string_view name) noexcept;

// EVENT_NOTIFIER_FILTER: bit b is set once a name with filter bit b has been
// registered; bits are never cleared. 0 while no notifier is registered.
uint64_t event_notifier_filter() noexcept;

// Called after every send that placed a message, with the topic name. Returns
// at once unless the name's filter bit is set. Never blocks on that path,
// never fails.
void notify_event(std::string_view name) noexcept;

// The slow path: bumps every notifier registered under exactly `name` and
// wakes those with waiters. False when no notifier is registered under it.
bool notify_event_registered(std::string_view name) noexcept;

// Registers `notifier` for the node `node_name` of `owner` under the node's
// name and under its event topic's name, replacing what that node (the same
// name and owner) registered before (other nodes' notifiers under the names
// stay), and sets both names' filter bits.
void register_event_notifier(std::string_view node_name, std::string_view topic_name,
                             std::shared_ptr<EventNotifier> notifier, const void* owner = nullptr);

}  // namespace tavik

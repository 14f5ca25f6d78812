/*
 * begin_tick stamps the tick start, and record_tick, record_tick_failure or end_uncounted_tick
 * clears it; the first two fold the tick into metrics under metrics_lock. Errors and warnings go
 * into bounded deques of the newest entries plus running counts. The transition helpers log, track
 * and then change state.
 */
#include "core/node_info.hpp"

#include <limits>

#include "core/tlog.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// Nanoseconds to fractional milliseconds, e.g. 1,500,000 ns gives 1.5.
double millis(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

void track(std::deque<NodeInfo::Entry>& list, uint64_t& count, std::string_view text, MonoInstant now) {
    // Appends before dropping the oldest, so the deque stays at 100 entries while the count keeps
    // rising; errors_count can exceed recent_errors.size().
    bool full = list.size() >= NodeInfo::kRecentLimit;
    list.emplace_back(now, std::string(text));
    if (full) list.pop_front();
    ++count;
}

}  // namespace

NodeInfo::NodeInfo(std::string node_name, MonoInstant now)
    : name(std::move(node_name)), state_changed_at(now), created_at(now) {}

void NodeInfo::set_state(NodeState next, MonoInstant now) {
    // An equal state (same kind and, for Error/Crashed, same text) changes nothing, so
    // state_changed_at keeps the time of the last real change.
    if (next == state) return;
    previous_state = std::move(state);
    state = std::move(next);
    state_changed_at = now;
}

void NodeInfo::begin_tick(MonoInstant at) {
    tick_started_at = at;
    // Both steps use `at`, leaving previous_state as Initializing.
    if (state.kind() == NodeState::Kind::Uninitialized) {
        set_state(NodeState::Kind::Initializing, at);
        set_state(NodeState::Kind::Running, at);
    }
}

void NodeInfo::record_tick(MonoInstant now) {
    consecutive_failures = 0;
    std::lock_guard lock(*metrics_lock);
    // The failure streak is already reset, but with no started tick nothing is counted.
    if (!tick_started_at) return;
    metrics.add_successful_tick(millis(mono_since(*tick_started_at, now)));
    last_tick_at = now;
    tick_started_at.reset();
    metrics.uptime_seconds = static_cast<double>(mono_since(created_at, now).count()) / 1e9;
}

void NodeInfo::record_tick_failure(std::string message, MonoInstant now, bool log) {
    {
        std::lock_guard lock(*metrics_lock);
        metrics.total_ticks += 1;
        metrics.failed_ticks += 1;
        // Saturates at the maximum instead of wrapping back to 0.
        if (consecutive_failures != std::numeric_limits<uint32_t>::max()) ++consecutive_failures;
        if (tick_started_at) {
            metrics.last_tick_duration_ms = millis(mono_since(*tick_started_at, now));
            tick_started_at.reset();
        }
    }
    if (log) log_as_node(LogType::Error, name, sys::one_line_text(message));
    track_error(message, now);
}

void NodeInfo::end_uncounted_tick() {
    std::lock_guard lock(*metrics_lock);
    tick_started_at.reset();
}

void NodeInfo::count_messages(uint64_t sent, uint64_t received) {
    std::lock_guard lock(*metrics_lock);
    metrics.messages_sent += sent;
    metrics.messages_received += received;
}

void NodeInfo::track_error(std::string_view text, MonoInstant now) {
    track(recent_errors, metrics.errors_count, text, now);
}

void NodeInfo::track_warning(std::string_view text, MonoInstant now) {
    track(recent_warnings, metrics.warnings_count, text, now);
}

uint64_t NodeInfo::tick_elapsed_us(MonoInstant now) const {
    if (!tick_started_at) return 0;
    // Integer division truncates: 1,999 ns reports 1 microsecond.
    return static_cast<uint64_t>(mono_since(*tick_started_at, now).count()) / 1000;
}

void NodeInfo::transition_to_error(const std::string& message) {
    log_as_node(LogType::Error, name, sys::one_line_text(message));
    track_error(message);
    set_state(NodeState::error(message));
}

void NodeInfo::transition_to_crashed(const std::string& message) {
    log_as_node(LogType::Error, name, sys::one_line_text(message));
    track_error(message);
    set_state(NodeState::crashed(message));
}

std::vector<std::string_view> NodeInfo::custom_data_keys() const {
    std::vector<std::string_view> keys;
    keys.reserve(custom_data.size());
    // The views point into the map's keys and are valid only while those entries exist.
    for (const auto& [k, v] : custom_data) keys.emplace_back(k);
    return keys;
}

}  // namespace tavik

// NodeInfo: the bookkeeping record of one node - lifecycle state, tick
// statistics, recent errors and warnings, free-form custom data.
//
// One per node, owned by the node's scheduler record and moved with it to
// whichever thread ticks the node, so it is touched by one thread at a time;
// nothing here is thread-safe by itself except the statistics updates of
// record_tick / record_tick_failure / count_messages, which hold
// `metrics_lock`. The Python layer keeps its own records behind a mutex.
//
// The thread that starts a tick calls begin_tick; record_tick (a normal
// return), record_tick_failure (a throw) or end_uncounted_tick (a tick cut
// short by its node's request to end the run) ends it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_notifier.hpp"
#include "core/mono_time.hpp"
#include "core/node_metrics.hpp"
#include "core/node_state.hpp"
#include "sys/fork_safe.hpp"

namespace tavik {

class NodeInfo {
public:
    using Entry = std::pair<MonoInstant, std::string>;
    static constexpr size_t kRecentLimit = 100;

    explicit NodeInfo(std::string name, MonoInstant now = mono_now());

    NodeState state;
    NodeState previous_state;
    std::string name;
    NodeMetrics metrics;
    std::deque<Entry> recent_errors;    // at most 100, oldest first
    std::deque<Entry> recent_warnings;  // at most 100, oldest first
    MonoInstant state_changed_at;
    MonoInstant created_at;
    std::optional<MonoInstant> last_tick_at;     // end of the last successful tick
    std::optional<MonoInstant> tick_started_at;  // set while a tick runs
    std::map<std::string, std::string, std::less<>> custom_data;
    std::shared_ptr<sys::ForkSafeMutex> metrics_lock = std::make_shared<sys::ForkSafeMutex>();
    std::shared_ptr<EventNotifier> event_notifier;  // set by the event executor
    uint32_t consecutive_failures = 0;              // saturates

    // Changes the state unless it equals the current one; the old state
    // becomes `previous_state` and `state_changed_at` becomes now.
    void set_state(NodeState next, MonoInstant now = mono_now());

    // Starts a tick at `at`: `tick_started_at` is set, and a node still
    // Uninitialized moves through Initializing to Running.
    void begin_tick(MonoInstant at);

    // Ends a successful tick: consecutive failures 0; when a tick was started,
    // its duration updates last/min/max/average, counters, uptime.
    void record_tick(MonoInstant now = mono_now());

    // Ends a failed tick: counts it, takes its duration as the last one (when
    // started; min, max, average untouched), logs `message` as an error line
    // of this node (unless `log` is false: a failure repeated too often to
    // print) and tracks it. The line shows the message as a crash report
    // does (sys::one_line_text): on that one line, so that no failure text
    // prints a line of its own.
    void record_tick_failure(std::string message, MonoInstant now = mono_now(), bool log = true);

    // Ends a tick that counts neither as a success nor as a failure: its node
    // cut it short to end the run (Node::tick_cut_short). Nothing is counted.
    void end_uncounted_tick();

    // Adds what a tick sent and received to `messages_sent` and
    // `messages_received`, under `metrics_lock`.
    void count_messages(uint64_t sent, uint64_t received);

    void track_error(std::string_view text, MonoInstant now = mono_now());
    void track_warning(std::string_view text, MonoInstant now = mono_now());

    // Whole microseconds since `tick_started_at`; 0 between ticks.
    uint64_t tick_elapsed_us(MonoInstant now = mono_now()) const;

    // Logs the message as an error line of this node (on its one line, as
    // record_tick_failure does), tracks it, enters Error(message) /
    // Crashed(message).
    void transition_to_error(const std::string& message);
    void transition_to_crashed(const std::string& message);

    // The keys of `custom_data` in the map's order.
    std::vector<std::string_view> custom_data_keys() const;

    // Called by the topic layer after every send with the topic's name.
    static void notify_event(std::string_view name) noexcept { tavik::notify_event(name); }
    static bool notify_event_registered(std::string_view name) noexcept {
        return tavik::notify_event_registered(name);
    }
};

}  // namespace tavik

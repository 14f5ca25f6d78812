// The per-thread node context: which node this thread is running, since when
// and which tick. Thread-local, so no locking; a thread sees only its own.
//
// Absent on a fresh thread; active from set_node_context until the tick is
// cleared; present but inactive after a clear until the next set.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

struct NodeLogContext {
    std::string node_name;
    std::optional<std::chrono::steady_clock::time_point> tick_start;  // absent between ticks
    uint64_t tick_number = 0;

    bool active() const { return tick_start.has_value(); }
};

// Makes the calling thread's context active: name copied, tick start = now.
void set_node_context(std::string_view node_name, uint64_t tick_number);

// Marks the tick ended; the node name and tick number stay.
void clear_node_tick();

// The calling thread's context, or nullptr when it has none.
const NodeLogContext* node_context();

// The node name when the context is active, else "unknown".
std::string current_node_name();

// Whole microseconds since `start` on the monotonic clock (0 if earlier).
uint64_t micros_since(std::chrono::steady_clock::time_point start);

}  // namespace tavik

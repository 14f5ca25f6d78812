// Node: the interface every unit of user code implements to be run by the
// scheduler (the Python node adapter and the replay node are the two kinds).
//
// Lifecycle: `init` once before the first tick, `tick` at the node's rate,
// `shutdown` once at the end of a run. `tick` takes no argument: the running
// tick's data (tick number, clock, budget, random state) is on the thread's
// tick context and node log context.
//
// A tick fails by throwing. The thread that called it captures the exception
// (see panic.hpp), hands its text to `on_error` and to the node's NodeInfo,
// and applies the node's failure policy; nothing thrown by a node ever leaves
// the scheduler. `init`, `shutdown` and `on_parameter_change` report ordinary
// failures as errors; a throw from them is captured too.
//
// `enter_safe_state` is called when a safe state is requested for the node (by
// the safety monitor, the failure policy or a degradation). `is_safe_state`
// and `on_parameter_change` belong to the interface but the runtime never
// calls them.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace tavik {

class Node {
public:
    virtual ~Node();

    virtual std::string_view name() const = 0;
    virtual TResult<> init() { return {}; }
    virtual void tick() = 0;
    virtual TResult<> shutdown() { return {}; }
    virtual void on_error(std::string_view error) { (void)error; }
    virtual bool is_safe_state() const { return true; }
    virtual void enter_safe_state() {}
    // True when every tick takes one process-wide lock (a Python node's
    // interpreter lock): two such ticks never run at once, so the scheduler
    // ticks them on its own thread rather than handing them to workers.
    virtual bool ticks_under_process_lock() const { return false; }
    // True when the last tick returned early because the node's code asked
    // to end the run (a KeyboardInterrupt or SystemExit in a Python node), or
    // did not run because the run was asked to end: the thread that called
    // it counts that tick neither as a success nor as a failure. Read by
    // that thread right after the tick.
    virtual bool tick_cut_short() const { return false; }
    // The new value arrives as its JSON text.
    virtual TResult<> on_parameter_change(std::string_view key, std::string_view value_json) {
        (void)key;
        (void)value_json;
        return {};
    }
};

}  // namespace tavik

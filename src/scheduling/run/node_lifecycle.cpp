// Node initialisation (with the presence file), re-initialisation of nodes
// whose init keeps failing for passing reasons, and shutdown at the end of a
// run, after which no presence file of the run's nodes is left but those of
// nodes still initialised. All on the scheduler's thread, every call under
// panic capture with the thread's node log context set to the node.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/node_context.hpp"
#include "scheduling/discovery/node_presence.hpp"
#include "scheduling/discovery/presence_files.hpp"
#include "scheduling/run/run_files.hpp"
#include "scheduling/run/scheduler.hpp"
#include "sys/terminal.hpp"
#include "topic/node_registry.hpp"

namespace tavik {

namespace {

// Calls init or shutdown; a panic becomes the NodeError `on_panic`.
template <class Call>
TResult<> call_node(const RegisteredNode& n, uint64_t tick, Call call, NodeError on_panic) {
    set_node_context(n.node_name(), tick);
    TResult<> outcome;
    if (catch_panic([&] { outcome = call(*n.node); })) outcome = err(TavikError(std::move(on_panic)));
    clear_node_tick();
    return outcome;
}

std::string with_hint(std::string line, const TavikError& e) {
    if (auto hint = e.help()) line += fmt::format("\n  hint: {}", *hint);
    return line;
}

}  // namespace

void Scheduler::initialize_filtered_nodes(const NodeFilter& filter) {
    const double scheduler_rate = 1.0 / std::chrono::duration<double>(run_state.tick_period()).count();
    for (RegisteredNode& n : nodes) {
        if (!passes_filter(filter, n.node_name()) || n.initialized || !n.info) continue;
        // A call that is ending (Ctrl+C, SIGTERM, a node that asked to end
        // it) initialises no further node: it only shuts down those
        // initialised.
        if (call_ending()) return;
        bool declined = false;
        TResult<> r = [&] {
            const CallSignals::Initialising under_way(run_state.call().get());
            TResult<> outcome =
                call_node(n, 0, [](Node& node) { return node.init(); }, NodeError::InitPanic{n.node_name()});
            declined = under_way.declined();
            return outcome;
        }();
        if (run_state.forked_during_call()) return;  // the init forked: this is the child
        // The call ended before the node's own init began: it is not initialised.
        if (declined) return;
        // Shut down at the end of an earlier run: ticks start afresh.
        if (std::exchange(n.shut_down_at_run_end, false) && r.ok()) n.info->set_state(NodeState::Kind::Uninitialized);
        if (r.ok()) {
            n.mark_initialized();
            PresenceRequest p{n.node_name(), settings.name,
                              global_topic_node_registry().publishers_for_node(n.node_name()),
                              global_topic_node_registry().subscribers_for_node(n.node_name()), n.order,
                              n.rate_hz ? *n.rate_hz : scheduler_rate};
            TResult<> written = write_presence_file(p);
            if (!written.ok() && written.error().kind() == TavikError::Kind::InvalidInput) {
                sys::print_line(fmt::format("Warning: Invalid node name '{}': {}", n.node_name(), written.error().to_string()));
                continue;
            }
            if (!written.ok()) {
                sys::print_line(fmt::format("Warning: Failed to write presence file for '{}': {}", n.node_name(),
                                            written.error().to_string()));
            }
            if (settings.verbose) sys::print_line(fmt::format("Initialized node '{}'", n.node_name()));
            continue;
        }
        const TavikError& e = r.error();
        const std::string text = e.to_string();
        sys::print_line(with_hint(fmt::format("Failed to initialize node '{}': {}", n.node_name(), sys::indent_following_lines(text)), e));
        switch (e.severity()) {
            case Severity::Fatal:
                sys::print_line(fmt::format(" FATAL: Node '{}' init failed with fatal severity — stopping", n.node_name()));
                n.info->transition_to_crashed(fmt::format("Fatal init: {}", text));
                // Pairs with the acquire loads of the loop and every executor.
                run_state.stop();
                return;
            case Severity::Transient:
                n.info->transition_to_error(fmt::format("Init failed (transient, will retry): {}", text));
                break;
            case Severity::Permanent:
                n.info->transition_to_error(fmt::format("Initialization failed: {}", text));
                break;
        }
    }
}

void Scheduler::reinit_pending_nodes(const NodeFilter& filter) {
    for (RegisteredNode& n : nodes) {
        // A node shut down at the end of a run waits for the next run's
        // initialisation: it is not pending. Nor is a node the run's filter
        // keeps out, which the run leaves as it found it.
        if (n.stopped || n.skip_next || n.initialized || n.shut_down_at_run_end || !n.info) continue;
        if (!passes_filter(filter, n.node_name())) continue;
        if (call_ending()) return;
        bool declined = false;
        TResult<> r = [&] {
            const CallSignals::Initialising under_way(run_state.call().get());
            TResult<> outcome =
                call_node(n, 0, [](Node& node) { return node.init(); }, NodeError::ReInitPanic{n.node_name()});
            declined = under_way.declined();
            return outcome;
        }();
        if (run_state.forked_during_call()) return;  // the init forked: this is the child
        // The call ended before the node's own init began: it is not initialised.
        if (declined) return;
        if (r.ok()) {
            n.mark_initialized();
            sys::print_line(fmt::format("[CONTROL] Node '{}' re-initialized", n.node_name()));
            continue;
        }
        const TavikError& e = r.error();
        const std::string text = e.to_string();
        sys::print_line(with_hint(fmt::format("[CONTROL] Failed to re-initialize node '{}': {}", n.node_name(),
                                                   sys::indent_following_lines(text)), e));
        switch (e.severity()) {
            case Severity::Fatal:
                n.stopped = true;
                n.info->transition_to_crashed(fmt::format("Fatal re-init: {}", text));
                break;
            case Severity::Transient:
                n.info->transition_to_error(fmt::format("Re-init failed (transient, will retry): {}", text));
                break;
            case Severity::Permanent:
                n.stopped = true;
                n.info->transition_to_error(fmt::format("Re-initialization failed: {}", text));
                break;
        }
    }
}

void Scheduler::remove_run_presence(const NodeFilter& filter) {
    std::vector<std::string> names;
    for (const RegisteredNode& n : nodes) names.push_back(n.node_name());
    for (const PresenceEntry& e : discovery.presence()) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
        // A node the filter kept out of this run's shutdown is still running.
        const RegisteredNode* n = nodes.find(name);
        if (n && n->initialized && !passes_filter(filter, name)) continue;
        (void)NodePresence::remove_if_written_here(name);
    }
}

void Scheduler::shutdown_filtered_nodes(const NodeFilter& filter) {
    for (RegisteredNode& n : nodes) {
        if (!passes_filter(filter, n.node_name())) continue;
        if (!n.info) {
            // A replayed node has nothing to shut down: its run is over.
            if (ReplayState* replay = record.replay()) replay->run_ended(n.node_name());
            continue;
        }
        if (!n.initialized_here()) continue;
        // A node taken out of the run (killed, or stopped by its failure
        // policy) keeps the state that says why; one already shut down
        // during the run (killed, or stopped for its budget) is not called a
        // second time, and its file still goes.
        // A shutdown that never returns (on a daemon thread as the program
        // ends) is said by the process's end, which removes the run's files.
        if (monitors.run_files) monitors.run_files->shutdown_begins(n.node_name());
        const TResult<> r = shut_down_after_run(n);
        if (run_state.forked_during_call()) return;  // the shutdown forked: this is the child
        if (r.ok()) {
            if (auto removed = remove_presence_file(n.node_name()); !removed.ok()) {
                sys::print_line(fmt::format("Warning: Failed to remove presence file for '{}': {}", n.node_name(),
                                            removed.error().to_string()));
            }
            if (settings.verbose) sys::print_line(fmt::format("Shutdown node '{}' successfully", n.node_name()));
        } else {
            (void)remove_presence_file(n.node_name());
        }
        // One line per node: the program's end may have said meanwhile that
        // this shutdown did not finish.
        const std::string failure =
            r.ok() ? std::string() : fmt::format("Error shutting down node '{}': {}", n.node_name(),
                                  sys::indent_following_lines(r.error().to_string()));
        if (monitors.run_files) {
            monitors.run_files->shutdown_returned(failure);
        } else if (!failure.empty()) {
            sys::print_line(failure);
        }
    }
}

}  // namespace tavik

/*
 * Runs a list of nodes on one dedicated thread and takes them back. launch hands the list to the
 * thread's body, and stop returns the list that the body returned. If the thread cannot be
 * spawned, the nodes are kept in unstarted_, so stop still returns them untouched. Joins give up
 * after three seconds.
 */
#include "scheduling/single_thread_executor.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>

#include "sys/terminal.hpp"

namespace tavik {

namespace {

constexpr std::chrono::seconds kJoinLimit{3};

}  // namespace

void SingleThreadExecutor::launch(std::string thread_name, NodeList nodes, std::function<NodeList(NodeList)> body) {
    // The nodes stay here until the thread exists.
    auto held = std::make_shared<NodeList>(std::move(nodes));
    try {
        handle_.emplace(ExecutorThread<NodeList>::spawn(
            thread_name, [held, body = std::move(body)]() mutable { return body(std::move(*held)); }));
    } catch (const std::system_error& e) {
        sys::print_line(fmt::format("{} ERROR: Failed to spawn thread '{}': {} — its nodes are not ticked", tag_,
                                    thread_name, e.what()));
        // Keeping the nodes here lets stop return them even though no thread ever ran.
        unstarted_ = std::move(*held);
    }
}

NodeList SingleThreadExecutor::stop() {
    if (unstarted_) {
        NodeList nodes = std::move(*unstarted_);
        unstarted_.reset();
        return nodes;
    }
    if (!handle_) {
        sys::print_line(fmt::format("{} Warning: thread handle already consumed — nothing to join", tag_));
        return {};
    }
    ExecutorThread<NodeList> handle = std::move(*handle_);
    handle_.reset();
    // When join_with_timeout yields nothing, the caller gets an empty list instead of the nodes.
    return join_with_timeout(std::move(handle), label_, kJoinLimit).value_or(NodeList{});
}

SingleThreadExecutor::~SingleThreadExecutor() {
    // Nothing to join: the executor was already stopped or never spawned.
    if (!handle_) return;
    (void)join_with_timeout(std::move(*handle_), label_, kJoinLimit);
}

}  // namespace tavik

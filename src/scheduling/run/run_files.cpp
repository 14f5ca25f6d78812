#include "scheduling/run/run_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "scheduling/discovery/node_presence.hpp"
#include "scheduling/discovery/scheduler_registry.hpp"
#include "sys/current_pid.hpp"
#include "sys/process_wide.hpp"
#include "sys/terminal.hpp"
#include "topic/topic.hpp"

namespace tavik {

namespace {

// How long an end of the process waits for a run's thread to let go of the
// object's mutex.
constexpr auto kLockWait = std::chrono::seconds(1);

// The runs of this process. A fork() child starts with none: the runs it
// inherited are its parent's (their objects are left as they are, not
// destroyed).
struct RunList final : sys::ForkHook {
    RunList() { join_forks(); }
    void in_child() noexcept override {
        new (&runs) std::vector<std::weak_ptr<RunFiles>>();
        ended = false;
        controls.store(0, std::memory_order_relaxed);
    }

    sys::ForkSafeMutex mutex;
    std::vector<std::weak_ptr<RunFiles>> runs;
    // The process's end has removed its runs' files (end_runs): a run it
    // begins later makes none.
    bool ended = false;
    // The control topics this process's runs hold or are closing: a run
    // that ends on another thread closes its topic there, and that close may
    // be the one that removes the topic's files, so the process's end waits
    // for it (end_runs).
    std::atomic<int> controls{0};
};

// Never destroyed: the forced exit may come while static objects go.
RunList& run_list() {
    static constinit sys::ProcessWide<RunList> list;
    return list.get();
}

// The runs listed now, held for the caller.
std::vector<std::shared_ptr<RunFiles>> listed_runs() noexcept {
    std::vector<std::shared_ptr<RunFiles>> out;
    try {
        RunList& l = run_list();
        std::lock_guard lock(l.mutex);
        for (const std::weak_ptr<RunFiles>& w : l.runs)
            if (std::shared_ptr<RunFiles> r = w.lock()) out.push_back(std::move(r));
    } catch (...) {
        // Out of memory: what is not listed here stays for `tavik clean --shm`.
    }
    return out;
}

// The process ends: no run of it makes files any more (a run on another
// thread may begin meanwhile), and every listed run's files go; with `say`,
// each run says the node whose shutdown did not return. A run that ended
// meanwhile on another thread is no longer listed, but may still be closing
// its control topic: the process waits for that close (a bounded time), so
// that it does not end while the close has yet to remove the topic's files.
void end_runs(bool say) noexcept {
    RunList* list = nullptr;
    try {
        RunList& l = run_list();
        std::lock_guard lock(l.mutex);
        l.ended = true;
        list = &l;
    } catch (...) {
        // Out of memory making the list: no run was listed.
    }
    NodePresence::stop_writing();
    SchedulerRegistry::process_ends();
    for (const std::shared_ptr<RunFiles>& r : listed_runs()) say ? r->end_unfinished() : r->remove();
    if (!list) return;
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    while (list->controls.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Closes `topic`, if open, and counts it closed where this process opened it
// (`token`): a fork() child counts none of its parent's.
void close_control(std::unique_ptr<ControlTopic>& topic, uint64_t token) noexcept {
    if (!topic) return;
    topic.reset();
    if (token == sys::process_token()) run_list().controls.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

std::shared_ptr<RunFiles> RunFiles::begin() {
    std::shared_ptr<RunFiles> files(new RunFiles());
    RunList& l = run_list();
    std::lock_guard lock(l.mutex);
    files->removed_ = l.ended;
    std::erase_if(l.runs, [](const std::weak_ptr<RunFiles>& w) { return w.expired(); });
    l.runs.push_back(files);
    return files;
}

RunFiles::~RunFiles() {
    // Closed while the process's end still waits for it (end_runs).
    close_control(control_, control_token_);
    try {
        RunList& l = run_list();
        std::lock_guard lock(l.mutex);
        std::erase_if(l.runs, [](const std::weak_ptr<RunFiles>& w) { return w.expired(); });
    } catch (...) {
    }
}

bool RunFiles::lock_bounded() noexcept { return sys::lock_within(mutex_, kLockWait); }

TResult<void> RunFiles::open_control_topic(std::string_view scheduler) {
    // Under the mutex: an end of the process that removes the run's files
    // meanwhile waits for the open, and closes what it opened.
    std::lock_guard lock(mutex_);
    if (removed_) return {};
    close_control(control_, control_token_);  // closed before the new one opens
    auto opened = ControlTopic::new_with_kind(fmt::format("tavik.ctl.{}", scheduler), kControlTopicKind);
    if (!opened.ok()) return err(std::move(opened).error());
    control_ = std::make_unique<ControlTopic>(std::move(opened).value());
    control_token_ = sys::process_token();
    run_list().controls.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

std::optional<ControlCommand> RunFiles::next_command() {
    std::lock_guard lock(mutex_);
    if (!control_) return std::nullopt;
    std::optional<ControlCommand> command = control_->recv();
    // A poll refused a participant place (all 16 held) leaves its failure in
    // the handle: the next poll tries again, with a handle that holds none.
    (void)control_->ring().take_open_failure();
    return command;
}

bool RunFiles::control_topic_open() {
    std::lock_guard lock(mutex_);
    return control_ != nullptr;
}

void RunFiles::set_nodes(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    nodes_ = std::move(names);
}

void RunFiles::shutdown_begins(const std::string& node) {
    std::lock_guard lock(mutex_);
    in_shutdown_ = node;
    said_ = false;
}

void RunFiles::shutdown_returned(const std::string& failure) {
    std::lock_guard lock(mutex_);
    in_shutdown_.reset();
    // Under the mutex: the interpreter's end says the node's line now, or
    // finds it said.
    if (!failure.empty() && !said_) sys::print_line(failure);
    said_ = false;
}

void RunFiles::remove() noexcept {
    std::unique_ptr<ControlTopic> closing;
    uint64_t token = 0;
    std::vector<std::string> names;
    if (!lock_bounded()) return;
    removed_ = true;
    try {
        closing = std::move(control_);
        token = control_token_;
        names = nodes_;
    } catch (...) {
        // Out of memory: the presence files stay for `tavik clean --shm`.
    }
    mutex_.unlock();
    // Dropped as the run's end drops it: its files go when this process
    // held them last.
    close_control(closing, token);
    for (const std::string& name : names) (void)NodePresence::remove_if_written_here(name);
}

std::optional<std::string> RunFiles::in_shutdown() noexcept {
    if (!lock_bounded()) return std::nullopt;
    std::optional<std::string> node;
    try {
        node = in_shutdown_;
    } catch (...) {
        // Out of memory: not named.
    }
    mutex_.unlock();
    return node;
}

void RunFiles::end_unfinished() noexcept {
    if (!lock_bounded()) return;
    try {
        if (in_shutdown_ && !said_) {
            said_ = true;
            const std::string node = sys::escape_control_chars(*in_shutdown_);
            const TavikError cause(
                NodeError::Other{node, "shutdown did not finish: the program ended before it returned"});
            sys::print_line(fmt::format("Error shutting down node '{}': {}", node, cause.to_string()));
        }
    } catch (...) {
        // Out of memory: the line is not said.
    }
    mutex_.unlock();
    remove();
}

void remove_all_run_files() noexcept { end_runs(false); }

void end_unfinished_runs() noexcept { end_runs(true); }

}  // namespace tavik

// RunFiles: what a run makes in the namespace for readers outside the
// process, and what its end removes: its control topic "tavik.ctl.<name>"
// (the topic file and its meta file, and the fan-out region and endpoint lock
// file its subscription takes) and its nodes' presence files.
//
// Each run of the process is listed from the start of its call to its
// return, and so is the end of the nodes a program left initialised outside a
// run (tick_once's) while they shut down, so that the ends of the process
// that do not wait for a run remove its files as the run's own end would
// have: the forced exit after Ctrl+C or SIGTERM (remove_all_run_files, after
// the line that names the node whose shutdown had not returned: in_shutdown),
// and the interpreter's end with a run left on a daemon thread whose node's
// shutdown never returned (end_unfinished_runs, which names that node).
//
// The files go as a topic's do, with the last process that holds them: the
// control topic is closed like any topic handle, so a scheduler of the same
// name that still holds it (in this process, or in another of any pid
// namespace) keeps it and the last of them removes it; a presence file goes
// only while it is one this process wrote. A fork() child holds none of its
// parent's run files (TopicHandle::open_control) and lists none of its
// parent's runs: those runs stay with the parent, whose end removes them
// whatever the child does and however it ends.
//
// Those ends of the process also remove the scheduler registry files no
// later program opens again ("<name>.<pid>", a replay's), of its runs and of
// ticks earlier runs left behind (SchedulerRegistry::process_ends).
//
// The run's thread opens and reads the control topic while another thread
// may close it; all go through the object's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control_command.hpp"
#include "core/error.hpp"
#include "sys/fork_safe.hpp"

namespace tavik {

template <class T>
class Topic;
using ControlTopic = Topic<ControlCommand>;

class RunFiles {
public:
    // A run's files, listed until the object goes.
    static std::shared_ptr<RunFiles> begin();
    // Unlists them; an open control topic closes as any topic handle does
    // (its files go when no other holder is left). Presence files stay: the
    // run's end removes those of the nodes it shut down.
    ~RunFiles();
    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;

    // Opens the control topic "tavik.ctl.<scheduler>" (one opened before is
    // closed first); the error when it cannot be.
    [[nodiscard]] TResult<void> open_control_topic(std::string_view scheduler);
    // The next command waiting on the control topic; nothing when none
    // waits or the topic is not open.
    std::optional<ControlCommand> next_command();
    bool control_topic_open();

    // The nodes whose presence files the run may write.
    void set_nodes(std::vector<std::string> names);
    // A node's shutdown begins, and returned. `failure` (unless empty) is
    // the line that says how it failed: said here, unless the interpreter's
    // end has said meanwhile that the shutdown did not finish (one line per
    // node either way).
    void shutdown_begins(const std::string& node);
    void shutdown_returned(const std::string& failure);

    // What the run's end does to its files, now: the control topic is
    // closed, and the presence files of the nodes this process wrote are
    // removed. The run may go on; it finds the topic closed, and opens it
    // no more.
    void remove() noexcept;
    // The node whose shutdown is under way, if any (nothing when the mutex
    // stayed taken).
    std::optional<std::string> in_shutdown() noexcept;
    // At the interpreter's end, with the run's thread left behind: says the
    // node whose shutdown is under way ("Error shutting down node '...':
    // ... shutdown did not finish: the program ended before it returned"),
    // once, then removes the files.
    void end_unfinished() noexcept;

private:
    RunFiles() = default;
    // Takes the mutex, waiting a bounded time (a thread of the run holds it
    // while it opens or reads the control topic); false when it stayed taken.
    bool lock_bounded() noexcept;

    sys::ForkSafeMutex mutex_;
    std::unique_ptr<ControlTopic> control_;
    uint64_t control_token_ = 0;  // the process that opened control_ (sys::process_token)
    std::vector<std::string> nodes_;
    std::optional<std::string> in_shutdown_;  // the node whose shutdown is under way
    bool said_ = false;                       // end_unfinished said it
    bool removed_ = false;                    // remove ran: nothing opens again
};

// The forced exit: every listed run's files are removed (remove), and the
// registry files no later program opens (SchedulerRegistry::process_ends). The
// process ends: from now on no run of it writes a presence file or opens a
// control topic (one that begins on another thread meanwhile included). It
// returns once the closes of control topics under way on other threads (a
// run's end there) are done, waiting a bounded time: such a close may be the
// one that removes the topic's files.
void remove_all_run_files() noexcept;
// The interpreter's end: every run still listed (left on a daemon thread)
// ends its files (end_unfinished); from now on, as after the forced exit.
void end_unfinished_runs() noexcept;

}  // namespace tavik

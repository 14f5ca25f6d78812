// RecordingState: a scheduler's recording while it is on - the session
// record being filled and the settings every new node recorder copies.
//
// Node recorders live in the nodes' scheduler records (the thread that owns
// a node owns its recorder); the session record only names their files, and
// the session keeps a hold of each recorder it made, so that a fork() child
// whose nodes were away on other threads at the fork (an executor's) still
// reaches its copy of their recordings (recorders). The
// execution order of single-stepped ticks goes to a spool as it comes, so a
// long tick_once session keeps bounded memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scheduling/recording/recording_config.hpp"
#include "scheduling/recording/recording_records.hpp"
#include "scheduling/recording/recording_spool.hpp"
#include "scheduling/recording/recording_stop_point.hpp"
#include "scheduling/recording/tick_recorder.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

class NodeRecorder;

struct RecordingState {
    SchedulerRecording recording;  // without its execution order, which is in `steps`
    RecordingConfig config;
    uint64_t start_tick = 0;  // the scheduler's tick count when recording was switched on
    // The set-backs of the scheduler's tick count there were then: its
    // recorders count those since.
    uint64_t set_backs_base = 0;
    RecordingSpool steps;
    // The tick the count last started from (at the start, or a set-back), and
    // the ticks it ran over before.
    uint64_t stretch_start = 0;
    uint64_t counted = 0;
    // The process whose run the session records (sys::process_token): a
    // fork() child's copy of it records a run of its own (own_run).
    uint64_t process = 0;
    // Every recorder the session made, in the order made: one per node
    // admitted while it was on.
    std::vector<std::shared_ptr<NodeRecorder>> recorders;

    // A new session with a fresh recording id (wall-clock nanoseconds then
    // process id, both lower-case hexadecimal), begun at the scheduler's tick
    // `tick_count` after `set_backs` set-backs of it.
    static RecordingState start(RecordingConfig config, uint64_t tick_count, uint64_t set_backs = 0);

    // A recorder of the node `node_name` for this run, its file named after
    // the run (node_recording_id); enter() enters it in the session record.
    std::shared_ptr<NodeRecorder> make_recorder(std::string_view node_name) const;
    void enter(std::shared_ptr<NodeRecorder> recorder);
    // The scheduler's tick count was set back from `from` to `to`.
    void note_set_back(uint64_t from, uint64_t to);
    // The ticks the count ran over, from one set-back of it to the next, up
    // to the scheduler's tick `tick`.
    uint64_t ticks_counted(uint64_t tick) const noexcept;
    // Whether the session is another process's run: this process is a fork()
    // child of the one that started it.
    bool of_another_process() const noexcept;
    // Makes the session this process's run: it and each of its recorders
    // (which keeps the tick open at the fork, NodeRecorder::take_over) take
    // a recording id of their own, and the session names their new files.
    void own_run();
    // One single-stepped tick's execution order, encoded straight into the
    // spool: `each_name(put)` calls put(name) for its `count` node names.
    template <class EachName>
    void append_execution_order(size_t count, EachName&& each_name) {
        compact::Writer w(steps.buffer());
        w.count(count);
        each_name([&](std::string_view name) { w.string(name); });
        recording_stop_point(RecordingStopPoint::SessionChanging);
        (void)steps.commit();  // a failed spool is reported by save
    }
    // Writes the session file to `path`: `record` (this session's, as it is
    // saved) with the spooled execution order.
    [[nodiscard]] sys::SysResult<void> save(const std::filesystem::path& path, const SchedulerRecording& record) const;
};

}  // namespace tavik

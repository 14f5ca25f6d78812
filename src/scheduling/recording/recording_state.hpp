// RecordingState: a scheduler's recording while it is on - the session
// record being filled and the settings every new node recorder copies.
//
// Node recorders live in the nodes' scheduler records (the thread that owns
// a node owns its recorder); the session record only names their files. The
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
#include "scheduling/recording/tick_recorder.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

struct RecordingState {
    SchedulerRecording recording;  // without its execution order, which is in `steps`
    RecordingConfig config;
    uint64_t start_tick = 0;  // the scheduler's tick count when recording was switched on
    RecordingSpool steps;

    // A new session with a fresh recording id (wall-clock nanoseconds then
    // process id, both lower-case hexadecimal).
    static RecordingState start(RecordingConfig config, uint64_t tick_count);

    // The recorder of the node admitted as the scheduler's `index`-th node,
    // entered in the session record under its file name.
    std::unique_ptr<TickRecorder> recorder_for(std::string_view node_name, size_t index);
    // One single-stepped tick's execution order, encoded straight into the
    // spool: `each_name(put)` calls put(name) for its `count` node names.
    template <class EachName>
    void append_execution_order(size_t count, EachName&& each_name) {
        compact::Writer w(steps.buffer());
        w.count(count);
        each_name([&](std::string_view name) { w.string(name); });
        (void)steps.commit();  // a failed spool is reported by save
    }
    // Writes the session file to `path`: the record with the spooled
    // execution order.
    [[nodiscard]] sys::SysResult<void> save(const std::filesystem::path& path) const;
};

}  // namespace tavik

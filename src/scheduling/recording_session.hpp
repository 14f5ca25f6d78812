// RecordingSession: a scheduler's recording of a run (one recorder per node,
// one session record) and ReplayFeed: recorded outputs played back into the
// topics of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "scheduling/tick_recorder.hpp"

namespace tavik {

// The recording section of a scheduler configuration, as far as the
// scheduler reads it; the recording keeps the rest of its settings itself.
struct RecordingRequest {
    bool enabled = true;
    std::optional<std::string> session;
};

class RecordingSession {
public:
    virtual ~RecordingSession() = default;

    // A session as `request` asks (a generated name when it gives none);
    // nothing when this build does not record.
    static std::shared_ptr<RecordingSession> start(const RecordingRequest& request);

    // The recorder of a node admitted as the scheduler's `index`-th node,
    // entered in the session record.
    virtual std::unique_ptr<TickRecorder> recorder_for(std::string_view node_name, size_t index) = 0;
    // One single-stepped tick's execution order.
    virtual void append_execution_order(std::vector<std::string> names) = 0;
    // Saves everything; the files written.
    virtual TResult<std::vector<std::string>> stop() = 0;
};

class ReplayFeed {
public:
    virtual ~ReplayFeed() = default;

    virtual std::optional<uint64_t> stop_tick() const = 0;
    virtual double speed() const = 0;
    // Writes the node's recorded outputs for its current position into their
    // topics (and passes them to `recorder` when given), then moves on.
    virtual void inject_outputs(std::string_view node_name, TickRecorder* recorder) = 0;
};

}  // namespace tavik

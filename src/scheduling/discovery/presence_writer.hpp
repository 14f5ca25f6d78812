// PresenceWriter: writes the presence refresh's files on a thread of its
// own, so that a refresh costs the run loop only the gathering of the
// records. A batch handed over while an earlier one is still being written
// replaces any batch still waiting (only the newest state matters); a
// failed write leaves the earlier file in place, as a refresh does.
//
// The thread starts with the first batch. stop() drops a waiting batch and
// returns once the batch being written is done, so no file is written after
// it - the run calls it before its nodes shut down and remove their files.
// A fork() child's copy waits for no thread of its parent's: stop() there
// returns at once, and its next batch starts a thread of its own.
#pragma once

#include <optional>
#include <vector>

#include "scheduling/discovery/node_presence.hpp"
#include "sys/fork_safe.hpp"
#include "sys/owned_thread.hpp"

namespace tavik {

class PresenceWriter {
public:
    PresenceWriter() = default;
    PresenceWriter(const PresenceWriter&) = delete;
    PresenceWriter& operator=(const PresenceWriter&) = delete;
    ~PresenceWriter() { stop(); }

    void submit(std::vector<NodePresence> batch);
    void stop();

    // Writes every record of `batch` (the way the thread does).
    static void write_all(const std::vector<NodePresence>& batch);

private:
    void run();

    sys::ForkSafeMutex mutex_;
    sys::ForkSafeCondition wake_;
    std::optional<std::vector<NodePresence>> waiting_;
    bool stopping_ = false;
    sys::OwnedThread thread_;
};

}  // namespace tavik

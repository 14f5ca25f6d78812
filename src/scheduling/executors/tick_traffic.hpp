// TickTraffic: counts the messages one node tick sends and receives. Made on
// the thread that runs the tick, right around it; when it goes, what the
// thread's counters (topic/thread_state.hpp) grew by meanwhile is added to
// the node's statistics. A node without statistics (no NodeInfo) counts
// nothing.
#pragma once

#include "core/node_info.hpp"
#include "topic/thread_state.hpp"

namespace tavik {

class TickTraffic {
public:
    explicit TickTraffic(NodeInfo* info) noexcept : info_(info), start_(thread_traffic()) {}
    ~TickTraffic() {
        if (info_ == nullptr) return;
        const ThreadTraffic now = thread_traffic();
        if (now.sent == start_.sent && now.received == start_.received) return;
        info_->count_messages(now.sent - start_.sent, now.received - start_.received);
    }
    TickTraffic(const TickTraffic&) = delete;
    TickTraffic& operator=(const TickTraffic&) = delete;

private:
    NodeInfo* info_;
    ThreadTraffic start_;
};

}  // namespace tavik

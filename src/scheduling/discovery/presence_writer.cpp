/*
 * Writes batches of presence records on a background thread. submit hands the newest batch over
 * under the mutex, replacing any batch the thread has not yet taken, and run takes it and writes
 * it outside the lock. stop drops a pending batch, joins the thread and re-arms the writer for
 * later batches. When no thread can be started, the caller writes the batch itself.
 */
#include "scheduling/discovery/presence_writer.hpp"

#include <system_error>

namespace tavik {

void PresenceWriter::write_all(const std::vector<NodePresence>& batch) {
    for (const NodePresence& p : batch) (void)p.write();  // a failed write keeps the earlier file
}

void PresenceWriter::submit(std::vector<NodePresence> batch) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            if (!thread_.joinable()) {
                try {
                    thread_ = sys::OwnedThread([this] { run(); });
                } catch (const std::system_error&) {
                    // Without a thread the caller writes them itself.
                }
            }
            if (thread_.joinable()) {
                waiting_ = std::move(batch);
                // A moved-from vector is valid but not guaranteed empty; clearing it makes the
                // check below tell a handed-over batch from one the caller must write.
                batch.clear();
            }
        }
    }
    if (!batch.empty()) {
        write_all(batch);
        return;
    }
    wake_.notify_one();
}

void PresenceWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.reset();
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;  // a later batch starts a new thread
}

void PresenceWriter::run() {
    sys::ForkSafeCondition::Lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || waiting_.has_value(); });
        if (stopping_) return;
        std::vector<NodePresence> batch = std::move(*waiting_);
        waiting_.reset();
        // Unlocked while writing, so submit can hand over the next batch during a slow write.
        lock.unlock();
        write_all(batch);
        lock.lock();
    }
}

}  // namespace tavik

// TopicThreadState: what the topic layer keeps per thread, in one
// thread-local record, so that a send or a receive reaches all of it through
// one thread-local address (in a shared library every distinct thread-local
// variable costs a lookup call):
//
//   capture  the message capture of the recorded tick this thread runs
//            (topic/message_capture.hpp), or null
//   traffic  how many messages this thread's sends placed and its receives
//            handed over; a thread that ticks nodes reads it before and after
//            each tick, the difference being what that tick sent and received
//
// Plain fields: only the owning thread touches them.
#pragma once

#include <cstdint>

namespace tavik {

class MessageCapture;

struct ThreadTraffic {
    uint64_t sent = 0;
    uint64_t received = 0;
};

struct TopicThreadState {
    MessageCapture* capture = nullptr;
    ThreadTraffic traffic;
};

namespace thread_state_detail {
// Constant-initialised: reached without a guard or a wrapper call.
extern constinit thread_local TopicThreadState state;
}  // namespace thread_state_detail

inline TopicThreadState& topic_thread_state() noexcept { return thread_state_detail::state; }

// The calling thread's counts so far.
inline ThreadTraffic thread_traffic() noexcept { return topic_thread_state().traffic; }

}  // namespace tavik

/*
 * Defines the one per-thread record behind topic_thread_state; constinit starts each thread with
 * null capture and zero counts.
 */
#include "topic/thread_state.hpp"

namespace tavik::thread_state_detail {

constinit thread_local TopicThreadState state;

}  // namespace tavik::thread_state_detail

// MessageCapture: where the messages of a recorded tick are copied as they
// are sent and received. The thread that runs a recorded node's tick installs
// its recorder with ScopedMessageCapture for the length of the tick; every
// send and receive of a topic handle on that thread then hands the message's
// bytes to it, in the order they happen.
//
// The bytes are those a replay writes back into the topic: a plain value's
// memory image, or the compact encoding of a serialized value and of a value
// whose slot copy carries only its used parts (GenericMessage), so that a
// small generic payload is not stored as its whole fixed-size record.
//
// Threads without a capture pay one thread-local load per operation (the
// record that also holds the thread's message counts, topic/thread_state.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/compact.hpp"
#include "topic/dispatch_pod.hpp"
#include "topic/thread_state.hpp"
#include "topic/topic_type.hpp"

namespace tavik {

class MessageCapture {
public:
    // A message the tick received from `topic`.
    virtual void record_input(std::string_view topic, std::span<const uint8_t> bytes) = 0;
    // A message the tick sent on `topic`.
    virtual void record_output(std::string_view topic, std::span<const uint8_t> bytes) = 0;
    // The tick did not run: its node passed it over (a run told to stop, say)
    // before any of its code ran. Nothing of it is kept, so its replay holds
    // no tick its node did not run.
    virtual void drop_tick() noexcept = 0;

protected:
    ~MessageCapture() = default;
};

namespace capture_detail {
// The calling thread's buffer for encoded messages.
std::vector<uint8_t>& scratch();
}  // namespace capture_detail

inline MessageCapture* current_message_capture() noexcept { return topic_thread_state().capture; }

// Installs `capture` (nullptr: none) on this thread until the scope ends,
// then puts back what was there.
class ScopedMessageCapture {
public:
    explicit ScopedMessageCapture(MessageCapture* capture) noexcept
        : previous_(std::exchange(topic_thread_state().capture, capture)) {}
    ~ScopedMessageCapture() { topic_thread_state().capture = previous_; }
    ScopedMessageCapture(const ScopedMessageCapture&) = delete;
    ScopedMessageCapture& operator=(const ScopedMessageCapture&) = delete;

private:
    MessageCapture* previous_;
};

// Types recorded in the compact encoding rather than as their memory image.
template <class T>
concept CapturedEncoded =
    SerializedMessage<T> || (dispatch::SlotCopied<T> && requires(const T& v, compact::Writer& w) { v.encode(w); });

// The recorded bytes of `v`; encoded values are written into `scratch`.
template <TopicMessage T>
std::span<const uint8_t> captured_bytes(const T& v, std::vector<uint8_t>& scratch) {
    if constexpr (CapturedEncoded<T>) {
        scratch.clear();
        compact::Writer w(scratch);
        // GCC 12 reports a false out-of-bounds write in the vector growth
        // inlined from the encoder.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
        v.encode(w);
#pragma GCC diagnostic pop
        return scratch;
    } else {
        return {reinterpret_cast<const uint8_t*>(&v), sizeof(T)};
    }
}

// Hands `v` to the capture of `thread` (the calling thread's state, taken
// once per operation), when there is one.
template <class T>
inline void capture_sent(TopicThreadState& thread, std::string_view topic, const T& v) {
    MessageCapture* c = thread.capture;
    if (c == nullptr) [[likely]]
        return;
    c->record_output(topic, captured_bytes(v, capture_detail::scratch()));
}

template <class T>
inline void capture_received(TopicThreadState& thread, std::string_view topic, const T& v) {
    MessageCapture* c = thread.capture;
    if (c == nullptr) [[likely]]
        return;
    c->record_input(topic, captured_bytes(v, capture_detail::scratch()));
}

}  // namespace tavik

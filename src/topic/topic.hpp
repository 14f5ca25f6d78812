// Topic<T>: the typed topic handle, one value per user of a topic.
//
// Creating a handle opens or creates the topic file in the namespace's
// "topics" directory. Only the opener whose exclusive create made the file
// writes the header; every other opener waits up to 2 s for the header's magic,
// then checks version, type name, type size, layout and ring geometry against
// its own type. A new handle holds no role: its first send makes it a
// publisher and its first receive a subscriber, claiming a participant slot
// (RingTopic::ensure_role) and recording its node in the node-to-topic
// registry (register_pub / register_sub).
//
// Dropping a handle gives its participant slot back at once (its roles leave
// the counts); the topic file and its meta file are removed when the last
// handle in any process drops.
//
// A send or receive that needs a participant slot and finds none free (all
// 16 held: its first one, or one after its slot was taken back by its lease)
// sends or receives nothing, and leaves its failure as a value in the
// handle, which ring().take_open_failure() hands over (RingTopic::
// note_no_place), as it does for what the topic could not open; the next
// call tries again.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/control_command.hpp"
#include "core/error.hpp"
#include "topic/ring_topic.hpp"
#include "topic/send_recv.hpp"
#include "topic/topic_type.hpp"

namespace tavik {

inline constexpr size_t kMaxTopicNameBytes = 255;
inline constexpr uint64_t kMaxSlotSize = 1 << 20;
inline constexpr uint64_t kDefaultSerializedSlotSize = 8192;
inline constexpr uint32_t kControlTopicCapacity = 128;
inline constexpr uint8_t kControlTopicKind = 8;
// How long an opener waits for the creator to write the header.
inline constexpr std::chrono::milliseconds kHeaderInitTimeout{2000};

// Checks a topic name (InvalidInput errors, first failure wins): not empty,
// at most 255 bytes, only ASCII letters, digits and "_", "-", ".", "/", a
// relative path without "." or ".." parts, not ending in ".meta".
[[nodiscard]] TResult<void> check_topic_name(std::string_view name);

// The type-independent part of a topic handle.
class TopicHandle {
public:
    // Opens or creates `name` for values of `type` with a ring of at least
    // `capacity` slots (serialized types: slots of `slot_size` bytes, 8192 by
    // default).
    [[nodiscard]] static TResult<TopicHandle> open(const TopicTypeInfo& type, std::string_view name,
                                                   uint32_t capacity, std::optional<uint64_t> slot_size);
    // The scheduler's control topic: ControlCommand values, 128 slots of 8192
    // bytes, the header's kind byte set to `kind` when this call creates it.
    // Its files are held by this process alone (its fork() children hold
    // none of them: the run that reads it stays with this process), so they
    // go with the last handle of the processes that opened it.
    [[nodiscard]] static TResult<TopicHandle> open_control(std::string_view name, uint8_t kind);

    TopicHandle(TopicHandle&&) noexcept = default;
    TopicHandle& operator=(TopicHandle&&) = delete;

    const std::string& name() const noexcept { return ring_.name(); }
    RingTopic& ring() noexcept { return ring_; }
    const RingTopic& ring() const noexcept { return ring_; }
    // The node context of the creating thread, when it had one.
    const std::optional<std::string>& node_name() const noexcept { return node_name_; }

    // Records the handle's node as publisher / subscriber of the topic in the
    // node-to-topic registry, once; without a node, at most 256 attempts.
    void register_pub(std::string_view type_name);
    void register_sub(std::string_view type_name);
    bool publisher_registered() const noexcept { return publisher_registered_; }
    bool subscriber_registered() const noexcept { return subscriber_registered_; }
    uint16_t registration_attempts() const noexcept { return registration_attempts_; }

    // Skipped positions of this handle as a consumer.
    uint64_t missed_count() const noexcept { return ring_.missed_count; }
    // The messages waiting for this handle's receives (dispatch::
    // messages_waiting): what they would hand over before one finds nothing,
    // in the mode the topic has now. A subscriber first follows a new epoch,
    // as its next receive would (passing over and counting what it lost).
    uint64_t pending_count();

protected:
    struct OpenParams {
        uint32_t capacity;
        uint64_t slot_size;
        uint8_t kind;
    };
    static TResult<TopicHandle> open_checked(const TopicTypeInfo& type, std::string_view name, OpenParams p);

    TopicHandle(RingTopic ring, std::optional<std::string> node_name)
        : ring_(std::move(ring)), node_name_(std::move(node_name)) {}

private:
    void register_direction(std::string_view type_name, uint8_t direction, bool& registered);

    RingTopic ring_;
    std::optional<std::string> node_name_;
    uint16_t registration_attempts_ = 0;
    bool publisher_registered_ = false;
    bool subscriber_registered_ = false;
};

// Topic<T> for ring message types (plain values and serialized types). The
// pool-backed kinds specialise it: Topic<Image>, Topic<PointCloud> and
// Topic<DepthImage> (pool_topic.hpp), Topic<Tensor> (tensor_topic.hpp).
template <class T>
class Topic;

template <TopicMessage T>
class Topic<T> : public TopicHandle {
public:
    using Message = T;

    [[nodiscard]] static TResult<Topic> with_capacity(std::string_view name, uint32_t capacity,
                                                      std::optional<uint64_t> slot_size = std::nullopt) {
        auto h = TopicHandle::open(topic_type_info<T>(), name, capacity, slot_size);
        if (!h.ok()) return err(std::move(h).error());
        return Topic(std::move(h).value());
    }

    [[nodiscard]] static TResult<Topic> new_with_kind(std::string_view name, uint8_t kind)
        requires std::same_as<T, ControlCommand>
    {
        auto h = TopicHandle::open_control(name, kind);
        if (!h.ok()) return err(std::move(h).error());
        return Topic(std::move(h).value());
    }

    Topic(Topic&&) noexcept = default;

    // Places `message` in the ring; when the ring stays full it is dropped and
    // counted in the metrics' send_failures (or, when nothing drains the ring,
    // the oldest messages are discarded and counted). Event-driven nodes
    // watching the topic are notified after every call.
    void send(const T& message) { ops::send(*this, message); }
    // One attempt: true when placed (and counted in messages_sent). No retry,
    // no failure count, no event notification. False, with the failure in the
    // handle, for a handle that finds no free participant slot.
    [[nodiscard]] bool try_send(const T& message) { return ops::try_send(*this, message); }
    // Waits up to `timeout` for room (single-consumer modes only).
    [[nodiscard]] ops::BlockingSend send_blocking(const T& message, std::chrono::nanoseconds timeout) {
        return ops::send_blocking(*this, message, timeout);
    }
    // The next message, or nothing.
    [[nodiscard]] std::optional<T> recv() { return ops::recv<T>(*this); }
    // A copy of the newest message, or nothing; nothing is consumed.
    [[nodiscard]] std::optional<T> read_latest() { return ops::read_latest<T>(*this); }

private:
    explicit Topic(TopicHandle&& h) : TopicHandle(std::move(h)) {}
};

}  // namespace tavik

// Topic<Tensor>: tensors by reference. The ring carries the 168-byte Tensor
// descriptor; the bytes stay in the pool of the topic's own name, where every
// receiver looks for them.
//
//   pool_to_send the topic's pool for a send (a pool that cannot be made
//                again for want of room, after the handle's first send: a
//                message the send could not place)
//   alloc_to_send  a new tensor of the topic's pool for a send; where the
//                pool has no room for it (no slot, no free range, no room in
//                /dev/shm for its pages, whatever fills it), the values this
//                handle keeps alive give way first, its oldest first, and a
//                tensor still without room is a message the send could not
//                place (counted in dropped_count(), said once per process)
//   send_handle  keeps a reference to the handle's slot in the keep-alive
//                queue (in the handle's own pool) before the descriptor is
//                delivered; the caller keeps its handle
//   recv_handle  the next live tensor as a new TensorHandle owning a
//                reference of its own, or nothing once the ring is empty; it
//                starts, and skips and counts stale descriptors, as the image
//                topics do (a descriptor met while the pool is unusable is
//                reported and skipped)
// The ring keeps the newest tensors, as the image topics' rings do
// (pool_topic.hpp). A handle sent from another pool is delivered, but
// receivers skip it; its keep-alive reference is still given back in its own
// pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "memory/tensor_handle.hpp"
#include "topic/keepalive.hpp"
#include "topic/pool_topic.hpp"

namespace tavik {

struct TensorRecordTag {
    static constexpr std::string_view kRecordPath = "tavik::types::tensor::Tensor";
};
using TensorRecord = DescriptorRecord<Tensor, TensorRecordTag>;

template <>
class Topic<Tensor> : public TopicHandle {
public:
    static constexpr std::string_view kTypeName = "Tensor";

    // Opens or creates the topic; no pool is attached.
    [[nodiscard]] static TResult<Topic> with_capacity(std::string_view name, uint32_t capacity,
                                                      std::optional<uint64_t> slot_size = std::nullopt);
    Topic(Topic&&) noexcept = default;

    // A new tensor of `shape` in `pool` (the topic's own) for a send of this
    // handle. When the pool has no room for it (a pool exhausted, full or
    // fragmented), the values this handle keeps alive for its receivers give
    // way, the oldest first (half of them, then the rest), and the
    // allocation is tried again. Nothing (no error) when the pool still has
    // no room: a message this send could not place, counted in
    // dropped_count() and said once per process with the pool's reason. Any
    // other refusal of the pool is the error.
    [[nodiscard]] TResult<std::optional<TensorHandle>> alloc_to_send(std::shared_ptr<TensorPool> pool,
                                                                    std::span<const uint64_t> shape,
                                                                    TensorDtype dtype, Device device);
    // The topic's pool for a send of this handle of a tensor of `shape` and
    // `dtype`. Where its file went (with its last holder) and /dev/shm has no
    // room to make it again, a send after the handle's first is a message it
    // could not place: nothing (no error), counted and said as alloc_to_send
    // says it. The first send's failure, and any other, is the error.
    [[nodiscard]] TResult<std::optional<std::shared_ptr<TensorPool>>> pool_to_send(std::span<const uint64_t> shape,
                                                                                 TensorDtype dtype);
    void send_handle(const TensorHandle& handle);
    [[nodiscard]] std::optional<TensorHandle> recv_handle();
    // The live tensors its receives would hand over before one finds
    // nothing (live_values_waiting).
    uint64_t pending_count();

    size_t keepalive_len() const noexcept { return keepalive_.size(); }

private:
    explicit Topic(TopicHandle&& h);
    // A message of `bytes` bytes this handle could not place for want of
    // room (`cause`): counted as a publish dropped, said once per process.
    void drop_unplaced(uint64_t bytes, const TavikError& cause);
    // The pool of the topic's name, swept once before the first value is
    // looked at; null (reported) when it can be neither opened nor created.
    std::shared_ptr<TensorPool> receive_pool();
    KeepAliveQueue keepalive_;
    bool reclaimed_ = false;  // the pool was swept before the first receive
    bool joined_ = false;     // the first receive chose where this subscriber starts
    bool sent_before_ = false;  // a send of this handle asked for the topic's pool (pool_to_send)
};

}  // namespace tavik

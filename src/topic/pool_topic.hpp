// Topic<Image>, Topic<PointCloud>, Topic<DepthImage>: topics whose values
// live in the global tensor pool "__tavik_global__" and travel as their
// descriptors, never copying pixels or points.
//
// The ring is an ordinary plain-value ring of the descriptor record. What the
// handle adds is the slot references:
//   send      the handle keeps a reference to each sent value's slot in its
//             keep-alive queue, so the descriptor stays readable while the
//             ring can still hold it; the caller keeps its value
//   try_send  consumes the value when placed (the queue takes over), hands it
//             back unchanged when not
//   recv      takes a reference of its own with try_retain before returning a
//             value; a stale descriptor (slot freed or reused, or a value from
//             another pool) is skipped and counted in missed_count()
// A slot is thus freed only when no sender, ring or receiver needs it, in any
// process. Dropping the handle releases its keep-alive entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "memory/depth_image.hpp"
#include "memory/image.hpp"
#include "memory/pointcloud.hpp"
#include "topic/keepalive.hpp"
#include "topic/topic.hpp"

namespace tavik {

// What each pool-backed value type needs: its descriptor, the name it
// registers under, and the type path of its ring record.
template <class V>
struct PoolValueTraits;
template <>
struct PoolValueTraits<Image> {
    using Descriptor = ImageDescriptor;
    static constexpr std::string_view kTypeName = "Image";
    static constexpr std::string_view kRecordPath = "tavik::types::image_descriptor::ImageDescriptor";
};
template <>
struct PoolValueTraits<PointCloud> {
    using Descriptor = PointCloudDescriptor;
    static constexpr std::string_view kTypeName = "PointCloud";
    static constexpr std::string_view kRecordPath = "tavik::types::pointcloud_descriptor::PointCloudDescriptor";
};
template <>
struct PoolValueTraits<DepthImage> {
    using Descriptor = DepthImageDescriptor;
    static constexpr std::string_view kTypeName = "DepthImage";
    static constexpr std::string_view kRecordPath =
        "tavik::types::depth_image_descriptor::DepthImageDescriptor";
};

template <class V>
concept PoolValue = requires { typename PoolValueTraits<V>::Descriptor; };

// The plain-value ring record of a descriptor: its memory image, under the
// type path given by `Tag::kRecordPath`.
template <class D, class Tag>
struct DescriptorRecord {
    D desc;
    static constexpr std::string_view kTypePath = Tag::kRecordPath;
};

// The keep-alive limit of a handle: its ring capacity (the header's before
// the handle took a role), bounded by the pool's share.
uint64_t handle_keepalive_limit(const TopicHandle& handle, const TensorPool& pool) noexcept;

template <PoolValue V>
class Topic<V> : public TopicHandle {
public:
    using Value = V;
    using Descriptor = typename PoolValueTraits<V>::Descriptor;
    using Record = DescriptorRecord<Descriptor, PoolValueTraits<V>>;
    static_assert(sizeof(Record) == sizeof(Descriptor) && alignof(Record) == alignof(Descriptor));

    // Opens or creates the topic (a plain-value ring of descriptor records)
    // and attaches the global pool; a pool that cannot be opened or created
    // fails the creation.
    [[nodiscard]] static TResult<Topic> with_capacity(std::string_view name, uint32_t capacity,
                                                      std::optional<uint64_t> slot_size = std::nullopt);

    Topic(Topic&&) noexcept = default;

    // Sends the value's descriptor (lossy, as Topic<T>::send) and keeps its
    // slot alive; the caller's value is untouched.
    void send(const V& value);
    // One attempt. Nothing when placed (the value is consumed); the value,
    // with the reference it had, when the ring had no room.
    [[nodiscard]] std::optional<V> try_send(V value);
    // The next live value, holding a reference of its own, or nothing.
    [[nodiscard]] std::optional<V> recv();

    // The global pool the receivers look in.
    const std::shared_ptr<TensorPool>& pool() const noexcept { return pool_; }
    // Slot references the handle keeps alive.
    size_t keepalive_len() const noexcept { return keepalive_.size(); }

private:
    Topic(TopicHandle&& h, std::shared_ptr<TensorPool> pool);
    // A keep-alive reference on the value's own pool; false when the value
    // is stale (nothing added).
    static bool add_keepalive_ref(const V& value) noexcept;

    std::shared_ptr<TensorPool> pool_;
    KeepAliveQueue keepalive_;
};

extern template class Topic<Image>;
extern template class Topic<PointCloud>;
extern template class Topic<DepthImage>;

}  // namespace tavik

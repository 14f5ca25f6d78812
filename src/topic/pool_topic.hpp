// Topic<Image>, Topic<PointCloud>, Topic<DepthImage>: topics whose values
// live in the global tensor pool "__tavik_global__" and travel as their
// descriptors, never copying pixels or points.
//
// The ring is a plain-value ring of the descriptor record that keeps its
// newest values (RingTopic::keep_newest), as the keep-alive window below
// does: a send to a full ring discards the oldest descriptor, every
// subscriber starts with the newest run of live values the ring holds, and
// one that falls behind resumes at the oldest one still held (the
// overwritten ones counted as missed). What the handle adds is the slot references:
//   send      the handle keeps a reference to each sent value's slot in its
//             keep-alive queue, so the descriptor stays readable while the
//             ring can still hold it, also after the handle or its process
//             is gone (keepalive.hpp); the caller keeps its value
//   try_send  consumes the value when placed (the queue takes over), hands it
//             back unchanged when not
//   recv      takes a reference of its own with try_retain before returning a
//             value. The first receive of a handle gives back the slots that
//             only dead processes held, so what a killed receiver held is not
//             delivered, then starts at the newest run of live values the
//             ring holds (its backlog). A stale descriptor met later (slot
//             freed or reused, or a value from another pool), of the backlog
//             or sent after, is skipped and counted in missed_count().
// A slot is thus freed only when no sender, ring or receiver needs it, in any
// process. Dropping the handle leaves its keep-alive entries to the topic's
// receivers, or releases them when nobody holds the topic any more.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "memory/depth_image.hpp"
#include "memory/image.hpp"
#include "memory/pointcloud.hpp"
#include "memory/pool_registry.hpp"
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

// Where a new subscriber of a pool-backed topic starts: at the oldest value
// of the newest run of live values the ring holds, read from the newest back
// to the first descriptor whose value is gone (`live` false). Its backlog is
// thus one contiguous run, and a value that some other holder keeps alive
// from long ago is not part of it. A position whose writer has not finished
// counts as live (its value is new); one already written over by a later lap
// ends the run. Only moves the reader's position forward: the positions it
// passes over that were sent after the subscriber joined are missed, and
// from its start on every position counts (RingTopic::join_position), its
// backlog included, so a value of the backlog that goes before it is read
// is counted as missed too. When `live` could not open the pool it needs
// (RingTopic::open_failed), nothing moves: the next receive starts again.
template <class Record, class Live>
void start_at_newest_run(RingTopic& r, Live live) {
    LocalState& l = r.local();
    if (l.capacity == 0) return;
    // Not from a head no producer claimed: the cursors are put right first.
    r.repair_written_over_head();
    const uint64_t h = l.header->head.load(std::memory_order_acquire);
    if (h >= dispatch::kPositionLimit) return;  // planted: the receive routine resets the cursors
    const uint64_t oldest = std::max(l.tail, dispatch::oldest_held(l, h));
    uint64_t start = h;
    while (start > oldest) {
        const uint64_t p = start - 1;
        const uint64_t s = dispatch::pod_sequence(l, p & l.mask).load(std::memory_order_acquire);
        if (dispatch::sequence_position(s) > p + 1) break;
        if (s == p + 1) {
            std::optional<Record> rec = ops::read_position_pod<Record>(r, p);
            if (!rec || !live(*rec)) break;
        }
        start = p;
    }
    if (r.open_failed()) return;
    r.count_missed(l.tail, start);
    if (start < r.join_position) r.join_position = start;
    if (start > l.tail) l.tail = start;
    if (h > l.head) l.head = h;
}

// How many values the receives of a pool-backed handle would hand over, one
// per call, before one finds nothing, were nothing sent or received
// meanwhile: those of the positions it would read whose value is live
// (`live`). A descriptor whose value is gone is passed over by the receive,
// counted as missed, and a position its writer let go of is passed over too:
// neither counts. A handle that has not received yet (`joined` false) would
// start at the newest run of live values the ring holds
// (start_at_newest_run): that run counts. A lapped subscriber goes on at the
// oldest value the ring holds. A position still being written ends the count,
// as it ends what the receives hand over. A subscriber first follows the
// topic's epoch, as TopicHandle::pending_count has it do.
template <class Record, class Live>
uint64_t live_values_waiting(TopicHandle& topic, bool joined, Live live) {
    RingTopic& r = topic.ring();
    LocalState& l = r.local();
    if (l.is_subscriber() && (r.epoch_cell_moved() || r.header_epoch_moved())) r.handle_epoch_change();
    // A handle with no role has not read the ring's geometry yet.
    if (l.capacity == 0) r.sync_local_and_point();
    if (l.capacity == 0) return 0;
    const uint64_t h = l.header->head.load(std::memory_order_acquire);
    if (h >= dispatch::kPositionLimit) return 0;  // planted: the receive routine resets the cursors
    const uint64_t oldest = dispatch::oldest_held(l, h);
    uint64_t count = 0;
    if (!joined) {
        for (uint64_t start = h; start > oldest; --start) {
            const uint64_t p = start - 1;
            const uint64_t s = dispatch::pod_sequence(l, p & l.mask).load(std::memory_order_acquire);
            if (dispatch::sequence_position(s) > p + 1) break;
            if (s != p + 1) continue;  // being written: new, part of the run
            std::optional<Record> rec = ops::read_position_pod<Record>(r, p);
            if (!rec || !live(*rec)) break;
            ++count;
        }
        return count;
    }
    for (uint64_t p = std::max(l.tail, oldest); p < h; ++p) {
        const uint64_t s = dispatch::pod_sequence(l, p & l.mask).load(std::memory_order_acquire);
        if (dispatch::is_let_go(s)) continue;
        if (s != p + 1) break;
        std::optional<Record> rec = ops::read_position_pod<Record>(r, p);
        if (rec && live(*rec)) ++count;
    }
    return count;
}

// The receive of a pool-backed handle: descriptors from the ring until one
// whose value `take` returns (a value holding a reference of its own), or
// nothing once the ring is empty. The handle's first receive claims the
// subscriber role and starts at the newest run of live values (`live` judges
// a descriptor); `joined` is the handle's record of that. From then on a
// descriptor whose value is gone (its slot freed or reused, or a value of
// another pool) is skipped, and counted in missed_count(): it was offered to
// the subscriber (RingTopic::join_position), in its backlog or after it
// joined. Bounded by two rings' worth of descriptors.
template <class Record, class Live, class Take>
auto receive_live(TopicHandle& topic, bool& joined, Live live, Take take)
    -> decltype(take(std::declval<const Record&>())) {
    RingTopic& r = topic.ring();
    if (!joined) {
        if (!r.local().is_subscriber() && !r.ensure_role(false).ok()) return std::nullopt;
        start_at_newest_run<Record>(r, live);
        if (r.open_failed()) return std::nullopt;
        joined = true;
    }
    // The capacity this handle adopted and checked, not the header's word,
    // which another process may have changed since.
    const uint64_t bound = 2 * std::max<uint64_t>(r.local().capacity, 1);
    TopicThreadState& thread = topic_thread_state();
    for (uint64_t i = 0; i < bound; ++i) {
        std::optional<Record> rec = ops::receive<Record>(topic, thread);
        if (!rec) return std::nullopt;
        if (auto v = take(*rec)) {
            ops::count_received(r, thread);
            return v;
        }
        // The position just read; one before the handle's backlog and its
        // join was never offered to it, and is no loss of its own.
        r.count_missed_at(r.last_read);
        // What the value needs could not be opened: the call reports that.
        if (r.open_failed()) return std::nullopt;
    }
    return std::nullopt;
}

// The operations are defined below the class, for the three value types.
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
    // The live values its receives would hand over before one finds
    // nothing (live_values_waiting).
    uint64_t pending_count();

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
    bool reclaimed_ = false;  // the pool was swept before the first receive
    bool joined_ = false;     // the first receive chose where this subscriber starts
};


template <PoolValue V>
inline TResult<Topic<V>> Topic<V>::with_capacity(std::string_view name, uint32_t capacity,
                                          std::optional<uint64_t> slot_size) {
    auto h = TopicHandle::open(topic_type_info<Record>(), name, capacity, slot_size);
    if (!h.ok()) return err(std::move(h).error());
    auto pool = get_or_create_pool(kGlobalPoolName);
    if (!pool.ok()) return err(std::move(pool).error());
    return Topic(std::move(h).value(), std::move(pool).value());
}

template <PoolValue V>
inline Topic<V>::Topic(TopicHandle&& h, std::shared_ptr<TensorPool> pool)
    : TopicHandle(std::move(h)), pool_(std::move(pool)), keepalive_(name()) {
    // The ring agrees with the keep-alive window: both hold the newest values.
    ring().keep_newest();
    keepalive_.reserve(handle_keepalive_limit(*this, *pool_) + 1);
}

template <PoolValue V>
inline bool Topic<V>::add_keepalive_ref(const V& value) noexcept {
    return value.pool() && value.pool()->keep_ref(value.inner());
}

template <PoolValue V>
inline void Topic<V>::send(const V& value) {
    if (!publisher_registered()) register_pub(PoolValueTraits<V>::kTypeName);
    const bool held = add_keepalive_ref(value);
    ops::deliver(*this, Record{value.descriptor()});
    // Placed or dropped, the entry is pushed: a dropped value stays allocated
    // until evicted, like any other. The entry counts in the value's own pool.
    if (held) keepalive_.push(value.pool(), value.inner(), handle_keepalive_limit(*this, *value.pool()));
}

template <PoolValue V>
inline std::optional<V> Topic<V>::try_send(V value) {
    if (!publisher_registered()) register_pub(PoolValueTraits<V>::kTypeName);
    const bool held = add_keepalive_ref(value);
    if (!ops::place_once(*this, Record{value.descriptor()})) {
        if (held) value.pool()->release_kept(value.inner());
        return std::optional<V>(std::move(value));
    }
    if (held) keepalive_.push(value.pool(), value.inner(), handle_keepalive_limit(*this, *value.pool()));
    return std::nullopt;  // the value's own reference goes with it
}

template <PoolValue V>
inline uint64_t Topic<V>::pending_count() {
    // As the first receive does: values only dead processes held are given
    // back first, and are not delivered.
    if (!reclaimed_) {
        pool_->reclaim_unreferenced();
        reclaimed_ = true;
    }
    return live_values_waiting<Record>(*this, joined_,
                                       [this](const Record& rec) { return pool_->holds(rec.desc.inner); });
}

template <PoolValue V>
inline std::optional<V> Topic<V>::recv() {
    if (!subscriber_registered()) register_sub(PoolValueTraits<V>::kTypeName);
    if (!reclaimed_) {
        // Values that a dead receiver of the topic (this one's predecessor,
        // say) still held are given back before the ring is first read, so
        // that their descriptors are skipped rather than delivered late.
        pool_->reclaim_unreferenced();
        reclaimed_ = true;
    }
    auto live = [this](const Record& rec) { return pool_->holds(rec.desc.inner); };
    return receive_live<Record>(*this, joined_, live, [this](const Record& rec) -> std::optional<V> {
        if (!pool_->try_retain(rec.desc.inner).ok()) return std::nullopt;
        auto v = V::from_owned(rec.desc, pool_);
        if (v.ok()) return std::move(v).value();
        pool_->release_ref(rec.desc.inner);
        return std::nullopt;
    });
}

}  // namespace tavik

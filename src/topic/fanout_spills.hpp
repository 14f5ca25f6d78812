// The room of the spilled messages a topic in fan-out mode carries: each is
// given back once no subscriber can read it any more.
//
// Channels. A fan-out publisher writes the record of a spilled message into
// the channel of every live subscriber, and each channel position that gets
// it owns one reference of its pool slot (the publisher takes one for each
// before it writes it, and gives the allocation's back once all are written).
// Whoever sets kSpillTakenBit in the position's sequence word (complete at
// 2q) owns that reference from then on: the subscriber that reads the
// message, which gives it back once read; a subscriber that leaves with it
// unread (let_go_on_leaving), or the one that takes its endpoint over after
// it was killed; or the publisher, which lets it go unread when
// it writes the slot over (its subscriber was lapped), when the subscriber
// left or passed it over, when it keeps more than its limit, or when its
// handle drops. The publisher keeps, oldest first, where each of its spilled
// messages went (FanoutSpills), so that it can let the oldest go.
//
// Ring. A topic in fan-out mode still carries in its ring what publishers
// placed there before they followed the switch, which each subscriber reads
// from a position of its own, leaving the records in place. Each subscriber
// endpoint says where it reads (FanoutRingReads); the records below every
// live subscriber's position are released by whoever sees them first, and
// the topic's tail is raised there: that is where its subscribers stand. (Of
// the last subscriber to leave, what it read stays for one that joins alone
// later, which reads the ring from the topic's tail, as any ring's.)
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "memory/tensor_pool.hpp"
#include "sys/current_pid.hpp"
#include "topic/fanout_region.hpp"
#include "topic/keepalive.hpp"
#include "topic/spill.hpp"

namespace tavik {

// Takes over the reference of the spill record at channel position `q`,
// whose sequence word is `seq`: true when the caller now owns it.
inline bool take_channel_record(std::atomic<uint64_t>& seq, uint64_t q) noexcept {
    uint64_t complete = 2 * q;
    return seq.compare_exchange_strong(complete, complete | kSpillTakenBit, std::memory_order_acq_rel,
                                       std::memory_order_acquire);
}

// The spill record a serialized channel slot holds (the u32 40, then the
// record), if it holds one.
std::optional<SpillRecord> channel_spill_record(const uint8_t* slot) noexcept;

class FanoutSpills {
public:
    // Where one spilled message went: the channel position of each
    // subscriber endpoint it was written to.
    struct Sent {
        SpillRecord record;
        uint32_t channels = 0;  // bit s: written to subscriber endpoint s, at at[s]
        std::array<uint64_t, kFanoutEndpoints> at{};
    };

    FanoutSpills() = default;
    FanoutSpills(FanoutSpills&&) noexcept = default;
    FanoutSpills& operator=(FanoutSpills&&) = delete;
    FanoutSpills(const FanoutSpills&) = delete;

    // Whether the messages are this process's to let go (not a fork()
    // parent's, whatever the child's pid: the owner is a sys::process_token).
    bool mine() const noexcept { return owner_ == sys::process_token(); }
    size_t size() const noexcept { return count_; }

    // Lets go of the oldest messages no subscriber can read any more (its
    // subscriber left, or passed it over), and forgets those read already.
    // `f` and `p`: the publisher's region and endpoint; `pool`: the topic's.
    void settle(const ShmFanoutRing& f, uint32_t p, TensorPool& pool) noexcept;
    // The limit for the next spill of `bytes` bytes into `pool`: `limit`, or
    // what is kept now when one more would leave less than 1 /
    // kSpillRoomShare of the pool free (the pool is looked at again a few
    // spills later).
    uint64_t limit_for(uint64_t limit, const TensorPool& pool, uint64_t bytes) noexcept;
    // Lets go of the oldest until fewer than `limit` are kept.
    void let_go_below(uint64_t limit, const ShmFanoutRing& f, uint32_t p, TensorPool& pool) noexcept;
    // Appends `sent`, then lets go of the oldest while more than `limit` are
    // kept or more than the pool's bytes less the share kept free (the
    // newest always stays).
    void push(const Sent& sent, uint64_t limit, const ShmFanoutRing& f, uint32_t p, TensorPool& pool);
    // Lets go of every one.
    void let_go_all(const ShmFanoutRing& f, uint32_t p, TensorPool& pool) noexcept;

private:
    void pop_oldest(bool let_go, const ShmFanoutRing& f, uint32_t p, TensorPool& pool) noexcept;

    std::vector<Sent> ring_;
    uint64_t owner_ = sys::process_token();
    size_t first_ = 0;
    size_t count_ = 0;
    uint64_t bytes_ = 0;
    KeepRoom room_;  // the watch of the pool's free room (limit_for)
};

class RingTopic;

namespace dispatch {

// A publisher about to write position `h` of channel `ch` of `f`: lets go of
// the spill record the slot still holds unread from an earlier lap.
void let_go_of_overwritten(RingTopic& r, const ShmFanoutRing& f, const FanoutChannel& ch, uint64_t h) noexcept;

// A fan-out subscriber's receive: says where it reads the ring, and lets go
// of the ring's records below every live subscriber's position.
void note_ring_read(RingTopic& r, ShmFanoutRing& f) noexcept;

// As a handle drops: a publisher lets go of the spilled messages its
// subscribers have not read, and a subscriber gives up its endpoint.
void let_go_on_leaving(RingTopic& r) noexcept;
// Gives up the subscriber endpoint this process holds, if any, letting go
// of what its channels still hold for it, and of the ring's records below
// the other subscribers' positions.
void give_up_subscriber_endpoint(RingTopic& r) noexcept;
// After `f` claimed a subscriber endpoint: lets go of what its channels hold
// below where it starts to read (a killed former holder's unread messages).
void took_subscriber_endpoint(RingTopic& r, ShmFanoutRing& f) noexcept;

}  // namespace dispatch
}  // namespace tavik

// ShmFanoutRing: a handle's view of a topic's fan-out region, with the
// publisher and subscriber endpoints it has claimed.
//
// Endpoints are claimed through lock files "tavik.<topic>.fanout.<pub|sub>.<i>.lock"
// in the namespace's "fanout_locks" directory: the holder of the exclusive
// lock of index i owns endpoint i, which makes it the only writer (publisher)
// or the only reader (subscriber) of its channels. The live masks in the
// region tell publishers which subscribers to write to, and subscribers which
// publishers' channels to read. Dropping the ring clears its live bits (a
// publisher's only once its subscribers have read all it wrote to them) and
// removes its lock files, while still holding them
// (in the process that claimed them: a fork child leaves the parent's
// endpoints alone); a claimant that locks a file only after it was removed
// sees that and claims the index afresh. A process that dies leaves its bits
// set and its files unlocked: a later claimant of an index takes its file
// over with it, and the topic's last holder removes the files nobody took
// (remove_abandoned_fanout_locks), and the region itself where the last
// process that held it was killed (remove_abandoned_fanout_region).
//
// A channel's head is written by its publisher endpoint and its tail by its
// subscriber endpoint, and each endpoint keeps its own position beside the
// shared word: where it writes or reads next. A head or tail another process
// wrote over is never followed (the next message written or read puts it
// right); a reader trusts a head more than a channel ahead of it only when
// the slot before that head holds that position (its publisher writes in
// order, so every position before it was written too).
//
// The region is large (256 channels of capacity x slot size each, 2.1 GB at
// the default capacity of a serialized topic, and the tiers past them that
// messages longer than a slot need, fanout_layout.hpp) and sparse: a handle
// maps only the control block at first, each channel it writes or reads when
// it first uses it, and each part of a tier when a message first needs it,
// reserving the pages in the file before it maps them. A channel whose pages
// or address space cannot be had is refused (and tried again after a
// second); what was refused, and why, is kept for the caller to report.
#pragma once

#include <array>
#include <bitset>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "sys/file_lock.hpp"
#include "sys/mapping.hpp"
#include "topic/fanout_layout.hpp"
#include "topic/shm_region.hpp"
#include "topic/spill.hpp"

namespace tavik {

// A channel slot's sequence word as its writer left it (fanout_layout.hpp):
// kSpillTakenBit, set beside it once the spill record the slot holds was
// read or let go, says nothing of the position written there.
inline uint64_t fanout_written_word(const std::atomic<uint64_t>& seq) noexcept {
    return seq.load(std::memory_order_acquire) & ~kSpillTakenBit;
}

// One channel's addresses.
struct FanoutChannel {
    FanoutChannelHeader* cursors;
    uint8_t* slots;
    std::atomic<uint64_t>* sequences;
    // Where the channel's part of each tier starts (fanout_layout.hpp), by
    // tier, from 1; those this handle has not made usable are null.
    uint8_t* const* tiers = nullptr;

    uint8_t* slot(uint64_t i, uint32_t slot_size) const noexcept { return slots + i * slot_size; }
};

class ShmFanoutRing {
public:
    // Lays out a region this process created.
    [[nodiscard]] static TResult<ShmFanoutRing> init_owner(std::shared_ptr<ShmRegion> region, uint32_t type_size,
                                                           bool plain, uint64_t capacity);
    // Validates a region another process created (waiting up to about 2 s for
    // its magic).
    [[nodiscard]] static TResult<ShmFanoutRing> attach(std::shared_ptr<ShmRegion> region, bool plain,
                                                       uint32_t type_size);
    // Creates or opens "<topic>_fanout" and lays it out or validates it.
    [[nodiscard]] static TResult<ShmFanoutRing> open(std::string_view topic, uint32_t type_size, bool plain,
                                                     uint64_t capacity);

    ShmFanoutRing(ShmFanoutRing&& o) noexcept;
    ShmFanoutRing& operator=(ShmFanoutRing&&) = delete;
    ~ShmFanoutRing();

    FanoutControl& control() const noexcept {
        return *reinterpret_cast<FanoutControl*>(base_ + kFanoutControlOffset);
    }
    FanoutRingReads& ring_reads() const noexcept {
        return *reinterpret_cast<FanoutRingReads*>(base_ + kFanoutRingReadsOffset);
    }
    // The addresses of channel (p, s): only of a channel ensure_channel made
    // usable.
    FanoutChannel channel(uint32_t p, uint32_t s) const noexcept;
    uint32_t capacity() const noexcept { return capacity_; }
    uint64_t mask() const noexcept { return mask_; }
    uint32_t slot_size() const noexcept { return slot_size_; }
    bool plain() const noexcept { return plain_; }
    // The fan-out region's file.
    ShmRegion& region() const noexcept { return *region_; }

    // The claimed endpoints.
    std::optional<uint32_t> publisher() const noexcept;
    std::optional<uint32_t> subscriber() const noexcept;
    // Claims a publisher endpoint unless one is held; false when all 16 are
    // live or no lock file could be opened (see endpoint_open_failure).
    bool claim_publisher(std::string_view topic);
    // Claims a subscriber endpoint unless one is held and moves its channels'
    // tails to their heads; false as claim_publisher.
    bool register_subscriber_locked(std::string_view topic);
    // Moves the held subscriber endpoint's channels' tails to their heads
    // (it starts with the next message of every publisher): what they held
    // is passed over, neither read nor counted.
    void start_at_next_messages() noexcept;
    // Why the last claim that failed could not open a lock file (the process
    // at its open-files limit, say); nothing when its indices were all live.
    const std::optional<sys::SysError>& endpoint_open_failure() const noexcept { return endpoint_failure_; }
    // Whether a live subscriber has not read all that publisher endpoint `p`
    // wrote to it (of the channels this handle wrote).
    bool has_unread_messages(uint32_t p) const noexcept;
    // Gives up the subscriber endpoint, if one is held.
    void give_up_subscriber() noexcept { release(subscriber_, control().live_subscribers); }
    // Whether this process holds the subscriber endpoint (not a fork() child
    // that inherited it).
    bool subscriber_held_here() const noexcept { return subscriber_ && subscriber_->lock.owned_here(); }
    // How many of the subscriber endpoints in the mask `endpoints` a live
    // process holds (its lock file locked): the live bit of a subscriber
    // killed outright stays set until another takes its index over, and
    // what its channel could not take is no subscriber's loss. Each answer
    // is kept for a second while the endpoint names the same process.
    uint32_t held_subscribers(uint64_t endpoints) noexcept;

    // Makes channel (p, s) usable by this handle the first time it writes or
    // reads it: its pages reserved in the file, then mapped. A channel that
    // has carried no message yet and needs more room than the file system
    // has left is refused before any of its pages is taken (ENOSPC). False
    // when it cannot be done (the failure is kept, see take_channel_failure),
    // and without trying again for a second after a refusal, unless `now`
    // and the refusal was for want of room (the pages may have been reserved
    // by another process since); the caller then leaves the channel alone.
    bool ensure_channel(uint32_t p, uint32_t s, bool now = false) noexcept;
    // Whether ensure_channel made channel (p, s) usable by this handle.
    bool channel_usable(uint32_t p, uint32_t s) const noexcept {
        const auto& v = views_[p * kFanoutEndpoints + s];
        return v && v->start != nullptr;
    }
    // The head and tail of channel (p, s), also where the channel itself
    // could not be made usable (their page is reserved and mapped on its
    // own); null when not even that can be done.
    FanoutChannelHeader* channel_cursors(uint32_t p, uint32_t s) noexcept;

    // Why a channel was refused: its reservation or its mapping failed.
    struct ChannelFailure {
        uint32_t publisher = 0;
        uint32_t subscriber = 0;
        uint64_t bytes = 0;
        bool mapping = false;  // the mapping failed (else the reservation)
        int code = 0;          // the OS error
    };
    // The newest refusal not taken yet.
    std::optional<ChannelFailure> take_channel_failure() noexcept { return std::exchange(failure_, std::nullopt); }
    // The bytes of one channel: what each publisher and subscriber pair takes
    // before any tier (fanout_layout.hpp).
    uint64_t channel_bytes() const noexcept { return stride_; }

    // Makes the first `bytes` of every slot of channel (p, s), a usable one,
    // usable by this handle: the tiers they reach reserved in the file and
    // mapped. The publisher (`publisher`) reserves them first, and raises the
    // channel's tier count once they are (or the bytes each slot holds,
    // where it reserved only part of the last tier), which a subscriber's
    // `bytes` must stay within (a length its publisher never made room for
    // is not one it wrote); what the channel's publisher has not reserved of
    // a tier takes at most half the room the file system has left: where the
    // whole tier would take more, only as much of each slot's part of it as
    // that allows, when that holds the message. False when it cannot be
    // done: the failure is kept (see take_channel_failure) where a tier
    // could not be reserved or mapped; none where `bytes` are more than any
    // slot holds, or than the channel's publisher made room for.
    bool ensure_slot_bytes(uint32_t p, uint32_t s, uint64_t bytes, bool publisher) noexcept {
        return bytes <= slot_size_ || grow_slot_bytes(p, s, bytes, publisher);
    }
    // The bytes each slot of channel (p, s) holds once `tiers` tiers are
    // usable.
    uint64_t slot_bytes(uint32_t tiers) const noexcept { return uint64_t{slot_size_} << tiers; }
    // Copies `n` bytes into slot `i` of channel `ch` from its byte `at` on,
    // and out of it, across the tiers ensure_slot_bytes made usable for them.
    void put(const FanoutChannel& ch, uint64_t i, uint64_t at, const uint8_t* from, uint64_t n) const noexcept;
    void get(const FanoutChannel& ch, uint64_t i, uint64_t at, uint8_t* to, uint64_t n) const noexcept;

    // Rotating start of the receive scan, per subscriber endpoint.
    std::array<uint64_t, kFanoutEndpoints> cursors{};

    // Where this handle's publisher endpoint writes next in its channel to
    // subscriber `s` (a usable channel): from its first write on, its own
    // count; before that, where the channel's last writer left it
    // (written_end).
    uint64_t write_position(uint32_t s) noexcept;
    // After a message was written at write_position(s).
    void wrote(uint32_t s) noexcept { ++write_at_[s]; }
    // Where this handle's subscriber endpoint reads next in the channel of
    // publisher `m`, and its move to `e`, which the channel's tail (`c`)
    // follows for the publisher.
    uint64_t read_position(uint32_t m) const noexcept { return read_at_[m]; }
    void set_read_position(FanoutChannelHeader& c, uint32_t m, uint64_t e) noexcept {
        read_at_[m] = e;
        // Pairs with the acquire load of the tail by the channel's publisher.
        c.tail.store(e, std::memory_order_release);
    }
    // Whether head `h` of channel `ch` is one its publisher wrote: the slot
    // of position h - 1 holds that position, and the one of position h an
    // earlier lap (or h, still being written).
    bool head_written(const FanoutChannel& ch, uint64_t h) const noexcept;
    // Whether a reader at `e` of channel `ch` (head `h`) was lapped: the
    // head is more than a channel ahead, and its publisher wrote there (the
    // slot of position h - 1 holds it or a later lap). A head written over
    // further on is not followed: what stands at the reader's position is
    // read, and the publisher puts the head right.
    bool lapped(const FanoutChannel& ch, uint64_t e, uint64_t h) const noexcept {
        return h - e > capacity_ && h < kFanoutPositionLimit &&
               fanout_written_word(ch.sequences[(h - 1) & mask_]) >= 2 * (h - 1);
    }
    // Where the writer of channel `ch` (head `h`) goes on: at `h` when its
    // publisher wrote it, else after the newest message the slots hold.
    uint64_t written_end(const FanoutChannel& ch, uint64_t h) const noexcept;

private:
    struct Endpoint {
        uint32_t index;
        sys::FileLock lock;
        std::filesystem::path file;  // the lock file, removed when the endpoint is given up
    };
    // This handle's mappings of one channel.
    struct ChannelView {
        sys::Mapping whole;  // the channel, once ensure_channel made it usable
        uint8_t* start = nullptr;
        sys::Mapping cursor_page;  // the page of its head and tail alone, before that
        FanoutChannelHeader* cursors = nullptr;
        // Its parts of the tiers made usable, 1 to `tiers` (ensure_slot_bytes),
        // and the first `part` bytes of each slot's part of the tier past
        // them, where only those were reserved (that tier is mapped whole).
        uint32_t tiers = 0;
        uint64_t part = 0;
        std::array<sys::Mapping, kFanoutMaxTiers + 1> tier_maps;
        std::array<uint8_t*, kFanoutMaxTiers + 1> tier_at{};
    };
    // ensure_slot_bytes for more than a slot's first bytes.
    bool grow_slot_bytes(uint32_t p, uint32_t s, uint64_t bytes, bool publisher) noexcept;
    // Where channel k's part of tier `t` lies in the file: false when it
    // lies beyond what a file offset holds.
    bool tier_span(uint32_t k, uint32_t t, uint64_t& offset, uint64_t& len) const noexcept;
    // Each piece of bytes [at, at + n) of slot i of channel `ch`: its address,
    // its offset in the n bytes and its length.
    template <class Piece>
    void each_piece(const FanoutChannel& ch, uint64_t i, uint64_t at, uint64_t n, Piece&& piece) const noexcept;
    ShmFanoutRing(std::shared_ptr<ShmRegion> region, bool plain);
    uint64_t channel_offset(uint32_t k) const noexcept { return kFanoutChannelsOffset + uint64_t{k} * stride_; }
    // The view of channel k, made empty on first use; null when it cannot be
    // allocated.
    ChannelView* view(uint32_t k) noexcept;
    // A channel this handle now reads and whose tail it could not move to its
    // head when it subscribed: moved now (see start_at_next_messages).
    void settle_tail(uint32_t k, FanoutChannelHeader& c) noexcept;
    bool refuse(uint32_t k, bool mapping, int code) noexcept;
    // Takes a checked geometry as the ring's.
    void build_views(const FanoutGeometry& g) noexcept;
    void release(std::optional<Endpoint>& e, std::atomic<uint64_t>& live) noexcept;

    std::shared_ptr<ShmRegion> region_;
    uint8_t* base_ = nullptr;
    uint64_t stride_ = 0;
    uint64_t region_size_ = 0;  // where the tiers begin
    uint64_t mask_ = 0;
    uint32_t capacity_ = 0;
    uint32_t slot_size_ = 0;
    bool plain_ = false;
    std::optional<Endpoint> publisher_;
    std::optional<Endpoint> subscriber_;
    std::array<std::unique_ptr<ChannelView>, kFanoutEndpoints * kFanoutEndpoints> views_;
    std::bitset<kFanoutEndpoints * kFanoutEndpoints> refused_;    // not tried again before retry_at_ms_
    std::bitset<kFanoutEndpoints * kFanoutEndpoints> no_room_;    // refused: their pages could not be reserved
    std::bitset<kFanoutEndpoints * kFanoutEndpoints> tail_unset_;  // see settle_tail
    // The endpoints' own positions (see the header): by subscriber index for
    // the publisher endpoint, by publisher index for the subscriber one.
    std::array<uint64_t, kFanoutEndpoints> write_at_{};
    std::bitset<kFanoutEndpoints> write_known_;
    std::array<uint64_t, kFanoutEndpoints> read_at_{};
    // What held_subscribers last found of each subscriber endpoint.
    struct HeldSeen {
        uint64_t at_ms = 0;
        uint32_t pid = 0;
        bool held = true;
    };
    std::array<HeldSeen, kFanoutEndpoints> held_seen_{};
    std::string topic_;  // the topic's name, for its endpoints' lock files
    uint64_t retry_at_ms_ = 0;
    std::optional<ChannelFailure> failure_;
    std::optional<sys::SysError> endpoint_failure_;
};

// The geometry words of a fan-out control block, each read once.
struct FanoutStoredGeometry {
    uint32_t publishers = 0;
    uint32_t subscribers = 0;
    uint32_t capacity = 0;
    uint32_t slot_size = 0;
    uint64_t stride = 0;
    uint32_t mask = 0;
    uint64_t region_size = 0;

    static FanoutStoredGeometry read(const FanoutControl& c) noexcept;
};

// Why `stored` is not the layout this build defines for `type_size`-byte
// values (plain or serialized) in a mapping of `mapped` bytes: 16 x 16
// endpoints, a power-of-two capacity of at least 16 with its mask, and the
// slot size, stride and region size that capacity gives. Nothing when it is.
std::optional<std::string> fanout_geometry_fault(const FanoutStoredGeometry& stored, uint32_t type_size, bool plain,
                                                 uint64_t mapped);

// Claims the first free endpoint index of one direction: its lock file taken
// exclusively, its live bit set and its pid recorded. Nothing when all 16
// are held, or when no lock file could be opened: `open_failure` (when given)
// then says why the first one could not. `ring_reads` (when given): the
// index's word there is cleared before its live bit is set.
std::optional<std::pair<uint32_t, sys::FileLock>> claim_endpoint_locked(
    std::string_view topic, std::atomic<uint64_t>& live, std::atomic<uint32_t>* pids, uint32_t count, bool publisher,
    std::optional<sys::SysError>* open_failure = nullptr, FanoutRingReads* ring_reads = nullptr);

// The path of that lock file in this namespace.
std::filesystem::path fanout_lock_path(std::string_view topic, bool publisher, uint32_t index);

// The lock file of an endpoint: fanout_locks/tavik.<topic>.fanout.<pub|sub>.<i>.lock,
// the topic with every byte other than ASCII letters, digits, "_", "-" and
// "." replaced by "_".
std::string fanout_lock_file_name(std::string_view topic, bool publisher, uint32_t index);

// Removes the endpoint lock files of `topic` that no process holds: those
// of participants killed outright, which no later claimant took over (what
// the last holder of the topic does once the topic file is gone). A lock
// file is removed only while this call holds it exclusively and its path
// still names it, as an ending holder removes its own; a held one (a live
// participant's) stays.
void remove_abandoned_fanout_locks(std::string_view topic) noexcept;

// Removes the fan-out region of `topic` ("<topic>_fanout") and its meta file
// when no process holds the region: one that subscribers killed outright
// held last, while a topic's other participants never took it (what the
// last holder of the topic does once the topic file is gone). Removed only
// while this call holds the region exclusively and its path still names
// it, as an ending holder removes it; one a live process holds stays.
void remove_abandoned_fanout_region(std::string_view topic) noexcept;

// Whether an endpoint-exhaustion warning for `topic` may be emitted now: at
// most one per 60 s per topic and process (publishers and subscribers share).
bool should_report_endpoint_exhaustion(std::string_view topic);

}  // namespace tavik

#include "topic/fanout_region.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "sys/current_pid.hpp"
#include "sys/file_space.hpp"
#include "sys/held_file.hpp"
#include "sys/fork_safe.hpp"
#include "sys/private_fs.hpp"
#include "sys/process_wide.hpp"
#include "sys/file_lock.hpp"
#include "sys/open_file.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys/topic_meta.hpp"
#include "topic/mono_time.hpp"

namespace tavik {

namespace {
constexpr auto acq_rel = std::memory_order_acq_rel;
constexpr uint64_t kExhaustionReportIntervalMs = 60'000;
constexpr uint64_t kMagicWaitMs = 1000;
// How long a refused channel is left alone: trying to reserve its pages when
// the file system is full costs the kernel the whole attempt each time.
constexpr uint64_t kChannelRetryMs = 1000;
// A page, which a slot's part of a tier may share with the next slot's, and
// what such a part reserved only in part is a multiple of.
constexpr uint64_t kPageBytes = 4096;
constexpr uint64_t kPartAlignment = 64;

TavikError fanout_error(std::string text) {
    return CommunicationError::TopicCreationFailed{"fan-out region", std::move(text)};
}

uint64_t next_power_of_two(uint64_t v) noexcept {
    uint64_t p = 1;
    while (p < v) {
        if (p > (uint64_t{1} << 62)) return 0;
        p <<= 1;
    }
    return p;
}

bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) noexcept { return !__builtin_mul_overflow(a, b, &out); }

// Waits for the creator's magic: spins with a hint, looks at the clock every
// 4096 spins and yields after 1,000,000; gives up once a whole second passed
// since the start. Nothing while another nonzero value stands there.
bool wait_for_magic(const FanoutControl& c, std::string& failure) {
    const uint64_t start = monotonic_ms();
    uint64_t spins = 0;
    for (;;) {
        const uint64_t m = c.magic.load(std::memory_order_acquire);
        if (m == kFanoutMagic) return true;
        if (m != 0) {
            failure = fmt::format("fan-out region has a foreign magic {:#x}", m);
            return false;
        }
        __builtin_ia32_pause();
        if (++spins % 4096 == 0) {
            const uint64_t now = monotonic_ms();
            if (now > start && now - start > kMagicWaitMs) {
                failure = "fan-out region was not initialised in time";
                return false;
            }
        }
        if (spins >= 1'000'000) {
            ::sched_yield();
            spins = 0;
        }
    }
}
}  // namespace

std::optional<FanoutGeometry> FanoutGeometry::compute(uint32_t type_size, bool plain, uint64_t capacity) noexcept {
    FanoutGeometry g;
    if (plain) {
        if (type_size > kFanoutMaxPlainSlot) return std::nullopt;
        g.slot_size = static_cast<uint32_t>(std::max<uint64_t>(next_power_of_two(type_size), 8));
    } else {
        g.slot_size = kFanoutSerializedSlot;
    }
    const uint64_t c = std::max<uint64_t>(next_power_of_two(capacity), kFanoutMinCapacity);
    if (c == 0 || c - 1 >= UINT32_MAX) return std::nullopt;
    g.capacity = static_cast<uint32_t>(c);
    uint64_t per = 0;
    if (!mul_ok(c, uint64_t{g.slot_size} + 8, per) || per > UINT64_MAX - kFanoutChannelHeaderBytes) return std::nullopt;
    g.stride = per + kFanoutChannelHeaderBytes;
    uint64_t all = 0;
    if (!mul_ok(uint64_t{kFanoutEndpoints} * kFanoutEndpoints, g.stride, all) || all > UINT64_MAX - kFanoutChannelsOffset)
        return std::nullopt;
    g.region_size = all + kFanoutChannelsOffset;
    return g;
}

ShmFanoutRing::ShmFanoutRing(std::shared_ptr<ShmRegion> region, bool plain)
    : region_(std::move(region)), base_(region_->base()), plain_(plain) {}

ShmFanoutRing::ShmFanoutRing(ShmFanoutRing&& o) noexcept
    : cursors(o.cursors),
      region_(std::move(o.region_)),
      base_(o.base_),
      stride_(o.stride_),
      region_size_(o.region_size_),
      mask_(o.mask_),
      capacity_(o.capacity_),
      slot_size_(o.slot_size_),
      plain_(o.plain_),
      publisher_(std::move(o.publisher_)),
      subscriber_(std::move(o.subscriber_)),
      views_(std::move(o.views_)),
      refused_(o.refused_),
      no_room_(o.no_room_),
      tail_unset_(o.tail_unset_),
      write_at_(o.write_at_),
      write_known_(o.write_known_),
      read_at_(o.read_at_),
      held_seen_(o.held_seen_),
      topic_(std::move(o.topic_)),
      retry_at_ms_(o.retry_at_ms_),
      failure_(o.failure_),
      endpoint_failure_(std::move(o.endpoint_failure_)) {
    o.publisher_.reset();
    o.subscriber_.reset();
}

ShmFanoutRing::~ShmFanoutRing() {
    if (!region_) return;
    release(publisher_, control().live_publishers);
    release(subscriber_, control().live_subscribers);
}

void ShmFanoutRing::release(std::optional<Endpoint>& e, std::atomic<uint64_t>& live) noexcept {
    if (!e) return;
    // A fork child's inherited endpoint stays live: it is the parent's.
    if (e->lock.owned_here()) {
        // A publisher's messages that a subscriber has not read yet stay
        // readable: its endpoint stays marked live for the subscribers' scan,
        // naming no process, and a later claimant of the index (this
        // process's too) carries its channels on.
        if (&e == &publisher_ && has_unread_messages(e->index)) {
            // Pairs with the acquire loads of the pid array by later claimants.
            control().publisher_pids[e->index].store(0, std::memory_order_release);
        } else {
            live.fetch_and(~(uint64_t{1} << e->index), acq_rel);
        }
        // Removed while still locked; see the header. The lock file is judged
        // by the file locked, not by what its number names now (the program
        // may have closed it and opened a file of its own there).
        if (e->lock.locks_file_at(e->file)) (void)::unlink(e->file.c_str());
        e.reset();  // unlocks and closes the lock file
        sys::remove_empty_dirs(sys::shm_base_dir() / sys::kFanoutLocksDir);
        return;
    }
    e.reset();
}

bool ShmFanoutRing::has_unread_messages(uint32_t p) const noexcept {
    const uint64_t subscribers = control().live_subscribers.load(std::memory_order_acquire);
    for (uint32_t s = 0; s < kFanoutEndpoints; ++s) {
        // Only channels this handle wrote: the others it has no pages of.
        const auto& v = views_[p * kFanoutEndpoints + s];
        if ((subscribers >> s & 1) == 0 || !v || v->start == nullptr) continue;
        const FanoutChannel ch = channel(p, s);
        if (ch.cursors->head.load(std::memory_order_acquire) != ch.cursors->tail.load(std::memory_order_acquire))
            return true;
    }
    return false;
}

void ShmFanoutRing::build_views(const FanoutGeometry& g) noexcept {
    capacity_ = g.capacity;
    mask_ = uint64_t{g.capacity} - 1;
    slot_size_ = g.slot_size;
    stride_ = g.stride;
    region_size_ = g.region_size;
}

FanoutChannel ShmFanoutRing::channel(uint32_t p, uint32_t s) const noexcept {
    const ChannelView& v = *views_[p * kFanoutEndpoints + s];
    uint8_t* slots = v.start + kFanoutChannelHeaderBytes;
    return FanoutChannel{reinterpret_cast<FanoutChannelHeader*>(v.start), slots,
                         reinterpret_cast<std::atomic<uint64_t>*>(slots + uint64_t{capacity_} * slot_size_),
                         v.tier_at.data()};
}

bool ShmFanoutRing::tier_span(uint32_t k, uint32_t t, uint64_t& offset, uint64_t& len) const noexcept {
    // Channel k's part: capacity x S x 2^(t-1) bytes, after the 256 parts of
    // every tier below t (256 x capacity x S x (2^(t-1) - 1) bytes).
    if (t == 0 || t > kFanoutMaxTiers) return false;
    const uint64_t per_slot = uint64_t{slot_size_} << (t - 1);
    uint64_t below = 0;
    uint64_t before = 0;
    uint64_t own = 0;
    if (!mul_ok(uint64_t{capacity_}, per_slot, len) ||
        !mul_ok(uint64_t{capacity_} * slot_size_, (uint64_t{1} << (t - 1)) - 1, below) ||
        !mul_ok(below, uint64_t{kFanoutEndpoints} * kFanoutEndpoints, before) || !mul_ok(len, k, own))
        return false;
    if (before > UINT64_MAX - region_size_ || own > UINT64_MAX - region_size_ - before) return false;
    offset = region_size_ + before + own;
    return offset <= UINT64_MAX - len;
}

template <class Piece>
void ShmFanoutRing::each_piece(const FanoutChannel& ch, uint64_t i, uint64_t at, uint64_t n,
                               Piece&& piece) const noexcept {
    const uint64_t size = slot_size_;
    for (uint64_t done = 0; done < n;) {
        const uint64_t o = at + done;
        uint8_t* where = nullptr;
        uint64_t room = 0;
        if (o < size) {
            where = ch.slot(i, slot_size_) + o;
            room = size - o;
        } else {
            // Tier t holds bytes [S x 2^(t-1), S x 2^t) of each slot, S x
            // 2^(t-1) of them.
            const auto t = static_cast<uint32_t>(std::bit_width(o / size));
            const uint64_t low = size << (t - 1);
            where = ch.tiers[t] + i * low + (o - low);
            room = 2 * low - o;
        }
        const uint64_t m = std::min(room, n - done);
        piece(where, done, m);
        done += m;
    }
}

void ShmFanoutRing::put(const FanoutChannel& ch, uint64_t i, uint64_t at, const uint8_t* from,
                        uint64_t n) const noexcept {
    each_piece(ch, i, at, n, [&](uint8_t* where, uint64_t done, uint64_t m) { std::memcpy(where, from + done, m); });
}

void ShmFanoutRing::get(const FanoutChannel& ch, uint64_t i, uint64_t at, uint8_t* to, uint64_t n) const noexcept {
    each_piece(ch, i, at, n, [&](uint8_t* where, uint64_t done, uint64_t m) { std::memcpy(to + done, where, m); });
}

bool ShmFanoutRing::grow_slot_bytes(uint32_t p, uint32_t s, uint64_t bytes, bool publisher) noexcept {
    const uint32_t k = p * kFanoutEndpoints + s;
    ChannelView* v = views_[k].get();
    if (v == nullptr || v->start == nullptr) return false;
    if (bytes <= slot_bytes(v->tiers) + v->part) return true;
    // The fewest tiers t with S x 2^t >= bytes.
    const auto needed = static_cast<uint32_t>(std::bit_width((bytes - 1) / slot_size_));
    if (needed > kFanoutMaxTiers) return false;
    FanoutChannelHeader& c = *v->cursors;
    // What the channel's publisher reserved of each slot: its whole tiers,
    // and the part of the tier past them where it reserved only part of it.
    // Pairs with the release stores below by the channel's publisher.
    const uint32_t known = c.tiers.load(std::memory_order_acquire);
    const uint64_t reserved =
        std::max(known <= kFanoutMaxTiers ? slot_bytes(known) : 0, c.reserved_bytes.load(std::memory_order_acquire));
    if (!publisher && bytes > reserved) return false;
    // A tier that cannot be had is kept as the channel's failure, with what
    // the channel would take with the message: its first bytes, its tiers
    // below the tier of `len` bytes (as much as that tier, less one slot's
    // first bytes: S x capacity) and `wanted` bytes of each slot's part of
    // that tier.
    auto refused = [&](bool mapping, int code, uint64_t len, uint64_t wanted) {
        const uint64_t below = len - uint64_t{capacity_} * slot_size_;
        const uint64_t last = uint64_t{capacity_} * wanted;
        const uint64_t all = below > UINT64_MAX - stride_ - last ? UINT64_MAX : stride_ + below + last;
        failure_ = ChannelFailure{p, s, all, mapping, code};
        return false;
    };
    for (uint32_t t = v->tiers + 1; t <= needed; ++t) {
        uint64_t offset = 0;
        uint64_t len = 0;
        if (!tier_span(k, t, offset, len)) return false;
        // Each slot's part of tier t holds as many bytes as the slot below
        // it: how many of them the message needs, and how many the channel's
        // publisher reserved.
        const uint64_t low = slot_bytes(t - 1);
        const uint64_t wanted = std::min(bytes - low, low);
        const uint64_t had = reserved > low ? std::min(reserved - low, low) : 0;
        uint64_t part = publisher ? low : had;
        // Decided before any page is taken, as a ring's growth is: what the
        // channel's publisher has not reserved yet of a tier takes at most
        // half the room left. Where the whole tier would take more, each
        // slot's part is reserved as far as half the room allows, which
        // must hold the message: the largest slots within the bound.
        if (publisher && had < low) {
            const std::optional<uint64_t> room = sys::file_system_room(region_->fd());
            if (room && uint64_t{capacity_} * (low - had) > *room / 2) {
                // Each part may take a page it shares with the next one.
                const uint64_t share = *room / 2 / capacity_;
                const uint64_t more = share > kPageBytes ? (share - kPageBytes) / kPartAlignment * kPartAlignment : 0;
                part = std::min(low, had + more);
                if (part < wanted) return refused(false, ENOSPC, len, wanted);
            }
        }
        const bool whole = part == low;
        sys::SysResult<void> r = whole ? sys::reserve_file_space(region_->fd(), offset, len) : sys::SysResult<void>{};
        for (uint64_t i = 0; !whole && part != 0 && r.ok() && i < capacity_; ++i)
            r = sys::reserve_file_space(region_->fd(), offset + i * low, part);
        if (!r.ok()) return refused(false, r.error().code(), len, wanted);
        if (v->tier_at[t] == nullptr) {
            // Mapped whole: only the bytes reserved are ever touched.
            uint8_t* at = nullptr;
            auto m = region_->map_span(offset, len, at);
            if (!m.ok()) return refused(true, m.error().code(), len, wanted);
            v->tier_maps[t] = std::move(*m);
            v->tier_at[t] = at;
        }
        // Pairs with the acquire loads above by the channel's subscriber.
        if (!whole) {
            v->part = part;
            if (publisher && low + part > c.reserved_bytes.load(std::memory_order_acquire))
                c.reserved_bytes.store(low + part, std::memory_order_release);
            break;
        }
        v->tiers = t;
        v->part = 0;
        if (publisher && t > c.tiers.load(std::memory_order_acquire)) c.tiers.store(t, std::memory_order_release);
    }
    return bytes <= slot_bytes(v->tiers) + v->part;
}

TResult<ShmFanoutRing> ShmFanoutRing::init_owner(std::shared_ptr<ShmRegion> region, uint32_t type_size, bool plain,
                                                 uint64_t capacity) {
    auto g = FanoutGeometry::compute(type_size, plain, capacity);
    if (!g) return err(fanout_error(fmt::format("no fan-out geometry for {}-byte values and capacity {}", type_size, capacity)));
    if (region->len() < kFanoutChannelsOffset || region->file_len() < g->region_size)
        return err(fanout_error("fan-out region is smaller than its geometry"));
    ShmFanoutRing ring(std::move(region), plain);
    FanoutControl& c = ring.control();
    c.publishers = kFanoutEndpoints;
    c.subscribers = kFanoutEndpoints;
    c.capacity = g->capacity;
    c.slot_size = g->slot_size;
    c.stride = g->stride;
    c.mask = g->capacity - 1;
    c.region_size = g->region_size;
    c.live_publishers.store(0, std::memory_order_relaxed);
    c.live_subscribers.store(0, std::memory_order_relaxed);
    for (uint32_t i = 0; i < kFanoutEndpoints; ++i) {
        c.publisher_pids[i].store(0, std::memory_order_relaxed);
        c.subscriber_pids[i].store(0, std::memory_order_relaxed);
    }
    ring.build_views(*g);
    // The channels of a file this process just created read as zero already
    // (heads, tails and sequence words alike): they are left untouched, and
    // unmapped, so their pages are only taken when a channel comes into use.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Pairs with the acquire load of the magic in attach().
    c.magic.store(kFanoutMagic, std::memory_order_release);
    return ring;
}

std::optional<std::string> fanout_geometry_fault(const FanoutStoredGeometry& stored, uint32_t type_size, bool plain,
                                                 uint64_t file_len) {
    if (stored.publishers != kFanoutEndpoints || stored.subscribers != kFanoutEndpoints)
        return fmt::format("fan-out region declares {} x {} endpoints, not {} x {}", stored.publishers,
                           stored.subscribers, kFanoutEndpoints, kFanoutEndpoints);
    const uint64_t cap = stored.capacity;
    if (cap < kFanoutMinCapacity || (cap & (cap - 1)) != 0 || stored.mask != cap - 1)
        return fmt::format("fan-out region declares capacity {} with mask {:#x}", cap, stored.mask);
    // The rest of the layout follows from the type and the capacity.
    auto g = FanoutGeometry::compute(type_size, plain, cap);
    if (!g || g->capacity != cap)
        return fmt::format("no fan-out geometry for {}-byte values and capacity {}", type_size, cap);
    if (stored.slot_size != g->slot_size || stored.stride != g->stride || stored.region_size != g->region_size)
        return fmt::format(
            "fan-out region declares slot size {}, stride {} and size {}; capacity {} of {}-byte values needs {}, {} "
            "and {}",
            stored.slot_size, stored.stride, stored.region_size, cap, type_size, g->slot_size, g->stride,
            g->region_size);
    if (file_len < g->region_size)
        return fmt::format("fan-out region of {} bytes lies in a file of only {}", g->region_size, file_len);
    return std::nullopt;
}

namespace {
template <class T>
T load_once(const T& word) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}
}  // namespace

FanoutStoredGeometry FanoutStoredGeometry::read(const FanoutControl& c) noexcept {
    // Each word once, whatever another process writes meanwhile: what is
    // checked is what the ring then uses.
    FanoutStoredGeometry g;
    g.publishers = load_once(c.publishers);
    g.subscribers = load_once(c.subscribers);
    g.capacity = load_once(c.capacity);
    g.slot_size = load_once(c.slot_size);
    g.stride = load_once(c.stride);
    g.mask = load_once(c.mask);
    g.region_size = load_once(c.region_size);
    return g;
}

TResult<ShmFanoutRing> ShmFanoutRing::attach(std::shared_ptr<ShmRegion> region, bool plain, uint32_t type_size) {
    const uint64_t len = region->file_len();
    if (region->len() < kFanoutChannelsOffset || len < kFanoutChannelsOffset)
        return err(fanout_error("fan-out region is too small"));
    ShmFanoutRing ring(std::move(region), plain);
    const FanoutControl& c = ring.control();
    std::string failure;
    if (!wait_for_magic(c, failure)) return err(fanout_error(std::move(failure)));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const FanoutStoredGeometry stored = FanoutStoredGeometry::read(c);
    if (auto fault = fanout_geometry_fault(stored, type_size, plain, len))
        return err(fanout_error(fmt::format("fan-out region geometry is invalid: {}", *fault)));
    // Checked above: the layout of exactly these values.
    ring.build_views(*FanoutGeometry::compute(type_size, plain, stored.capacity));
    return ring;
}

TResult<ShmFanoutRing> ShmFanoutRing::open(std::string_view topic, uint32_t type_size, bool plain,
                                           uint64_t capacity) {
    auto g = FanoutGeometry::compute(type_size, plain, capacity);
    if (!g) return err(fanout_error(fmt::format("no fan-out geometry for {}-byte values and capacity {}", type_size, capacity)));
    // Only the control block is reserved and mapped now; see ensure_channel.
    auto region = ShmRegion::open(fmt::format("{}_fanout", topic), g->region_size, kFanoutChannelsOffset,
                                  kFanoutChannelsOffset);
    if (!region.ok()) return err(std::move(region).error());
    auto ring = (*region)->created() ? init_owner(std::move(region).value(), type_size, plain, capacity)
                                     : attach(std::move(region).value(), plain, type_size);
    if (ring.ok()) ring->topic_ = std::string(topic);
    return ring;
}

uint32_t ShmFanoutRing::held_subscribers(uint64_t endpoints) noexcept {
    const uint64_t now = monotonic_ms();
    uint32_t held = 0;
    for (uint32_t s = 0; s < kFanoutEndpoints; ++s) {
        if ((endpoints >> s & 1) == 0) continue;
        // Pairs with the release store of the pid by its claimant.
        const uint32_t pid = control().subscriber_pids[s].load(std::memory_order_acquire);
        HeldSeen& seen = held_seen_[s];
        const bool fresh = seen.at_ms != 0 && now >= seen.at_ms && now - seen.at_ms < kChannelRetryMs && seen.pid == pid;
        if (!fresh) {
            // Its own, or one whose lock file cannot be looked at: held.
            bool is_held = true;
            if (!(subscriber_ && subscriber_->index == s) && !topic_.empty()) {
                auto file = sys::open_regular_file(fanout_lock_path(topic_, false, s), O_RDONLY,
                                                   {"Fan-out lock file"});
                if (!file.ok()) {
                    is_held = file.error().code() != ENOENT;
                } else if (auto taken = sys::try_lock_exclusive(file->get()); taken.ok()) {
                    // A lock taken here goes with the descriptor, closed now.
                    is_held = !*taken;
                }
            }
            seen = HeldSeen{std::max<uint64_t>(now, 1), pid, is_held};
        }
        if (seen.held) ++held;
    }
    return held;
}

ShmFanoutRing::ChannelView* ShmFanoutRing::view(uint32_t k) noexcept {
    if (!views_[k]) views_[k].reset(new (std::nothrow) ChannelView);
    return views_[k].get();
}

bool ShmFanoutRing::refuse(uint32_t k, bool mapping, int code) noexcept {
    const uint64_t now = monotonic_ms();
    refused_.set(k);
    no_room_.set(k, !mapping);
    retry_at_ms_ = now > UINT64_MAX - kChannelRetryMs ? UINT64_MAX : now + kChannelRetryMs;
    failure_ = ChannelFailure{k / kFanoutEndpoints, k % kFanoutEndpoints, stride_, mapping, code};
    return false;
}

void ShmFanoutRing::settle_tail(uint32_t k, FanoutChannelHeader& c) noexcept {
    if (!tail_unset_.test(k)) return;
    tail_unset_.reset(k);
    if (!subscriber_ || subscriber_->index != k % kFanoutEndpoints) return;
    set_read_position(c, k / kFanoutEndpoints, c.head.load(std::memory_order_acquire));
}

bool ShmFanoutRing::head_written(const FanoutChannel& ch, uint64_t h) const noexcept {
    if (h >= kFanoutPositionLimit) return false;
    const uint64_t at = fanout_written_word(ch.sequences[h & mask_]);
    if (h == 0) return at <= 1;
    return (at < 2 * h || at == 2 * h + 1) && fanout_written_word(ch.sequences[(h - 1) & mask_]) == 2 * (h - 1);
}

uint64_t ShmFanoutRing::written_end(const FanoutChannel& ch, uint64_t h) const noexcept {
    if (head_written(ch, h)) return h;
    // Complete words only: a position whose writer ended inside its copy is
    // written again.
    uint64_t end = 0;
    for (uint64_t i = 0; i < capacity_; ++i) {
        const uint64_t w = fanout_written_word(ch.sequences[i]);
        if ((w & 1) == 0 && w != 0 && w / 2 < kFanoutPositionLimit) end = std::max(end, w / 2 + 1);
    }
    return end;
}

uint64_t ShmFanoutRing::write_position(uint32_t s) noexcept {
    if (!write_known_.test(s)) {
        const FanoutChannel ch = channel(*publisher(), s);
        write_at_[s] = written_end(ch, ch.cursors->head.load(std::memory_order_acquire));
        write_known_.set(s);
    }
    return write_at_[s];
}

bool ShmFanoutRing::ensure_channel(uint32_t p, uint32_t s, bool now) noexcept {
    const uint32_t k = p * kFanoutEndpoints + s;
    if (views_[k] && views_[k]->start != nullptr) return true;
    if (refused_.test(k) && !(now && no_room_.test(k)) && monotonic_ms() < retry_at_ms_) return false;
    const uint64_t start = channel_offset(k);
    // Decided before any page is taken: a reservation the file system
    // cannot give whole would take all its room for a moment first. A
    // channel that carried messages has its pages already (its publisher
    // reserved them before it wrote).
    if (sys::file_system_room(region_->fd()).value_or(UINT64_MAX) < stride_) {
        const FanoutChannelHeader* c = channel_cursors(p, s);
        if (c == nullptr || c->head.load(std::memory_order_acquire) == 0) return refuse(k, false, ENOSPC);
    }
    if (auto r = sys::reserve_file_space(region_->fd(), start, stride_); !r.ok())
        return refuse(k, false, r.error().code());
    uint8_t* at = nullptr;
    auto m = region_->map_span(start, stride_, at);
    if (!m.ok()) return refuse(k, true, m.error().code());
    ChannelView* v = view(k);
    if (v == nullptr) return refuse(k, true, ENOMEM);
    v->whole = std::move(*m);
    v->start = at;
    v->cursor_page.reset();
    v->cursors = reinterpret_cast<FanoutChannelHeader*>(at);
    refused_.reset(k);
    no_room_.reset(k);
    settle_tail(k, *v->cursors);
    return true;
}

FanoutChannelHeader* ShmFanoutRing::channel_cursors(uint32_t p, uint32_t s) noexcept {
    const uint32_t k = p * kFanoutEndpoints + s;
    if (views_[k] && views_[k]->cursors != nullptr) return views_[k]->cursors;
    const uint64_t start = channel_offset(k);
    if (!sys::reserve_file_space(region_->fd(), start, kFanoutChannelHeaderBytes).ok()) return nullptr;
    uint8_t* at = nullptr;
    auto m = region_->map_span(start, kFanoutChannelHeaderBytes, at);
    if (!m.ok()) return nullptr;
    ChannelView* v = view(k);
    if (v == nullptr) return nullptr;
    v->cursor_page = std::move(*m);
    v->cursors = reinterpret_cast<FanoutChannelHeader*>(at);
    settle_tail(k, *v->cursors);
    return v->cursors;
}

std::optional<uint32_t> ShmFanoutRing::publisher() const noexcept {
    return publisher_ ? std::optional<uint32_t>(publisher_->index) : std::nullopt;
}
std::optional<uint32_t> ShmFanoutRing::subscriber() const noexcept {
    return subscriber_ ? std::optional<uint32_t>(subscriber_->index) : std::nullopt;
}

bool ShmFanoutRing::claim_publisher(std::string_view topic) {
    if (publisher_) return true;
    FanoutControl& c = control();
    endpoint_failure_.reset();
    auto got =
        claim_endpoint_locked(topic, c.live_publishers, c.publisher_pids, kFanoutEndpoints, true, &endpoint_failure_);
    if (!got) return false;
    publisher_.emplace(Endpoint{got->first, std::move(got->second), fanout_lock_path(topic, true, got->first)});
    return true;
}

bool ShmFanoutRing::register_subscriber_locked(std::string_view topic) {
    if (subscriber_) return true;
    FanoutControl& c = control();
    endpoint_failure_.reset();
    auto got = claim_endpoint_locked(topic, c.live_subscribers, c.subscriber_pids, kFanoutEndpoints, false,
                                     &endpoint_failure_, &ring_reads());
    if (!got) return false;
    const uint32_t s = got->first;
    subscriber_.emplace(Endpoint{s, std::move(got->second), fanout_lock_path(topic, false, s)});
    // A new subscriber starts with the next message of every publisher.
    start_at_next_messages();
    return true;
}

void ShmFanoutRing::start_at_next_messages() noexcept {
    if (!subscriber_) return;
    const uint32_t s = subscriber_->index;
    for (uint32_t p = 0; p < kFanoutEndpoints; ++p) {
        const uint32_t k = p * kFanoutEndpoints + s;
        tail_unset_.reset(k);
        read_at_[p] = 0;
        FanoutChannelHeader* c = views_[k] ? views_[k]->cursors : nullptr;
        // The cursors of a channel this handle has not mapped are moved
        // through a mapping of their page alone, given up after.
        sys::Mapping page;
        if (c == nullptr) {
            const uint64_t start = channel_offset(k);
            // A page that cannot be reserved was never written: its head
            // and tail read zero.
            if (!sys::reserve_file_space(region_->fd(), start, kFanoutChannelHeaderBytes).ok()) continue;
            uint8_t* at = nullptr;
            auto m = region_->map_span(start, kFanoutChannelHeaderBytes, at);
            if (!m.ok()) {
                // Moved when the channel is mapped (settle_tail).
                tail_unset_.set(k);
                continue;
            }
            page = std::move(*m);
            c = reinterpret_cast<FanoutChannelHeader*>(at);
        }
        set_read_position(*c, p, c->head.load(std::memory_order_acquire));
    }
}

std::filesystem::path fanout_lock_path(std::string_view topic, bool publisher, uint32_t index) {
    return sys::shm_base_dir() / sys::kFanoutLocksDir / fanout_lock_file_name(topic, publisher, index);
}

std::string fanout_lock_file_name(std::string_view topic, bool publisher, uint32_t index) {
    std::string safe(topic);
    for (char& ch : safe) {
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                          ch == '_' || ch == '-' || ch == '.';
        if (!keep) ch = '_';
    }
    return fmt::format("tavik.{}.fanout.{}.{}.lock", safe, publisher ? "pub" : "sub", index);
}

void remove_abandoned_fanout_locks(std::string_view topic) noexcept {
    try {
        // Looked through once: a topic that never fanned out has no lock
        // file, and most namespaces no such directory.
        const auto dir = sys::shm_base_dir() / sys::kFanoutLocksDir;
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) return;
        std::vector<std::string> names;
        names.reserve(2 * kFanoutEndpoints);
        for (const bool publisher : {true, false})
            for (uint32_t j = 0; j < kFanoutEndpoints; ++j) names.push_back(fanout_lock_file_name(topic, publisher, j));
        for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const std::filesystem::path& path = it->path();
            if (std::find(names.begin(), names.end(), path.filename().string()) == names.end()) continue;
            auto file = sys::open_regular_file(path, O_RDONLY, {"Fan-out lock file"});
            if (!file.ok()) continue;
            // A lock taken here goes with the descriptor, closed next.
            auto alone = sys::try_lock_exclusive(file->get());
            if (alone.ok() && *alone && sys::same_file(file->get(), path)) (void)::unlink(path.c_str());
        }
        sys::remove_empty_dirs(dir);
    } catch (...) {
        // Best effort: a clean removes what is left.
    }
}

void remove_abandoned_fanout_region(std::string_view topic) noexcept {
    try {
        const std::string name = fmt::format("{}_fanout", topic);
        const auto path = sys::topic_shm_path(name);
        auto file = sys::open_regular_file(path, O_RDONLY, {"Fan-out region"});
        if (!file.ok()) return;
        // Never waits: a holder that tests for being the last one removes
        // the file itself, and one that holds it keeps it.
        auto alone = sys::try_lock_exclusive(file->get());
        if (!alone.ok() || !*alone || !sys::same_file(file->get(), path)) return;
        sys::remove_topic_meta(name);
        (void)::unlink(path.c_str());
        sys::remove_empty_dirs(path.parent_path());
    } catch (...) {
        // Best effort: a clean removes what is left.
    }
}

namespace {

// An endpoint's lock file: the one there, or one made locked before it has
// its name (sys/held_file.hpp), so that no clean removes it as its claimant
// takes it. Readable too, so that the lock outlives a program's closing of
// its descriptors (sys::FileLock).
sys::SysResult<sys::Fd> endpoint_lock_file(const std::filesystem::path& path) {
    auto there = sys::open_regular_file(path, O_RDWR, {"File"});
    if (there.ok()) return std::move(there->fd);
    if (there.error().code() != ENOENT) return err(std::move(there).error());
    auto made = sys::make_held_file(path, 0600, sys::HoldKind::Exclusive);
    if (made.ok() || made.error().code() != EEXIST) return made;
    // Made by another claimant meanwhile.
    there = sys::open_regular_file(path, O_RDWR, {"File"});
    if (there.ok()) return std::move(there->fd);
    return err(std::move(there).error());
}

}  // namespace

std::optional<std::pair<uint32_t, sys::FileLock>> claim_endpoint_locked(
    std::string_view topic, std::atomic<uint64_t>& live, std::atomic<uint32_t>* pids, uint32_t count, bool publisher,
    std::optional<sys::SysError>* open_failure, FanoutRingReads* ring_reads) {
    const auto dir = sys::shm_base_dir() / sys::kFanoutLocksDir;
    const auto me = static_cast<uint32_t>(sys::current_pid());
    auto failed = [open_failure](std::string what, const sys::SysError& cause) {
        if (open_failure != nullptr && !*open_failure) open_failure->emplace(std::move(what), cause);
    };
    for (uint32_t j = 0, tries = 0; j < count && j < kFanoutEndpoints; ++j) {
        if (auto made = sys::create_dir_secure(dir); !made.ok()) {
            failed(fmt::format("Failed to create the fan-out lock directory {}", dir.string()), made.error());
            continue;
        }
        const auto path = dir / fanout_lock_file_name(topic, publisher, j);
        auto fd = endpoint_lock_file(path);
        if (!fd.ok()) {
            // The directory went with the last lock file of another endpoint.
            if (fd.error().code() == ENOENT && ++tries < 8) {
                --j;
            } else {
                failed(fmt::format("Failed to open the fan-out lock file {}", path.string()), fd.error());
            }
            continue;
        }
        // The lock keeps the descriptor just opened: a claim needs no second
        // one, so a process one descriptor short of its limit still claims.
        auto lock = sys::FileLock::try_exclusive(std::move(*fd));
        if (!lock.ok()) {
            failed(fmt::format("Failed to lock the fan-out lock file {}", path.string()), lock.error());
            continue;
        }
        if (!lock->has_value()) continue;
        if (!(**lock).locks_file_at(path)) {
            // Its holder removed the file as this call locked it: try again.
            if (++tries < 8) --j;
            continue;
        }
        // The lock is the endpoint's holder: a live bit and a pid left
        // beside a lock nobody holds are an ended holder's, whatever its pid
        // (this process's holds of its other endpoints are locks on
        // descriptions of their own, which this one could not have taken).
        const uint64_t bit = uint64_t{1} << j;
        // A former holder's word says nothing of this one.
        if (ring_reads != nullptr) ring_reads->position[j].store(0, std::memory_order_relaxed);
        live.fetch_or(bit, acq_rel);
        // Pairs with the acquire loads of the pid array by later claimants.
        pids[j].store(me, std::memory_order_release);
        return std::make_pair(j, std::move(**lock));
    }
    return std::nullopt;
}

namespace {
// When each topic's exhaustion was last reported by this process.
struct ExhaustionReports {
    sys::ForkSafeMutex mutex;
    std::unordered_map<std::string, uint64_t> last;
};
}  // namespace

bool should_report_endpoint_exhaustion(std::string_view topic) {
    static constinit sys::ProcessWide<ExhaustionReports> reports;
    ExhaustionReports& r = reports.get();
    const uint64_t now = monotonic_ms();
    std::lock_guard lock(r.mutex);
    auto it = r.last.find(std::string(topic));
    if (it == r.last.end()) {
        r.last.emplace(std::string(topic), now);
        return true;
    }
    if (now < it->second || now - it->second < kExhaustionReportIntervalMs) return false;
    it->second = now;
    return true;
}

}  // namespace tavik

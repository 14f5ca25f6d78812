// Fan-out routines: the parts that do not depend on the message type.
#include "topic/dispatch_fanout.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "sys/resource_advice.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_util.hpp"
#include "sys/sys_error.hpp"
#include "sys/terminal.hpp"
#include "topic/topic.hpp"

namespace tavik::dispatch {

namespace {

// Writes [u32 n][bytes] into channel (p, s), letting go of the spilled
// message the slot still holds unread from an earlier lap; the channel
// position written.
uint64_t write_channel_bytes(RingTopic& r, ShmFanoutRing& f, uint32_t p, uint32_t s, const uint8_t* bytes,
                             uint32_t n) {
    const uint64_t q = f.write_position(s);  // the position fanout_write writes
    const FanoutChannel ch = f.channel(p, s);
    let_go_of_overwritten(r, f, ch, q);
    fanout_write(f, p, s, [&](uint8_t* slot) {
        std::memcpy(slot, &n, sizeof n);
        if (uint64_t{n} + kFanoutLengthBytes <= f.slot_size()) {
            std::memcpy(slot + kFanoutLengthBytes, bytes, n);
        } else {
            f.put(ch, q & f.mask(), kFanoutLengthBytes, bytes, n);  // on into the tiers
        }
    });
    return q;
}

// Writes the record `rec` of a message spilled to `pool` into every live
// subscriber's channel it can, each position with a reference of its own,
// then gives back the allocation's; keeps where it went (FanoutSpills).
FanoutWrite fanout_write_spilled(RingTopic& r, ShmFanoutRing& f, uint32_t p, uint64_t live, const SpillRecord& rec,
                                 TensorPool& pool, uint64_t limit) {
    const Tensor desc = rec.descriptor();
    uint8_t bytes[sizeof(SpillRecord)];
    rec.write(bytes);
    FanoutSpills::Sent sent{rec};
    FanoutWrite w;
    uint64_t refused = 0;
    for (uint32_t s = 0; s < kFanoutEndpoints; ++s) {
        if ((live >> s & 1) == 0) continue;
        // The position's reference, taken before its subscriber can read it
        // (the allocation's keeps the slot meanwhile).
        if (f.slot_size() < sizeof bytes + kFanoutLengthBytes || !f.ensure_channel(p, s) || !pool.add_ref(desc)) {
            refused |= uint64_t{1} << s;
            continue;
        }
        sent.at[s] = write_channel_bytes(r, f, p, s, bytes, sizeof bytes);
        pool.disown(desc);  // the channel position's now
        sent.channels |= uint32_t{1} << s;
        ++w.written;
    }
    // A subscriber that gave up its endpoint as this was written to it lets
    // go of what its channels hold; what it could not see yet is taken back
    // here (the fence pairs with its own, see give_up_subscriber_endpoint).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint64_t still = f.control().live_subscribers.load(std::memory_order_acquire);
    for (uint32_t s = 0; s < kFanoutEndpoints; ++s) {
        if ((sent.channels >> s & 1) == 0 || (still >> s & 1) != 0) continue;
        if (take_channel_record(f.channel(p, s).sequences[sent.at[s] & f.mask()], sent.at[s])) pool.release_ref(desc);
        sent.channels &= ~(uint32_t{1} << s);
    }
    pool.release_ref(desc);
    if (sent.channels != 0) r.fanout_spills().push(sent, limit, f, p, pool);
    if (refused != 0) w.refused = f.held_subscribers(refused);
    return w;
}

}  // namespace

uint64_t channel_slot_limit(const RingTopic& r, const ShmFanoutRing& f, bool publisher) {
    const LocalState& l = r.local();
    const uint64_t grown = l.capacity == 0 ? 0 : kMaxGrownSlotBytes / l.capacity;
    const uint64_t ring = std::bit_ceil(std::min<uint64_t>(publisher ? l.slot_size : kMaxSlotSize, uint64_t{1} << 62));
    return std::max({uint64_t{f.slot_size()}, grown, ring});
}

bool channel_slot_holds(const ShmFanoutRing& f, uint64_t bytes, uint64_t limit) {
    uint64_t held = f.slot_size();
    while (held < bytes && held <= limit / 2) held *= 2;
    return held >= bytes && held <= limit;
}

FanoutWrite fanout_write_bytes(RingTopic& r, ShmFanoutRing& f, uint32_t p, uint64_t live, const uint8_t* bytes,
                               uint32_t n) {
    FanoutWrite w;
    uint64_t refused = 0;
    for (uint32_t s = 0; s < kFanoutEndpoints; ++s) {
        if ((live >> s & 1) == 0) continue;
        if (!f.ensure_channel(p, s) || !f.ensure_slot_bytes(p, s, uint64_t{n} + kFanoutLengthBytes, true)) {
            refused |= uint64_t{1} << s;
            continue;
        }
        write_channel_bytes(r, f, p, s, bytes, n);
        ++w.written;
    }
    if (refused != 0) w.refused = f.held_subscribers(refused);
    return w;
}

FanoutWrite fanout_send_large(RingTopic& r, ShmFanoutRing& f, uint32_t p, uint64_t live) {
    std::optional<TavikError> unspilled;
    if (auto pool = r.get_or_create_spill_pool(); !pool.ok()) {
        unspilled = std::move(pool).error();
    } else {
        // What the subscribers cannot read any more goes; of the rest, the
        // topic's last `capacity` messages are kept, as far as the pool has
        // room for them beside what the topic's other publishers need.
        TensorPool& room = **pool;
        FanoutSpills& kept = r.fanout_spills();
        kept.settle(f, p, room);
        const uint64_t limit =
            kept.limit_for(spill_keepalive_limit(r.local().capacity, room), room, r.scratch.size());
        kept.let_go_below(limit, f, p, room);
        auto rec = spill_to_pool(r, r.scratch);
        if (!rec.ok() && kept.size() != 0) {
            // No room left in the pool: the oldest half of what this
            // publisher keeps unread goes first, then the message is spilled
            // again.
            kept.let_go_below((kept.size() + 1) / 2, f, p, room);
            rec = spill_to_pool(r, r.scratch);
        }
        if (rec.ok()) return fanout_write_spilled(r, f, p, live, *rec, room, limit);
        unspilled = std::move(rec).error();
    }
    // Carried in the channels themselves, their slots going on into the
    // tiers as far as the topic's ring would grow for it.
    const uint64_t n = r.scratch.size();
    const uint64_t limit = channel_slot_limit(r, f, true);
    if (n <= UINT32_MAX - kFanoutLengthBytes && channel_slot_holds(f, n + kFanoutLengthBytes, limit))
        return fanout_write_bytes(r, f, p, live, r.scratch.data(), static_cast<uint32_t>(n));
    report_unspilled(r, limit, n, *unspilled);
    return FanoutWrite{0, f.held_subscribers(live)};
}

bool fanout_sent(RingTopic& r, ShmFanoutRing& f, const FanoutWrite& w) {
    if (w.refused == 0) return true;
    report_channel_failure(r, f, true);
    if (w.written == 0) {
        r.unreached_subscribers = w.refused;
        return false;
    }
    r.metrics().send_failures.fetch_add(w.refused, std::memory_order_relaxed);
    return true;
}

bool fanout_channel_readable_now(RingTopic& r, ShmFanoutRing& f, uint32_t m, uint32_t s) {
    FanoutChannelHeader* c = f.channel_cursors(m, s);
    if (c == nullptr) {
        report_channel_failure(r, f, false);
        return false;
    }
    const uint64_t h = c->head.load(std::memory_order_acquire);
    const uint64_t t = f.read_position(m);
    if (h <= t) return false;
    if (f.ensure_channel(m, s, true)) return true;
    report_channel_failure(r, f, false);
    r.count_lost(h - t);  // every channel position follows the claim
    f.set_read_position(*c, m, h);
    return false;
}

namespace {

std::string free_room_of(const std::filesystem::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return "";
    return fmt::format(" ({} free)", sys::format_bytes_compact(uint64_t{st.f_bavail} * st.f_frsize));
}

}  // namespace

void report_channel_failure(const RingTopic& r, ShmFanoutRing& f, bool publisher) {
    const std::optional<ShmFanoutRing::ChannelFailure> failure = f.take_channel_failure();
    if (!failure) return;
    static std::atomic<uint64_t> said_by{0};
    if (!first_in_process(said_by)) return;

    const FanoutControl& c = f.control();
    const auto publishers = std::max(1, std::popcount(c.live_publishers.load(std::memory_order_relaxed)));
    const auto subscribers = std::max(2, std::popcount(c.live_subscribers.load(std::memory_order_relaxed)));
    const uint64_t pair = failure->bytes;
    const uint64_t ring = r.region().len();
    const uint64_t total = ring + kFanoutChannelsOffset + uint64_t(publishers) * uint64_t(subscribers) * pair;
    const std::string cause = sys::OsError{failure->code}.to_string();
    const std::string channel =
        fmt::format("the fan-out channel from publisher {} to subscriber {}", failure->publisher, failure->subscriber);
    const std::string counted =
        publisher ? "the messages this publisher cannot place there are counted in its dropped_count()"
                  : "the messages this subscriber cannot read there are counted in its missed_count()";
    std::string text;
    if (failure->mapping) {
        text = fmt::format(
            "topic '{}': cannot map {} ({} of address space: {}); {}. Each publisher and subscriber pair of a "
            "serialized topic with several subscribers maps {} in both processes: raise the address-space limit "
            "(ulimit -v) or give the topic a smaller capacity",
            r.name(), channel, sys::format_bytes_compact(pair), cause, counted, sys::format_bytes_compact(pair));
    } else {
        const std::string shm(sys::kShmRoot);
        text = fmt::format(
            "topic '{}': {} {} ({}: {}); {}. A serialized topic with several subscribers needs {} of {} for its "
            "ring and {} for each publisher and subscriber pair: {} with {} publisher{} and {} subscribers{}. Free "
            "room in {}, give the topic a smaller capacity, or run fewer subscribers",
            r.name(), failure->code == ENOSPC ? fmt::format("no room in {} for", shm) : "cannot reserve", channel,
            sys::format_bytes_compact(pair), cause, counted, sys::format_bytes_compact(ring), shm,
            sys::format_bytes_compact(pair), sys::format_bytes_compact(total), publishers, publishers == 1 ? "" : "s",
            subscribers, free_room_of(sys::shm_base_dir()), shm);
    }
    sys::eprint_line(fmt::format("[tavik::topic] WARNING: {}", text));
}

void report_unspilled(const RingTopic& r, uint64_t limit, uint64_t bytes, const TavikError& cause) {
    static std::atomic<uint64_t> said_by{0};
    if (!first_in_process(said_by)) return;
    warn_unplaced(r,
                  fmt::format("a message of {} is larger than a fan-out channel's slot grows to ({}) and could not be "
                              "spilled to the topic's tensor pool ({})",
                              sys::format_bytes_compact(bytes), sys::format_bytes_compact(limit), cause_text(cause)),
                  cause.os_code());
}

void warn_endpoints_exhausted(const RingTopic& r, bool publisher) {
    if (!should_report_endpoint_exhaustion(r.name())) return;
    // A lock file that could not be opened is not a full table: its cause.
    if (const ShmFanoutRing* f = r.held_fanout(); f != nullptr && f->endpoint_open_failure()) {
        const sys::SysError& e = *f->endpoint_open_failure();
        const auto advice = sys::resource_advice(e.code());
        diag::log(diag::Level::Warning, "tavik::topic",
                  "FanoutShm topic '{}': this {} could not claim an endpoint, and has NO comms until it can: {}{}{}",
                  r.name(), publisher ? "publisher" : "subscriber", e.to_string(), advice ? ". " : "",
                  advice.value_or(""));
        return;
    }
    diag::log(diag::Level::Warning, "tavik::topic",
              "FanoutShm topic '{}': all {} {} endpoint slots are live — this {} has NO comms until a slot frees "
              "(COMM-H1 capacity limit, not a panic).",
              r.name(), kFanoutEndpoints, publisher ? "publisher" : "subscriber",
              publisher ? "publisher" : "subscriber");
}

}  // namespace tavik::dispatch

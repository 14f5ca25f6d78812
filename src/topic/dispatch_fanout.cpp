// Fan-out routines: the parts that do not depend on the message type.
#include "topic/dispatch_fanout.hpp"

#include "sys/resource_advice.hpp"

namespace tavik::dispatch {

bool fanout_write_bytes(ShmFanoutRing& f, uint32_t p, uint64_t live, const uint8_t* bytes, uint32_t n) {
    bool all = true;
    for (uint32_t s = 0; s < kFanoutEndpoints; ++s) {
        if ((live >> s & 1) == 0) continue;
        if (f.slot_size() < uint64_t{n} + kFanoutLengthBytes || !f.ensure_channel(p, s)) {
            all = false;
            continue;
        }
        fanout_write(f.channel(p, s), f.mask(), f.slot_size(), [&](uint8_t* slot) {
            std::memcpy(slot, &n, sizeof n);
            std::memcpy(slot + kFanoutLengthBytes, bytes, n);
        });
    }
    return all;
}

bool fanout_send_large(RingTopic& r, ShmFanoutRing& f, uint32_t p, uint64_t live) {
    const uint64_t capacity = r.local().capacity;
    std::shared_ptr<TensorPool> pool = r.get_or_create_spill_pool();
    if (pool) r.spill_keepalive().trim_below(keepalive_limit(capacity, *pool));
    std::optional<SpillRecord> rec;
    if (pool) rec = spill_to_pool(r, r.scratch);
    if (rec) {
        // The queue now holds the record's reference for every subscriber.
        r.spill_keepalive().push(pool, rec->descriptor(), keepalive_limit(capacity, *pool));
        uint8_t bytes[sizeof(SpillRecord)];
        rec->write(bytes);
        return fanout_write_bytes(f, p, live, bytes, sizeof bytes);
    }
    const uint64_t n = r.scratch.size();
    if (n > UINT32_MAX) return false;
    return fanout_write_bytes(f, p, live, r.scratch.data(), static_cast<uint32_t>(n));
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

// TopicHeader: initialisation and the stored type name.
#include "topic/header.hpp"

#include <unistd.h>

#include <cstring>

#include "core/compact.hpp"
#include "topic/mono_time.hpp"
#include "topic/thread_identity.hpp"

namespace tavik {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto release = std::memory_order_release;

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_utf8_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }
}  // namespace

std::string_view type_name_as_stored(std::string_view name) noexcept {
    // A name of up to 31 bytes is kept whole, which leaves at least one zero byte in the 32-byte
    // field.
    if (name.size() < kTypeNameBytes) return name;
    size_t cut = kTypeNameBytes - 1;
    // Back up to the start of the character that would be split.
    while (cut > 0 && is_utf8_continuation(static_cast<unsigned char>(name[cut]))) --cut;
    return name.substr(0, cut);
}

void TopicHeader::init(uint32_t type_size_, uint32_t type_align_, bool is_pod, uint32_t capacity_,
                       uint32_t slot_size_, std::string_view type_name_, uint8_t kind_) noexcept {
    // Readers look at nothing below until they have seen the magic after an
    // acquire fence; the release stores pair with their acquire loads of the
    // same words made later through the routines.
    version.store(kTopicVersion, relaxed);
    type_size.store(type_size_, relaxed);
    type_align.store(type_align_, relaxed);
    layout.store(is_pod ? kLayoutPlain : kLayoutSerialized, release);
    backend_mode.store(0, release);
    migration_lock.store(0, release);
    migration_lock_holder.store(0, release);
    migration_lock_holder_stamp.store(0, release);
    migration_lock_holder_pid_ns.store(0, release);
    migration_lock_fence.store(0, release);
    migration_lock_check.store(0, release);
    migration_lock_seen.store(0, release);
    content_logging.store(0, relaxed);
    // is_same_process compares against this value.
    creator_pid.store(static_cast<uint32_t>(::getpid()), relaxed);
    creator_thread_hash.store(current_thread_hash(), relaxed);

    epoch.store(0, release);
    kind.store(kind_, relaxed);
    // The layout bytes decide where sequence words live (see ring_bytes), so they are fixed from
    // the type at creation.
    co_located.store(is_co_located(is_pod, type_size_, type_align_) ? 1 : 0, release);
    mixed_pid_namespaces.store(0, release);

    head.store(0, release);
    publish_counter.store(0, release);
    // The request is rounded up to a power of two and the mask follows it. Example: 1000 gives
    // capacity 1024 and mask 1023.
    uint32_t cap = ring_capacity_for(capacity_);
    capacity.store(cap, relaxed);
    capacity_mask.store(cap - 1, relaxed);
    slot_size.store(slot_size_, release);
    growth_from_slot_size.store(0, release);
    growth_moved_down_to.store(0, release);
    last_seen_tail.store(0, release);
    last_seen_tail_ms.store(0, release);
    fanout_exit_head.store(0, release);
    tail.store(0, release);

    publisher_count.store(0, release);
    subscriber_count.store(0, release);
    claim_count.store(0, release);
    lease_ms.store(kDefaultLeaseMs, release);
    last_change_ms.store(monotonic_ms(), release);
    last_reap_ms.store(0, release);

    // The whole field is zeroed first because init may run over stale bytes. type_name_str stops
    // at the first zero byte.
    std::memset(type_name, 0, kTypeNameBytes);
    std::string_view stored = type_name_as_stored(type_name_);
    std::memcpy(type_name, stored.data(), stored.size());

    // Every slot, namespace word and claim line is reset, since stale memory could otherwise make
    // a slot look held or a position look kept.
    for (size_t i = 0; i < kParticipantSlotCount; ++i) {
        holder_pid_ns[i].store(0, release);
        holder_pid_ns_check[i].store(0, release);
    }
    for (auto& p : participants) {
        p.pid.store(0, release);
        p.thread_hash.store(0, release);
        p.roles.store(0, release);
        p.state.store(kParticipantFree, release);
        p.pinned.store(0, release);
        p.stamp_check.store(0, release);
        p.start_stamp.store(0, release);
        p.deadline_ms.store(0, release);
    }
    for (size_t i = 0; i < kParticipantSlotCount; ++i) {
        claim_lines(*this)[i].placing.store(0, release);
        claim_lines(*this)[i].left.store(0, release);
        claim_lines(*this)[i].reading.store(0, release);
        claim_lines(*this)[i].withdrawn.store(0, release);
        claim_lines(*this)[i].reserved_32.store(0, release);
        claim_lines(*this)[i].gaps_noted.store(0, release);
        for (auto& note : claim_lines(*this)[i].gaps) note.store(0, release);
    }

    // Everything above becomes visible before the magic: pairs with the
    // acquire fence an opener issues after it sees the magic.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    magic.store(kTopicMagic, relaxed);
}

std::string TopicHeader::type_name_str() const {
    size_t n = 0;
    while (n < kTypeNameBytes && type_name[n] != 0) ++n;
    std::string_view raw(type_name, n);
    // The bytes may have been written by any process, so invalid UTF-8 yields an empty string
    // rather than raw bytes.
    if (!compact::check_utf8(raw).valid) return {};
    return std::string(raw);
}

bool TopicHeader::is_same_process() const noexcept {
    const auto me = static_cast<uint32_t>(::getpid());
    uint32_t creator = creator_pid.load(relaxed);
    // A creator pid of 0 (unknown) does not rule the topic out.
    if (creator != 0 && creator != me) return false;
    for (const auto& p : participants) {
        // Claiming slots count as held as well: only free slots are skipped.
        if (p.state.load(std::memory_order_acquire) != kParticipantFree && p.pid.load(std::memory_order_acquire) != me)
            return false;
    }
    return true;
}

uint32_t TopicHeader::effective_lease_ms() const noexcept {
    uint32_t lease = lease_ms.load(std::memory_order_acquire);
    // The stored 0 is never returned, so callers always get a usable lease length.
    return lease == 0 ? kDefaultLeaseMs : lease;
}

}  // namespace tavik

/*
 * Sorts a tensor pool's allocated slots into the parts of PoolUsage, then turns that tally into
 * warning text. usage places each non-free slot by its reference and kept counts, whether any
 * process holds it, and whether its owner lives. held_by lists the parts that hold anything, and
 * hint picks the advice for whichever part fills the pool most in a pool of the given role. usage
 * reads each slot's atomics once in a single pass, so the result is a snapshot that allocations
 * and releases under way can shift.
 */
#include "memory/pool_usage.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "memory/pool_stats.hpp"
#include "memory/tensor_pool.hpp"

namespace tavik {
namespace {

// Only a count of exactly 1 drops the "s": "1 live value" but "2 live values".
const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// What the pool's own users can do about each part.
constexpr std::string_view kMoreSlots =
    "Release tensors once done with them (Tensor.release(), or drop every reference and every array made from "
    "them), or allocate them in a pool with more slots: TensorPool(pool_id, size_mb, max_slots=...).alloc(...) with "
    "a pool id not in use (a pool keeps the size and slots it was first made with).";
constexpr std::string_view kMoreRoom =
    "Release tensors once done with them (Tensor.release(), or drop every reference and every array made from "
    "them), or allocate them in a larger pool: TensorPool(pool_id, size_mb=..., max_slots).alloc(...) with a pool "
    "id not in use (a pool keeps the size and slots it was first made with).";
constexpr std::string_view kDropImages =
    "Every image, point cloud and depth image shares this pool, whose size is fixed: drop every reference to those "
    "no longer needed, and every array made from them.";
constexpr std::string_view kDropReceived =
    "This is a topic's pool, whose size is fixed: drop the values sent or received on the topic once done with "
    "them, and every array made from them.";
constexpr std::string_view kSmallerBacklogs =
    "Every topic handle that sends keeps its last min(capacity, 128) values alive for its receivers: give such "
    "topics a smaller capacity (Topic(Image, capacity=8)), or drop the handles of topics that no longer send.";
constexpr std::string_view kReceive =
    "A topic's message above 4096 bytes once encoded stays here until its subscribers have received it: let them "
    "receive more often, or close the subscriptions of programs that no longer receive.";
constexpr std::string_view kGivenBack = "The pool gives these back as it needs the room: nothing needs to be done.";

}  // namespace

// Parts with no slots are left out and the rest are joined with ", " in the header's order, e.g.
// "3 live values (1.2MB), 2 slots (128B) being allocated or released".
std::string PoolUsage::held_by() const {
    std::vector<std::string> parts;
    if (live.slots != 0)
        parts.push_back(fmt::format("{} live value{} ({})", live.slots, plural(live.slots), format_bytes(live.bytes)));
    if (backlogs.slots != 0)
        parts.push_back(fmt::format("{} value{} ({}) in topic backlogs, which live senders keep for their receivers",
                                    backlogs.slots, plural(backlogs.slots), format_bytes(backlogs.bytes)));
    if (left.slots != 0)
        parts.push_back(fmt::format("{} value{} ({}) in the kept windows of senders that ended, given back as the "
                                    "pool needs the room",
                                    left.slots, plural(left.slots), format_bytes(left.bytes)));
    if (unread.slots != 0)
        parts.push_back(fmt::format("{} message{} ({}) that live senders spilled, kept until their receivers take "
                                    "them",
                                    unread.slots, plural(unread.slots), format_bytes(unread.bytes)));
    if (stranded.slots != 0)
        parts.push_back(fmt::format("{} message{} ({}) that senders that ended spilled, given back as the pool needs "
                                    "the room",
                                    stranded.slots, plural(stranded.slots), format_bytes(stranded.bytes)));
    if (ended.slots != 0)
        parts.push_back(fmt::format("{} value{} ({}) that only ended processes held, given back within a second",
                                    ended.slots, plural(ended.slots), format_bytes(ended.bytes)));
    if (busy.slots != 0)
        parts.push_back(fmt::format("{} slot{} ({}) being allocated or released", busy.slots, plural(busy.slots),
                                    format_bytes(busy.bytes)));
    if (parts.empty()) return "nothing";
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::string_view PoolUsage::hint(bool by_bytes, PoolRole role) const {
    auto size = [by_bytes](const Part& p) { return by_bytes ? p.bytes : p.slots; };
    // left, stranded, ended and busy are summed because the pool takes all of them back without
    // the program's help, so together they share the single kGivenBack hint.
    const uint64_t given_back = size(left) + size(stranded) + size(ended) + size(busy);
    // Ties go to the earlier part: live wins over an equal backlogs, and backlogs wins over an
    // equal unread. With live at 5 slots of 500MB and backlogs at 100 slots of 8KB, the hint by
    // slots is kSmallerBacklogs while the hint by bytes is the live one.
    if (size(live) >= size(backlogs) && size(live) >= size(unread) && size(live) >= given_back) {
        switch (role) {
            case PoolRole::Values: return kDropImages;
            case PoolRole::Topic: return kDropReceived;
            case PoolRole::Numbered: break;
        }
        // Numbered pools fall out of the switch, since the program picks their geometry: the
        // advice is a larger pool when bytes ran short and more slots otherwise.
        return by_bytes ? kMoreRoom : kMoreSlots;
    }
    if (size(backlogs) >= size(unread) && size(backlogs) >= given_back) return kSmallerBacklogs;
    if (size(unread) >= given_back) return kReceive;
    return kGivenBack;
}

PoolUsage TensorPool::usage() const noexcept {
    PoolUsage u;
    for (uint32_t i = 0; i < max_slots_; ++i) {
        const SlotRecord& s = table_.slot(i);
        if (s.state.load(std::memory_order_acquire) == kSlotFree) continue;
        const uint64_t refs = s.refcount.load(std::memory_order_acquire);
        // A non-free slot with no references is still mid allocation or release, so it stays in
        // busy.
        PoolUsage::Part* part = &u.busy;
        if (refs != 0) {
            // When the kept count covers every reference, only keep-alive windows hold the slot,
            // and whether any process holds it separates a live sender's backlog from one left
            // behind.
            const bool all_kept = s.kept.load(std::memory_order_acquire) >= refs;
            const bool held = holders_.held_here(i) || holders_.held_elsewhere(i);
            if (all_kept) {
                part = held ? &u.backlogs : &u.left;
            } else if (held) {
                part = &u.live;
            } else if (!holders_.ring_records()) {
                part = &u.ended;
            } else {
                // A spilled message in a topic's ring holds a reference no
                // process shows: it stays while its sender lives, as the
                // reclaim judges it (an exhausted pool takes back those of
                // senders that ended).
                const uint64_t owner = s.owner.load(std::memory_order_acquire);
                // A denied probe of the owner counts it as dead, which moves the message to
                // stranded.
                part = processes_.lives(owner, sys::PermissionDenied::CountsDead) ? &u.unread : &u.stranded;
            }
        }
        part->slots += 1;
        // The slot's capacity is the size of the region it owns, so bytes add up regions and not
        // requested sizes.
        part->bytes += s.capacity.load(std::memory_order_relaxed);
    }
    return u;
}

}  // namespace tavik

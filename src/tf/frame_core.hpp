// TransformFrameCore: the id-based heart of the frame store.
//
// Owns one FrameSlot per id (allocated once, never moved), the parent table
// every walk reads, the per-frame child lists, the frame counters, a
// store-wide version counter bumped by every write, and the ChainCache.
// Names never reach it: the registry and the facade translate names to ids.
//
// Chains: the chain from a to b goes up from a to the lowest common ancestor
// and down to b. One bounded walk up the parent table (`path_to_root`, at most
// as many ids as there are slots, so even a corrupted loop ends) serves every
// lookup and every can-transform check.
//
// Concurrency: slot and parent reads are lock-free. The child lists and the
// cache each have a reader-writer lock, safe across fork(); neither is held
// while the other is taken. Writes to different slots run concurrently; writes to one slot are
// serialised by the slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "sys/fork_safe.hpp"
#include "tf/chain.hpp"
#include "tf/chain_cache.hpp"
#include "tf/config.hpp"
#include "tf/frame_slot.hpp"
#include "tf/transform.hpp"

namespace tavik::tf {

class TransformFrameCore {
public:
    // Refuses a configuration that fails TransformFrameConfig::check, and
    // reports an allocation failure as a Memory error.
    static TResult<std::shared_ptr<TransformFrameCore>> create(const TransformFrameConfig& config);
    ~TransformFrameCore();
    TransformFrameCore(const TransformFrameCore&) = delete;
    TransformFrameCore& operator=(const TransformFrameCore&) = delete;

    const TransformFrameConfig& config() const noexcept { return config_; }
    // Physical slot count: every valid id is below it.
    size_t slot_count() const noexcept { return slot_count_; }
    // Free for an id beyond the slots.
    FrameKind kind(uint32_t id) const noexcept;
    // NO_FRAME for a root or an id beyond the slots.
    uint32_t parent(uint32_t id) const noexcept;
    size_t static_count() const noexcept { return static_count_.load(std::memory_order_relaxed); }
    size_t dynamic_count() const noexcept { return dynamic_count_.load(std::memory_order_relaxed); }
    uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }

    // Writes a validated, renormalised transform into the frame's history at
    // its place in stamp order (replacing the entry at the same stamp).
    // Refused (InvalidInput): a static frame, whose transform changes only
    // through set_static_transform, and a stamp older than every entry of a
    // full history. `name` names the frame in those texts (else its id).
    TResult<void> update(uint32_t id, const Transform& transform, uint64_t timestamp_ns,
                         std::optional<std::string_view> name = std::nullopt);
    // Makes the transform the frame's one entry, at timestamp 0.
    TResult<void> set_static_transform(uint32_t id, const Transform& transform);
    // Start a frame under `parent` (NO_FRAME for a root); ids beyond the slots
    // are ignored.
    void init_static(uint32_t id, uint32_t parent);
    void init_dynamic(uint32_t id, uint32_t parent);
    // Frees the frame's slot and unlinks it from its parent's child list.
    void reset_slot(uint32_t id);

    std::optional<HistoryEntry> read_latest(uint32_t id) const noexcept;
    std::optional<std::pair<uint64_t, uint64_t>> time_range(uint32_t id) const noexcept;
    // The frame's children in the order they were added.
    std::vector<uint32_t> children(uint32_t id) const;
    size_t child_count(uint32_t id) const;
    // id, its parent, its grandparent, ... up to the root; empty for NO_FRAME
    // or an id beyond the slots.
    std::vector<uint32_t> path_to_root(uint32_t id) const;

    // The chain from a to b into `out`, from the cache when it is current;
    // false when a and b have no common ancestor (nothing is cached then).
    bool get_or_compute_chain(uint32_t a, uint32_t b, FrameChain& out);
    std::optional<std::vector<uint32_t>> get_or_compute_chain(uint32_t a, uint32_t b);
    // The transform mapping points of chain[0] into chain[last]: latest data,
    // or each frame's value at `at`. None when a non-static frame of the chain
    // has no data.
    std::optional<Transform> compose_chain(std::span<const uint32_t> chain,
                                           std::optional<uint64_t> at = std::nullopt) const noexcept;
    // a to b at t; fails when no chain exists, when t lies outside a dynamic
    // frame's buffered range (beyond `tolerance` ns; UINT64_MAX skips the
    // check), or when a frame has no data.
    TResult<Transform> resolve_at_strict(uint32_t a, uint32_t b, uint64_t t);
    TResult<Transform> resolve_at_with_tolerance(uint32_t a, uint32_t b, uint64_t t, uint64_t tolerance);
    // Fails with "Cycle detected in frame tree" when a parent walk from any
    // frame in use meets an id twice.
    TResult<void> validate() const;

private:
    struct RingMemory;
    TransformFrameCore(const TransformFrameConfig& config, std::unique_ptr<FrameSlot[]> slots,
                       std::unique_ptr<std::atomic<uint32_t>[]> parents, std::unique_ptr<RingMemory> rings);
    TResult<Transform> checked(uint32_t id, const Transform& transform) const;
    void init(uint32_t id, uint32_t parent, FrameKind kind);
    void bump_version() noexcept;
    TResult<Transform> resolve(uint32_t a, uint32_t b, uint64_t t, std::optional<uint64_t> tolerance);
    static bool find_chain(const std::vector<uint32_t>& pa, const std::vector<uint32_t>& pb,
                           std::vector<uint32_t>& chain);

    const TransformFrameConfig config_;
    const size_t slot_count_;
    std::unique_ptr<RingMemory> rings_;
    std::unique_ptr<FrameSlot[]> slots_;
    std::unique_ptr<std::atomic<uint32_t>[]> parents_;

    mutable sys::ForkSafeSharedMutex children_mutex_;
    std::vector<std::vector<uint32_t>> children_;

    std::atomic<size_t> static_count_{0};
    std::atomic<size_t> dynamic_count_{0};
    std::atomic<uint64_t> version_{0};

    mutable sys::ForkSafeSharedMutex cache_mutex_;
    ChainCache cache_;
};

}  // namespace tavik::tf

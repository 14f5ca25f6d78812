// FrameRegistry: frame names and the ids they are interned to.
//
// Maps each frame name to a small integer id, the index of the frame's slot
// in the store core; hands ids out, keeps the reverse table, enforces the
// frame limit (with a one-time warning at 80% and optional growth up to the
// physical slot count) and starts or frees frames in the core. Every named
// operation of the facade starts here; the lock-free core only sees ids.
//
// Registration and unregistration hold the name lock while they change the
// core, so a frame is never linked to a parent that is being unregistered,
// and a frame that still has children cannot be unregistered (its id would
// otherwise be handed to an unrelated frame that inherits them).
//
// Lock order: names, then the id allocator, then the reverse table; the core's
// child-list lock is taken inside, after all of them. Every lock is safe
// across fork().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "sys/fork_safe.hpp"
#include "tf/frame_core.hpp"

namespace tavik::tf {

class FrameRegistry {
public:
    FrameRegistry(std::shared_ptr<TransformFrameCore> core, size_t max_frames, bool enable_overflow);

    // New dynamic / static frame under `parent` (a root without one).
    TResult<uint32_t> register_frame(std::string_view name, std::optional<std::string_view> parent);
    TResult<uint32_t> register_static(std::string_view name, std::optional<std::string_view> parent);
    // Frees a dynamic frame without children.
    TResult<void> unregister(std::string_view name);

    std::optional<uint32_t> lookup(std::string_view name) const;
    // Both names under one lock (the hot path of every two-frame lookup).
    std::pair<std::optional<uint32_t>, std::optional<uint32_t>> lookup_pair(std::string_view a,
                                                                            std::string_view b) const;
    std::optional<std::string> lookup_name(uint32_t id) const;
    std::vector<std::string> all_names() const;
    // Current logical frame limit.
    size_t capacity() const;

private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using NameMap = std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>>;

    TResult<uint32_t> add(std::string_view name, std::optional<std::string_view> parent, FrameKind kind);
    // Caller holds the name lock for writing.
    TResult<uint32_t> allocate_id();

    std::shared_ptr<TransformFrameCore> core_;
    const bool enable_overflow_;

    mutable sys::ForkSafeSharedMutex names_mutex_;
    NameMap name_to_id_;

    mutable sys::ForkSafeMutex alloc_mutex_;  // guards next_id_ and capacity_
    uint32_t next_id_ = 0;
    size_t capacity_;

    mutable sys::ForkSafeSharedMutex ids_mutex_;
    std::vector<std::optional<std::string>> id_to_name_;

    std::atomic<bool> capacity_warned_{false};
};

}  // namespace tavik::tf

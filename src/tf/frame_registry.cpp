/*
 * Maps frame names to the slot ids of a shared TransformFrameCore and keeps a reverse table from
 * id to name. Registration runs under the exclusive name lock: it checks the parent and
 * duplicates, enters the name, takes an id from allocate_id, records the reverse name, then starts
 * the core slot. Ids come first as fresh numbers below the limit, then as the lowest freed id,
 * then from growing the limit when overflow is on. Unregistering frees the core slot before it
 * drops both table entries. Lookups take only shared locks.
 */
#include "tf/frame_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sys/terminal.hpp"

namespace tavik::tf {

// The reverse table is sized once and never resized: to the core's slot count when overflow may
// grow the limit up to it, else to max_frames. Every access therefore checks the id against its
// size.
FrameRegistry::FrameRegistry(std::shared_ptr<TransformFrameCore> core, size_t max_frames, bool enable_overflow)
    : core_(std::move(core)),
      enable_overflow_(enable_overflow),
      capacity_(max_frames),
      id_to_name_(enable_overflow ? core_->slot_count() : max_frames) {}

// Both entry points differ only in the kind that add passes on to the core.
TResult<uint32_t> FrameRegistry::register_frame(std::string_view name, std::optional<std::string_view> parent) {
    return add(name, parent, FrameKind::Dynamic);
}

TResult<uint32_t> FrameRegistry::register_static(std::string_view name, std::optional<std::string_view> parent) {
    return add(name, parent, FrameKind::Static);
}

TResult<uint32_t> FrameRegistry::add(std::string_view name, std::optional<std::string_view> parent,
                                     FrameKind kind) {
    std::unique_lock names(names_mutex_);
    uint32_t parent_id = NO_FRAME;
    if (parent) {
        auto it = name_to_id_.find(*parent);
        // The parent is checked before the duplicate test, so naming a frame as its own parent
        // fails here as an unknown parent.
        if (it == name_to_id_.end()) return err(TavikError(NotFoundError::ParentFrame{std::string(*parent)}));
        parent_id = it->second;
    }
    if (name_to_id_.find(name) != name_to_id_.end())
        return err(TavikError(ResourceError::AlreadyExists{"frame", std::string(name)}));
    // The entry is made before the id is taken, so running out of memory
    // leaves the allocator untouched.
    NameMap::iterator entry;
    try {
        // NO_FRAME is only a placeholder. No reader can see it, because every lookup needs the
        // name lock that is held here.
        entry = name_to_id_.emplace(std::string(name), NO_FRAME).first;
    } catch (const std::bad_alloc&) {
        return err(TavikError(
            MemoryError::AllocationFailed{fmt::format("OOM: cannot allocate name-map entry for frame '{}'",
                                                      sys::escape_control_chars(name))}));
    }
    auto allocated = allocate_id();
    if (!allocated) {
        // Dropping the placeholder keeps every map entry paired with a real id.
        name_to_id_.erase(entry);
        return err(std::move(allocated).error());
    }
    const uint32_t id = *allocated;
    entry->second = id;
    {
        std::unique_lock ids(ids_mutex_);
        if (id < id_to_name_.size()) id_to_name_[id] = std::string(name);
    }
    // Still under the name lock: the parent cannot be unregistered meanwhile.
    if (kind == FrameKind::Static)
        core_->init_static(id, parent_id);
    else
        core_->init_dynamic(id, parent_id);
    return id;
}

TResult<uint32_t> FrameRegistry::allocate_id() {
    std::lock_guard alloc(alloc_mutex_);
    const uint64_t next = next_id_;
    const uint64_t cap = capacity_;
    // The integer threshold warns from 80%: with cap 1000 the first call at next = 800 prints "80%
    // (800/1000)". The exchange lets only one call print for the registry's lifetime.
    if (next >= (4 * cap) / 5 && !capacity_warned_.exchange(true, std::memory_order_relaxed)) {
        sys::write_whole(stderr, fmt::format("[tavik::transform_frame] WARNING: Frame registry at {}% capacity "
                                             "({}/{}). Consider using TransformFrameConfig::medium() or "
                                             "TransformFrameConfig::large().\n",
                                             next * 100 / cap, next, cap));
    }
    // An id names a slot of the store: with overflow, a frame limit above the
    // physical slot count still hands out no id beyond the slots.
    if (next < cap && next < core_->slot_count()) {
        // Fresh ids rise one by one and are never handed back. Freed ids are found by the scan
        // below.
        ++next_id_;
        return static_cast<uint32_t>(next);
    }
    {
        // A freed id below the limit, lowest first.
        std::shared_lock ids(ids_mutex_);
        const size_t end = std::min<size_t>(cap, id_to_name_.size());
        for (size_t i = 0; i < end; ++i) {
            const auto id = static_cast<uint32_t>(i);
            // An id is reused only if it has no name and its core slot is Free. The first match
            // from 0 up wins.
            if (!id_to_name_[i] && core_->kind(id) == FrameKind::Free) return id;
        }
    }
    const size_t physical = core_->slot_count();
    if (enable_overflow_ && cap < physical) {
        // The limit doubles but stops at the physical slot count: cap 100 with 1000 slots becomes
        // 200, and cap 600 becomes 1000.
        const size_t grown = std::min<size_t>(2 * cap, physical);
        sys::write_whole(stderr, fmt::format("[tavik::transform_frame] Auto-growing frame registry: {} \u2192 {} "
                                             "(physical capacity: {})\n",
                                             cap, grown, physical));
        capacity_ = grown;
        // Here next always equals the old cap, because fresh ids stop at the cap. With cap 100
        // this returns 100 and sets next_id_ to 101.
        return next_id_++;
    }
    // Overflow is on but the limit already equals the slot count, so it cannot grow.
    if (enable_overflow_)
        return err(TavikError(ValidationError::Other{fmt::format(
            "Maximum frame limit ({}) reached (physical capacity exhausted). Increase max_frames in "
            "TransformFrameConfig.",
            cap)}));
    return err(TavikError(ValidationError::Other{
        fmt::format("Maximum frame limit ({}) reached. Enable overflow or use a larger TransformFrameConfig preset "
                    "(medium/large/massive).",
                    cap)}));
}

TResult<void> FrameRegistry::unregister(std::string_view name) {
    std::unique_lock names(names_mutex_);
    auto it = name_to_id_.find(name);
    if (it == name_to_id_.end()) return err(TavikError(NotFoundError::Frame{std::string(name)}));
    const uint32_t id = it->second;
    // Static frames are refused whatever their children.
    if (core_->kind(id) == FrameKind::Static)
        return err(TavikError(
            ResourceError::PermissionDenied{fmt::format("frame '{}'", name), "dynamic (non-static frame)"}));
    // Children keep their parent id; freeing it would hand them to whichever
    // frame reuses the id.
    if (size_t children = core_->child_count(id); children > 0)
        return err(TavikError(ValidationError::Other{
            fmt::format("Cannot unregister frame '{}': {} child frame(s) still name it as their parent; "
                        "unregister them first",
                        sys::escape_control_chars(name), children)}));
    // The name lock, held since the lookup, keeps add from reusing the id until both tables drop
    // it.
    core_->reset_slot(id);
    std::unique_lock ids(ids_mutex_);
    name_to_id_.erase(it);
    if (id < id_to_name_.size()) id_to_name_[id].reset();
    return {};
}

std::optional<uint32_t> FrameRegistry::lookup(std::string_view name) const {
    std::shared_lock names(names_mutex_);
    auto it = name_to_id_.find(name);
    if (it == name_to_id_.end()) return std::nullopt;
    return it->second;
}

// Both names are read under one shared lock, so neither result can come from a registration made
// between the two finds.
std::pair<std::optional<uint32_t>, std::optional<uint32_t>> FrameRegistry::lookup_pair(std::string_view a,
                                                                                       std::string_view b) const {
    std::shared_lock names(names_mutex_);
    auto find = [&](std::string_view name) -> std::optional<uint32_t> {
        auto it = name_to_id_.find(name);
        if (it == name_to_id_.end()) return std::nullopt;
        return it->second;
    };
    return {find(a), find(b)};
}

// Answers none both for ids beyond the table and for freed ids, whose entries were reset.
std::optional<std::string> FrameRegistry::lookup_name(uint32_t id) const {
    std::shared_lock ids(ids_mutex_);
    if (id >= id_to_name_.size()) return std::nullopt;
    return id_to_name_[id];
}

std::vector<std::string> FrameRegistry::all_names() const {
    std::shared_lock names(names_mutex_);
    std::vector<std::string> out;
    out.reserve(name_to_id_.size());
    // The names come out in the map's unspecified order.
    for (const auto& [name, id] : name_to_id_) out.push_back(name);
    return out;
}

size_t FrameRegistry::capacity() const {
    // Read under the allocator lock because allocate_id may grow the limit.
    std::lock_guard alloc(alloc_mutex_);
    return capacity_;
}

}  // namespace tavik::tf

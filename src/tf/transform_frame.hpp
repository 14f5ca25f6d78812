// TransformFrame: one coordinate-frame tree, by frame name.
//
// Ties a store core, a registry over it and a notifier together: registering
// frames, writing static and time-stamped transforms, looking transforms up
// (latest, interpolated, strictly in time or with a tolerance), walking the
// tree, waiting for a transform, checking staleness, and describing the tree
// (frame records, statistics, tree text, YAML and DOT).
//
// A lookup from source to target maps points given in the source frame into
// the target frame. Timestamps are nanoseconds since the UNIX epoch.
//
// A TransformFrame is a handle: copies share one tree. Every operation may be
// called from any thread; only wait_for_transform blocks. Updates of one frame
// from several threads at once are serialised by the frame's slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tf/config.hpp"
#include "tf/frame_core.hpp"
#include "tf/frame_info.hpp"
#include "tf/frame_registry.hpp"
#include "tf/notifier.hpp"
#include "tf/transform.hpp"

namespace tavik::tf {

// Wall-clock nanoseconds since the UNIX epoch; an Internal error when the
// clock reads earlier than the epoch.
TResult<uint64_t> timestamp_now();

class TransformFrame {
public:
    // Refuses configurations TransformFrameConfig::check refuses.
    static TResult<TransformFrame> with_config(const TransformFrameConfig& config);
    static TransformFrame small();
    static TransformFrame medium();
    static TransformFrame large();
    static TransformFrame massive();

    const TransformFrameConfig& config() const noexcept { return core_->config(); }
    TransformFrameCore& core() const noexcept { return *core_; }
    FrameRegistry& registry() const noexcept { return *registry_; }

    // --- Registration and writing ---
    TResult<uint32_t> register_frame(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
    // Checks the transform before registering, so a refused transform leaves
    // no frame behind.
    TResult<uint32_t> register_static_frame(std::string_view name, const Transform& transform,
                                            std::optional<std::string_view> parent = std::nullopt);
    TResult<void> unregister_frame(std::string_view name);
    TResult<void> set_static_transform(std::string_view name, const Transform& transform);
    // Writes the transform at its place in the frame's history, in stamp
    // order (a stamp already held is replaced); refuses a static frame and a
    // stamp older than all of a full history (TransformFrameCore::update).
    TResult<void> update_transform(std::string_view name, const Transform& transform, uint64_t timestamp_ns);
    TResult<void> update_transform_by_id(uint32_t id, const Transform& transform, uint64_t timestamp_ns);
    // Wakes every wait_for_transform so it tries its lookup again (updates do
    // this themselves).
    void notify_waiters() const { notifier_->notify_all(); }

    // --- Names and structure ---
    std::optional<uint32_t> frame_id(std::string_view name) const { return registry_->lookup(name); }
    bool has_frame(std::string_view name) const { return frame_id(name).has_value(); }
    std::optional<std::string> frame_name(uint32_t id) const { return registry_->lookup_name(id); }
    std::vector<std::string> all_frames() const { return registry_->all_names(); }
    size_t frame_count() const noexcept { return core_->static_count() + core_->dynamic_count(); }
    std::optional<std::string> parent(std::string_view name) const;
    std::vector<std::string> children(std::string_view name) const;
    TResult<std::vector<std::string>> frame_chain(std::string_view source, std::string_view target) const;
    TResult<void> validate() const { return core_->validate(); }

    // --- Lookups ---
    TResult<Transform> tf(std::string_view source, std::string_view target) const;
    // Each frame's value at t, interpolated and clamped to its buffer.
    TResult<Transform> tf_at(std::string_view source, std::string_view target, uint64_t t) const;
    std::optional<Transform> tf_by_id(uint32_t source, uint32_t target) const;
    // Fails with Extrapolation when t lies outside a dynamic frame's buffer.
    TResult<Transform> tf_at_strict(std::string_view source, std::string_view target, uint64_t t) const;
    TResult<Transform> tf_at_with_tolerance(std::string_view source, std::string_view target, uint64_t t,
                                            uint64_t tolerance_ns) const;
    bool can_transform(std::string_view source, std::string_view target) const;
    bool can_transform_at(std::string_view source, std::string_view target, uint64_t t) const;
    bool can_transform_at_with_tolerance(std::string_view source, std::string_view target, uint64_t t,
                                         uint64_t tolerance_ns) const;
    // Waits until `tf` succeeds, at most `timeout` (not negative). Blocks the
    // calling thread; touches nothing but the tree. Given `keep_waiting`, it
    // sleeps at most `slice` at a time and asks it after each sleep whether to
    // go on (a caller that must answer signals checks them there); a false
    // answer ends the wait at once with the Internal error "transform wait
    // interrupted".
    TResult<Transform> wait_for_transform(std::string_view source, std::string_view target,
                                          std::chrono::nanoseconds timeout,
                                          const std::function<bool()>& keep_waiting = {},
                                          std::chrono::nanoseconds slice = std::chrono::milliseconds(20)) const;

    // --- Time and staleness (wall clock) ---
    TResult<std::optional<uint64_t>> time_since_last_update_now(std::string_view name) const;
    TResult<bool> is_stale_now(std::string_view name, uint64_t max_age_ns) const;

    // --- Diagnostics and exports ---
    std::optional<FrameInfo> frame_info(std::string_view name) const;
    std::vector<FrameInfo> frame_info_all() const;
    FrameStats stats() const;
    std::string format_tree() const;
    std::string frames_as_yaml() const;
    std::string frames_as_dot() const;
    // Why no transform from source to target can be produced, for people.
    std::string diagnose_chain_failure_named(std::string_view source, uint32_t source_id, std::string_view target,
                                             uint32_t target_id) const;

private:
    // `r` of the core's lookup from `a` (named `source`) to `b` (`target`)
    // with its frames named after the core's texts, which number them: an
    // Extrapolation error's frame name after its id, and after the core's
    // text of a missing chain or missing data the diagnosis of why.
    TResult<Transform> named(TResult<Transform> r, std::string_view source, uint32_t a, std::string_view target,
                             uint32_t b) const;
    TransformFrame(std::shared_ptr<TransformFrameCore> core, std::shared_ptr<FrameRegistry> registry);
    TResult<uint32_t> require(std::string_view name) const;
    // Ids of both names; NotFound for the first missing one, source first.
    TResult<std::pair<uint32_t, uint32_t>> require_pair(std::string_view source, std::string_view target) const;
    TResult<Transform> lookup(std::string_view source, std::string_view target, std::optional<uint64_t> at) const;
    // The id's name, or "#<id>" when it has none.
    std::string display_name(uint32_t id) const;

    std::shared_ptr<TransformFrameCore> core_;
    std::shared_ptr<FrameRegistry> registry_;
    std::shared_ptr<TransformNotifier> notifier_;
};

}  // namespace tavik::tf

// TransformFrameConfig: the size of one transform-frame store.
//
// How many frames it names (`max_frames`, the registry's initial limit), how
// many time-stamped transforms each frame keeps (`history_len`), how many frame
// chains it caches, and whether the frame limit may grow. Fixed when the store
// is built; the store allocates all of its memory from it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace tavik::tf {

// "{} bytes" below 1 KiB, else "{:.1} KB" below 1 MiB, else "{:.1} MB"
// (one decimal, ties to even).
std::string format_memory_estimate(uint64_t bytes);

struct TransformFrameConfig {
    size_t max_frames = 256;
    // Budget of static frames; used by the memory estimate only. Static frames
    // count against the same frame limit as dynamic ones.
    size_t max_static_frames = 128;
    size_t history_len = 32;
    size_t cache_size = 64;
    bool enable_overflow = true;

    // Largest values a store accepts. Frame ids are 32-bit and stay below
    // the no-frame marker; what a store allocates at once (store_bytes) is at
    // most kMaxStoreBytes, which bounds `history_len`, and `max_frames` when
    // overflow is off.
    static constexpr size_t kMaxFrames = size_t{0xFFFFFFFFu};
    static constexpr size_t kMaxCacheSize = size_t{1} << 20;
    static constexpr uint64_t kMaxStoreBytes = uint64_t{4} << 30;
    // With overflow the physical slot count is 4 x max_frames, at most this.
    static constexpr size_t kMaxOverflowSlots = 65536;

    static TransformFrameConfig small() noexcept { return {256, 128, 32, 64, true}; }
    static TransformFrameConfig medium() noexcept { return {1024, 512, 32, 128, true}; }
    static TransformFrameConfig large() noexcept { return {4096, 2048, 32, 256, true}; }
    static TransformFrameConfig massive() noexcept { return {16384, 8192, 32, 512, true}; }
    // From a frame limit and a history length only: half the frames budgeted
    // as static, 64 cached chains, no overflow.
    static TransformFrameConfig with_limits(size_t max_frames, size_t history_len) noexcept {
        return {max_frames, max_frames / 2, history_len, 64, false};
    }

    // Number of frame slots a store allocates: min(4 x max_frames, 65536)
    // with overflow, else max_frames.
    size_t physical_slot_count() const noexcept;
    // Bytes a store allocates at once: per physical slot, its header, its
    // history ring, its parent word, its child list and its entry in the
    // registry's table of names; UINT64_MAX when that exceeds 64 bits.
    uint64_t store_bytes() const noexcept;
    // Estimated memory as text: "{} bytes", "{:.1} KB" or "{:.1} MB".
    std::string memory_estimate() const;
    // Refuses a configuration a store cannot be built from: zero frames or
    // history, more static frames than frames, or sizes beyond the limits above.
    TResult<void> check() const;

    bool operator==(const TransformFrameConfig&) const = default;
};

}  // namespace tavik::tf

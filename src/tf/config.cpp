#include "tf/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/format.hpp"
#include "tf/frame_slot.hpp"

namespace tavik::tf {

std::string format_memory_estimate(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    if (bytes < 1048576) return fixed_float(static_cast<double>(bytes) / 1024.0, 1) + " KB";
    return fixed_float(static_cast<double>(bytes) / 1048576.0, 1) + " MB";
}

size_t TransformFrameConfig::physical_slot_count() const noexcept {
    if (!enable_overflow) return max_frames;
    // 4 x max_frames cannot overflow for any max_frames below SIZE_MAX / 4;
    // larger values are capped the same way.
    if (max_frames > kMaxOverflowSlots / 4) return kMaxOverflowSlots;
    return std::min(4 * max_frames, kMaxOverflowSlots);
}

uint64_t TransformFrameConfig::store_bytes() const noexcept {
    // Only meaningful for a configuration that passed check(): both factors are
    // bounded there, so the product fits in 64 bits.
    const uint64_t per_slot = sizeof(FrameSlot) + uint64_t{history_len} * sizeof(HistoryEntry);
    return uint64_t{physical_slot_count()} * per_slot;
}

std::string TransformFrameConfig::memory_estimate() const {
    // Wrapping unsigned arithmetic, as the estimate has always been computed;
    // check() keeps the inputs of a real store far from wrapping.
    const uint64_t frames = max_frames, statics = max_static_frames, history = history_len;
    const uint64_t est =
        uint64_t{cache_size} * 128 + (frames + statics) * 64 + (history * 64 + 64) * (frames - statics);
    return format_memory_estimate(est);
}

TResult<void> TransformFrameConfig::check() const {
    auto refuse = [](std::string text) { return err(TavikError(ValidationError::Other{std::move(text)})); };
    if (max_frames == 0 || max_frames > kMaxFrames)
        return refuse(fmt::format("TransformFrameConfig max_frames must be between 1 and {} (got {})", kMaxFrames,
                                  max_frames));
    if (history_len == 0 || history_len > kMaxHistoryLen)
        return refuse(fmt::format("TransformFrameConfig history_len must be between 1 and {} (got {})",
                                  kMaxHistoryLen, history_len));
    if (max_static_frames > max_frames)
        return refuse(fmt::format("TransformFrameConfig max_static_frames ({}) must not exceed max_frames ({})",
                                  max_static_frames, max_frames));
    if (cache_size > kMaxCacheSize)
        return refuse(fmt::format("TransformFrameConfig cache_size must be at most {} (got {})", kMaxCacheSize,
                                  cache_size));
    if (store_bytes() > kMaxStoreBytes)
        return refuse(fmt::format(
            "TransformFrameConfig needs {} bytes of frame storage ({} slots x {} history entries), more than the "
            "limit of {} bytes; lower max_frames or history_len",
            store_bytes(), physical_slot_count(), history_len, kMaxStoreBytes));
    return {};
}

}  // namespace tavik::tf

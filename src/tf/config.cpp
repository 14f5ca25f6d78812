#include "tf/config.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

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
    // What a store holds per slot beside the slot itself and its ring: the
    // core's parent word and child list, the registry's name entry.
    constexpr uint64_t kBeside =
        sizeof(std::atomic<uint32_t>) + sizeof(std::vector<uint32_t>) + sizeof(std::optional<std::string>);
    uint64_t ring = 0, per_slot = 0, total = 0;
    if (__builtin_mul_overflow(uint64_t{history_len}, uint64_t{sizeof(HistoryEntry)}, &ring) ||
        __builtin_add_overflow(ring, uint64_t{sizeof(FrameSlot)} + kBeside, &per_slot) ||
        __builtin_mul_overflow(uint64_t{physical_slot_count()}, per_slot, &total))
        return UINT64_MAX;
    return total;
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
    if (history_len == 0)
        return refuse(fmt::format("TransformFrameConfig history_len must be at least 1 (got {})", history_len));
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
            store_bytes() == UINT64_MAX ? std::string("more than 2^64") : std::to_string(store_bytes()),
            physical_slot_count(), history_len, kMaxStoreBytes));
    return {};
}

}  // namespace tavik::tf

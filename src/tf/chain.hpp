// FrameChain: the ids of a chain of frames, without allocating for short ones.
//
// A chain from a to b lists a, its ancestors up to the lowest common ancestor
// of a and b, then the ancestors of b below that one going down, ending with
// b. Chains of up to kInline ids live inside the object, so a lookup served
// from the chain cache copies its chain without touching the heap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavik::tf {

class FrameChain {
public:
    static constexpr size_t kInline = 32;

    void assign(std::span<const uint32_t> ids);
    void clear() noexcept { size_ = 0; }
    std::span<const uint32_t> ids() const noexcept {
        return {size_ <= kInline ? inline_.data() : heap_.data(), size_};
    }
    size_t size() const noexcept { return size_; }
    std::vector<uint32_t> to_vector() const { return {ids().begin(), ids().end()}; }

private:
    std::array<uint32_t, kInline> inline_{};
    std::vector<uint32_t> heap_;
    size_t size_ = 0;
};

}  // namespace tavik::tf

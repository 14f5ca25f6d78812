// ShmRegion (core): a topic file as the topic transport uses it.
//
// Wraps the OS-layer region and adds errors in the runtime's error type, a
// lock that serialises growth within the process, and an atomically published
// current address and length, so send and receive paths read the mapping
// without a lock while another thread enlarges it. The OS region keeps every
// earlier mapping until it is dropped, so an address read from base() before a
// growth stays valid for the life of the region.
//
// Held through a shared pointer (the topic handle, a fan-out state); dropping
// the last reference drops the OS region, whose release removes the file when
// it was the last holder in any process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/error.hpp"
#include "sys/fork_safe.hpp"
#include "sys/shm_region.hpp"

namespace tavik {

class ShmRegion {
public:
    // Creates the file with `size` bytes, or opens an existing one at the
    // length it has, and maps it. The pages of the
    // first `reserved` bytes (all of them by default) are reserved; a region
    // used sparsely reserves the rest itself before it touches it. Only the
    // first `mapped` bytes (all of them by default) are mapped; a region used
    // in parts maps the others itself through fd().
    [[nodiscard]] static TResult<std::shared_ptr<ShmRegion>> open(std::string_view name, uint64_t size,
                                                                  uint64_t reserved = UINT64_MAX,
                                                                  uint64_t mapped = UINT64_MAX);

    // Makes the mapping at least `min_len` bytes (at least doubling it, but
    // to no more than `max_len` bytes where that is more than `min_len`: a
    // ring grows its file by what its slots need), the file lengthened where
    // it is shorter. A failure leaves the region usable at its old size, and
    // the file's length as it was.
    [[nodiscard]] TResult<void> grow(uint64_t min_len, uint64_t max_len = UINT64_MAX);
    // Makes the mapping at least `min_len` bytes of a file another process
    // grew (doubling it where the file has the bytes), the file's length
    // left as it is: one that follows a growth takes no room. A failure (the
    // file is shorter) leaves the region usable at its old size.
    [[nodiscard]] TResult<void> follow(uint64_t min_len);

    // Start of the current mapping. Pairs with the release store in grow().
    uint8_t* base() const noexcept { return base_.load(std::memory_order_acquire); }
    // Length of the current mapping. Stored after base(), so a reader that
    // sees a new length and reloads base() sees the new mapping.
    uint64_t len() const noexcept { return len_.load(std::memory_order_acquire); }
    // True when this region created the file.
    bool created() const noexcept { return created_; }
    // The length of the file when it was opened (for a region mapped in
    // parts; see open).
    uint64_t file_len() const noexcept { return inner_.file_size(); }
    // The descriptor of the file (for reserving and mapping the pages of a
    // span).
    int fd() const noexcept { return inner_.fd(); }
    // The path the file was opened at.
    const std::filesystem::path& path() const noexcept { return inner_.path(); }
    // fork() children of this process hold none of the file (see
    // sys::SharedHold::keep_from_fork_children).
    void keep_from_fork_children() noexcept { inner_.keep_from_fork_children(); }
    // Maps the pages of bytes [offset, offset + len) of the file (see
    // sys::ShmRegion::map_span).
    [[nodiscard]] sys::SysResult<sys::Mapping> map_span(uint64_t offset, uint64_t len, uint8_t*& at) const {
        return inner_.map_span(offset, len, at);
    }

    explicit ShmRegion(sys::ShmRegion inner);
    ShmRegion(const ShmRegion&) = delete;
    ShmRegion& operator=(const ShmRegion&) = delete;

private:
    // grow (`lengthen`) or follow.
    TResult<void> remap(uint64_t min_len, uint64_t max_len, bool lengthen);

    sys::ShmRegion inner_;
    sys::ForkSafeMutex grow_mutex_;
    std::atomic<uint8_t*> base_;
    std::atomic<uint64_t> len_;
    bool created_;
};

}  // namespace tavik

/*
 * Owns one mmap region as an address and a length. The factories map a file shared from offset 0,
 * or map the page-aligned span around a byte range. rebind_shared swaps the backing description in
 * 64 MiB parts, make_private overlays anonymous memory, and reset unmaps.
 */
#include "sys/mapping.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "sys/file_space.hpp"
#include "sys/syscall.hpp"

namespace tavik::sys {

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        // The self-check keeps a self-move from unmapping its own memory before taking it over.
        reset();
        addr_ = std::exchange(o.addr_, nullptr);
        len_ = std::exchange(o.len_, 0);
    }
    return *this;
}

namespace {
SysResult<void*> map_with(int fd, uint64_t len, int prot) {
    if (len == 0 || len > std::numeric_limits<size_t>::max())
        return err(SysError::from_os(OsError{EINVAL}));
    return call_ptr([&] { return ::mmap(nullptr, static_cast<size_t>(len), prot, MAP_SHARED, fd, 0); },
                    MAP_FAILED);
}
}  // namespace

SysResult<Mapping> Mapping::map_shared_read_only(int fd, uint64_t len) {
    void* addr = TAVIK_TRY(map_with(fd, len, PROT_READ));
    Mapping m;
    m.addr_ = addr;
    m.len_ = static_cast<size_t>(len);
    return m;
}

SysResult<Mapping> Mapping::map_shared(int fd, uint64_t len) {
    void* addr = TAVIK_TRY(map_with(fd, len, PROT_READ | PROT_WRITE));
    Mapping m;
    m.addr_ = addr;
    m.len_ = static_cast<size_t>(len);
    return m;
}

SysResult<Mapping> Mapping::map_shared_span(int fd, uint64_t offset, uint64_t len, uint8_t*& at) {
    const uint64_t page = page_size();
    constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    // Checked before the page arithmetic: offset + len stays within off_t, so end below cannot
    // overflow.
    if (len == 0 || offset > kMaxOffset || len > kMaxOffset - offset) return err(SysError::from_os(OsError{EINVAL}));
    const uint64_t first = offset - offset % page;
    const uint64_t end = offset + len;
    // With 4096-byte pages, offset 5000 and len 100 give first 4096, end 5100 and span 4096, and
    // the requested byte lies 904 bytes into the mapping.
    const uint64_t span = (end - first + page - 1) / page * page;
    if (span > std::numeric_limits<size_t>::max()) return err(SysError::from_os(OsError{EINVAL}));
    void* addr = TAVIK_TRY(call_ptr(
        [&] {
            return ::mmap(nullptr, static_cast<size_t>(span), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                          static_cast<off_t>(first));
        },
        MAP_FAILED));
    Mapping m;
    m.addr_ = addr;
    m.len_ = static_cast<size_t>(span);
    at = m.data() + (offset - first);
    return m;
}

bool Mapping::rebind_shared(int fd) noexcept {
    if (addr_ == nullptr || fd < 0) return false;
    constexpr size_t kPart = size_t{64} << 20;  // a multiple of every page size
    auto* base = static_cast<uint8_t*>(addr_);
    bool moved_all = true;
    for (size_t at = 0; at < len_; at += kPart) {
        // The last part may be shorter: a len_ of 100 MiB gives parts of 64 and 36 MiB.
        const size_t part = std::min(kPart, len_ - at);
        void* fresh =
            ::mmap(nullptr, part, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(at));
        if (fresh == MAP_FAILED) {
            // A failed part stays on the old description and the loop goes on, so the result only
            // tells whether every part moved.
            moved_all = false;
            continue;
        }
        // Moved over the old part, which goes in the same step.
        void* moved = ::mremap(fresh, part, part, MREMAP_MAYMOVE | MREMAP_FIXED, base + at);
        if (moved == base + at) continue;
        moved_all = false;
        // MREMAP_FIXED places it at the address or fails: nothing is left
        // mapped twice.
        (void)::munmap(moved != MAP_FAILED ? moved : fresh, part);
    }
    return moved_all;
}

bool Mapping::make_private() noexcept {
    if (addr_ == nullptr) return false;
    // addr_ and len_ stay as they are, so a later reset unmaps the anonymous memory that replaced
    // the file pages.
    return ::mmap(addr_, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1,
                  0) == addr_;
}

void Mapping::reset() noexcept {
    if (addr_ != nullptr) {
        (void)::munmap(addr_, len_);
        addr_ = nullptr;
        len_ = 0;
    }
}

}  // namespace tavik::sys

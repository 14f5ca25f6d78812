// Mapping: one owned memory mapping, unmapped when the owner goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "sys/sys_error.hpp"

namespace tavik::sys {

class Mapping {
public:
    Mapping() noexcept = default;
    Mapping(Mapping&& o) noexcept
        : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
    Mapping& operator=(Mapping&& o) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { reset(); }

    // Maps `len` bytes of `fd` from offset 0, read-write and shared. `len` 0 or
    // above the address space is an EINVAL error; otherwise the OS error as is.
    [[nodiscard]] static SysResult<Mapping> map_shared(int fd, uint64_t len);
    // The same, read-only (PROT_READ) for a descriptor opened for reading.
    [[nodiscard]] static SysResult<Mapping> map_shared_read_only(int fd, uint64_t len);
    // Maps the whole pages of `fd` that hold bytes [offset, offset + len),
    // read-write and shared; `at` is set to the address of byte `offset`.
    // `len` 0 or a span beyond the file offsets is an EINVAL error; otherwise
    // the OS error as is (ENOMEM when the address space is used up).
    [[nodiscard]] static SysResult<Mapping> map_shared_span(int fd, uint64_t offset, uint64_t len, uint8_t*& at);

    uint8_t* data() const noexcept { return static_cast<uint8_t*>(addr_); }
    size_t size() const noexcept { return len_; }
    bool valid() const noexcept { return addr_ != nullptr; }
    // Maps the same bytes from `fd`, another open file description of the
    // same file, read-write and shared, in place of this mapping at the same
    // address (a mapping keeps the description it was made from open, and
    // with it the locks on that description). What is there stays there,
    // only the description changes. It moves a part of at most 64 MiB at a
    // time, so it needs little address space of its own. False when a part
    // could not be moved: the parts not moved stay on the old description.
    bool rebind_shared(int fd) noexcept;
    // Puts private memory that reads zeros in place of this mapping, at the
    // same address and length: nothing of the file stays mapped, and the
    // description it was made from is let go. False, with the mapping as it
    // was, when that cannot be done.
    bool make_private() noexcept;
    // Unmaps (if mapped) and becomes empty.
    void reset() noexcept;

private:
    void* addr_ = nullptr;
    size_t len_ = 0;
};

}  // namespace tavik::sys

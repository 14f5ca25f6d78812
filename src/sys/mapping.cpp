#include "sys/mapping.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <limits>

#include "sys/syscall.hpp"

namespace tavik::sys {

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        reset();
        addr_ = std::exchange(o.addr_, nullptr);
        len_ = std::exchange(o.len_, 0);
    }
    return *this;
}

SysResult<Mapping> Mapping::map_shared(int fd, uint64_t len) {
    if (len == 0 || len > std::numeric_limits<size_t>::max())
        return err(SysError::from_os(OsError{EINVAL}));
    void* addr = TAVIK_TRY(call_ptr(
        [&] { return ::mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); },
        MAP_FAILED));
    Mapping m;
    m.addr_ = addr;
    m.len_ = static_cast<size_t>(len);
    return m;
}

void Mapping::reset() noexcept {
    if (addr_ != nullptr) {
        (void)::munmap(addr_, len_);
        addr_ = nullptr;
        len_ = 0;
    }
}

}  // namespace tavik::sys

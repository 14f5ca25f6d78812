// A topic header and its claim lines in memory that forked children share,
// for tests of the header and the participant table without a topic file.
#pragma once

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "sys/liveness.hpp"
#include "topic/header.hpp"

namespace tavik::test {

// Makes participant slot `slot` of `h` name its holder as of another pid
// namespace than this process's (one whose tie with the holder's pid differs
// from this namespace's): the participant table then judges it by its lease
// alone, as it judges a container's process.
inline void name_another_pid_namespace(TopicHeader& h, uint8_t slot) {
    const uint32_t own = sys::own_pid_namespace();
    const uint32_t pid = h.participants[slot].pid.load();
    uint32_t other = own ^ 1;
    for (uint32_t k = 2; holder_pid_ns_tie(pid, other) == holder_pid_ns_tie(pid, own); ++k) other = own ^ (k << 16);
    h.holder_pid_ns[slot].store(static_cast<uint16_t>(other));
    h.holder_pid_ns_check[slot].store(holder_pid_ns_tie(pid, other));
}

class SharedHeader {
public:
    SharedHeader() {
        mem_ = ::mmap(nullptr, kRingOffset, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem_ == MAP_FAILED) throw std::bad_alloc();
    }
    ~SharedHeader() { ::munmap(mem_, kRingOffset); }
    SharedHeader(const SharedHeader&) = delete;
    SharedHeader& operator=(const SharedHeader&) = delete;

    TopicHeader& operator*() { return *static_cast<TopicHeader*>(mem_); }
    TopicHeader* operator->() { return static_cast<TopicHeader*>(mem_); }
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(mem_); }

private:
    void* mem_;
};

}  // namespace tavik::test

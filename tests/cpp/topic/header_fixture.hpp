// A topic header and its claim lines in memory that forked children share,
// for tests of the header and the participant table without a topic file.
#pragma once

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "topic/header.hpp"

namespace tavik::test {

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

#include "core/payload_bytes.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace tavik {
namespace {

// A large buffer is a mapping of whole pages: a 64-byte header holding the
// mapping's length, then the bytes.
constexpr std::size_t kHeader = 64;
constexpr std::size_t kPage = 4096;

// Freed large buffers kept for reuse. A thread takes one or puts one back
// with a single atomic exchange, so no lock is ever held (a fork() child
// inherits none).
std::atomic<void*> kept[kPayloadKeptBuffers];

std::size_t& length_of(void* base) noexcept { return *static_cast<std::size_t*>(base); }

bool put_kept(void* base) noexcept {
    if (length_of(base) > kPayloadKeptBytes) return false;
    for (auto& cell : kept) {
        void* empty = nullptr;
        // Pairs with the acquire exchange of take_kept.
        if (cell.compare_exchange_strong(empty, base, std::memory_order_release, std::memory_order_relaxed))
            return true;
    }
    return false;
}

// A kept buffer whose mapping is at least `length` long and at most twice
// that, or null. A buffer's header is read only once this thread owns it:
// another thread may unmap one it took a moment ago.
void* take_kept(std::size_t length) noexcept {
    for (auto& cell : kept) {
        if (cell.load(std::memory_order_relaxed) == nullptr) continue;
        void* base = cell.exchange(nullptr, std::memory_order_acquire);
        if (base == nullptr) continue;
        const std::size_t have = length_of(base);
        if (have >= length && have / 2 <= length) return base;
        if (!put_kept(base)) ::munmap(base, have);
    }
    return nullptr;
}

std::size_t grown(std::size_t capacity, std::size_t n) noexcept {
    const std::size_t doubled = capacity > std::numeric_limits<std::size_t>::max() / 2 ? n : capacity * 2;
    return doubled > n ? doubled : n;
}

}  // namespace

void* payload_allocate(std::size_t bytes) {
    if (bytes < kPayloadBlockFrom) {
        const std::size_t rounded = bytes == 0 ? kHeader : (bytes + kHeader - 1) / kHeader * kHeader;
        void* p = std::aligned_alloc(kHeader, rounded);
        if (!p) throw std::bad_alloc();
        return p;
    }
    if (bytes > std::numeric_limits<std::size_t>::max() - kHeader - kPage) throw std::bad_alloc();
    const std::size_t length = (bytes + kHeader + kPage - 1) / kPage * kPage;
    void* base = take_kept(length);
    if (!base) {
        base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        length_of(base) = length;
    }
    return static_cast<unsigned char*>(base) + kHeader;
}

void payload_free(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < kPayloadBlockFrom) {
        std::free(p);
        return;
    }
    void* base = static_cast<unsigned char*>(p) - kHeader;
    if (!put_kept(base)) ::munmap(base, length_of(base));
}

std::size_t payload_kept_buffers() noexcept {
    std::size_t n = 0;
    for (auto& cell : kept) n += cell.load(std::memory_order_relaxed) != nullptr;
    return n;
}

void PayloadBytes::reserve(std::size_t n) {
    if (n <= capacity_) return;
    auto* p = static_cast<uint8_t*>(payload_allocate(n));
    if (size_ != 0) std::memcpy(p, p_, size_);
    payload_free(p_, capacity_);
    p_ = p;
    capacity_ = n;
}

void PayloadBytes::assign(std::span<const uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n > capacity_) {
        // A fresh buffer: the source may be this one's, freed only after the copy.
        auto* p = static_cast<uint8_t*>(payload_allocate(n));
        std::memcpy(p, bytes.data(), n);
        payload_free(p_, capacity_);
        p_ = p;
        capacity_ = n;
    } else if (n != 0) {
        std::memmove(p_, bytes.data(), n);
    }
    size_ = n;
}

void PayloadBytes::assign(std::size_t n, uint8_t value) {
    if (n > capacity_) {
        payload_free(p_, capacity_);
        p_ = nullptr;
        size_ = capacity_ = 0;
        p_ = static_cast<uint8_t*>(payload_allocate(n));
        capacity_ = n;
    }
    if (n != 0) std::memset(p_, value, n);
    size_ = n;
}

void PayloadBytes::resize(std::size_t n) {
    if (n > capacity_) reserve(grown(capacity_, n));
    if (n > size_) std::memset(p_ + size_, 0, n - size_);
    size_ = n;
}

}  // namespace tavik

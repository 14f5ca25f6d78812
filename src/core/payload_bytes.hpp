// PayloadBytes: the byte buffer of a message's variable-size payload (an
// encoded image), which can be megabytes and comes and goes with every
// message.
//
// Buffers of kPayloadBlockFrom bytes or more are anonymous mappings, and the
// last few freed ones are kept, pages and all, for the next payloads: a
// stream of large messages then reuses memory that is already resident. From
// the C heap, the same stream makes the allocator give its top back to the
// system and take it again for almost every message, and every page of the
// fresh memory faults on its first touch. Smaller buffers come from the C
// heap. Copies, fills and comparisons are single block operations.
//
// The interface is the part of std::vector<uint8_t> that messages use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>

namespace tavik {

inline constexpr std::size_t kPayloadBlockFrom = std::size_t{256} << 10;
// At most this many freed buffers, of at most kPayloadKeptBytes each, are
// kept for reuse.
inline constexpr std::size_t kPayloadKeptBuffers = 4;
inline constexpr std::size_t kPayloadKeptBytes = std::size_t{64} << 20;

// `bytes` bytes (at least 1), aligned to 64; std::bad_alloc when there is no
// memory.
void* payload_allocate(std::size_t bytes);
// Frees what payload_allocate(bytes) returned; null does nothing.
void payload_free(void* p, std::size_t bytes) noexcept;
// Freed buffers kept for reuse.
std::size_t payload_kept_buffers() noexcept;

class PayloadBytes {
public:
    using value_type = uint8_t;
    using size_type = std::size_t;
    using reference = uint8_t&;
    using const_reference = const uint8_t&;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;

    PayloadBytes() noexcept = default;
    PayloadBytes(std::initializer_list<uint8_t> bytes) { assign(std::span(bytes.begin(), bytes.size())); }
    PayloadBytes(const PayloadBytes& o) { assign(std::span(o.data(), o.size())); }
    PayloadBytes(PayloadBytes&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
    PayloadBytes& operator=(const PayloadBytes& o) {
        if (this != &o) assign(std::span(o.data(), o.size()));
        return *this;
    }
    PayloadBytes& operator=(PayloadBytes&& o) noexcept {
        PayloadBytes(std::move(o)).swap(*this);
        return *this;
    }
    PayloadBytes& operator=(std::initializer_list<uint8_t> bytes) {
        assign(std::span(bytes.begin(), bytes.size()));
        return *this;
    }
    ~PayloadBytes() { payload_free(p_, capacity_); }

    // Replaces the contents with a copy of `bytes` (which may lie inside
    // this buffer).
    void assign(std::span<const uint8_t> bytes);
    // Replaces the contents with `n` bytes of `value`.
    void assign(std::size_t n, uint8_t value);
    // Grows with zero bytes or shrinks to `n` bytes.
    void resize(std::size_t n);
    void reserve(std::size_t n);
    void push_back(uint8_t b) {
        if (size_ == capacity_) reserve(capacity_ < 64 ? 64 : capacity_ * 2);
        p_[size_++] = b;
    }
    void clear() noexcept { size_ = 0; }
    void swap(PayloadBytes& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    uint8_t* data() noexcept { return p_; }
    const uint8_t* data() const noexcept { return p_; }
    uint8_t& operator[](std::size_t i) noexcept { return p_[i]; }
    const uint8_t& operator[](std::size_t i) const noexcept { return p_[i]; }
    iterator begin() noexcept { return p_; }
    iterator end() noexcept { return p_ + size_; }
    const_iterator begin() const noexcept { return p_; }
    const_iterator end() const noexcept { return p_ + size_; }

    friend bool operator==(const PayloadBytes& a, const PayloadBytes& b) noexcept {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.p_, b.p_, a.size_) == 0);
    }

private:
    uint8_t* p_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tavik

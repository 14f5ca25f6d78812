// ChainCache: frame chains by (source id, target id), tagged with the store
// version they were computed at.
//
// An entry serves only while its version equals the store's current version,
// so any write to the store makes every cached chain stale. Keys are evicted
// first in, first out; refreshing a stale key keeps its place. The cache is
// not synchronised: the store core guards it with a reader-writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

#include "tf/chain.hpp"

namespace tavik::tf {

class ChainCache {
public:
    explicit ChainCache(size_t capacity);

    // Copies the chain of (a, b) into `out` when cached at `version`.
    bool lookup(uint32_t a, uint32_t b, uint64_t version, FrameChain& out) const;
    // Stores (a, b) -> (version, chain), evicting the oldest key when full.
    void insert(uint32_t a, uint32_t b, uint64_t version, std::span<const uint32_t> chain);

    size_t size() const noexcept { return entries_.size(); }
    bool contains(uint32_t a, uint32_t b) const { return entries_.count(key(a, b)) != 0; }

private:
    static uint64_t key(uint32_t a, uint32_t b) noexcept { return (uint64_t{a} << 32) | b; }
    struct Entry {
        uint64_t version;
        std::vector<uint32_t> chain;
    };
    std::unordered_map<uint64_t, Entry> entries_;
    std::deque<uint64_t> order_;
    size_t capacity_;
};

}  // namespace tavik::tf

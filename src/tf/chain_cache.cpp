/*
 * Keeps chains in a hash map under the packed (a, b) key and keeps each key's insertion order in a
 * deque for eviction. Lookup copies a chain out only when its stored version equals the caller's.
 */
#include "tf/chain_cache.hpp"

namespace tavik::tf {

ChainCache::ChainCache(size_t capacity) : capacity_(capacity) { entries_.reserve(capacity); }

bool ChainCache::lookup(uint32_t a, uint32_t b, uint64_t version, FrameChain& out) const {
    auto it = entries_.find(key(a, b));
    if (it == entries_.end() || it->second.version != version) return false;
    out.assign(it->second.chain);
    return true;
}

void ChainCache::insert(uint32_t a, uint32_t b, uint64_t version, std::span<const uint32_t> chain) {
    const uint64_t k = key(a, b);
    auto it = entries_.find(k);
    // Only a key not yet present can evict. When the map is full, the front of order_ is its
    // oldest key, and that key leaves both containers together, so the map and order_ hold the
    // same keys.
    if (it == entries_.end() && entries_.size() >= capacity_ && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    if (it != entries_.end()) {
        // A stale key refreshed in place keeps its position in the order.
        it->second.version = version;
        it->second.chain.assign(chain.begin(), chain.end());
        return;
    }
    entries_.emplace(k, Entry{version, {chain.begin(), chain.end()}});
    order_.push_back(k);
}

}  // namespace tavik::tf

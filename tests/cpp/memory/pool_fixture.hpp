// Small pools for the memory tests: a fresh pool id per pool, so tests that
// share a process (a plain run of the executable) never meet each other's
// files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "memory/tensor_pool.hpp"
#include "sys/shm_layout.hpp"

namespace tavik::test {

inline uint32_t fresh_pool_id() {
    static std::atomic<uint32_t> next{1000};
    return next.fetch_add(1, std::memory_order_relaxed);
}

inline std::filesystem::path pool_file(uint32_t id) {
    return sys::shm_base_dir() / "tensors" / ("tensor_pool_" + std::to_string(id));
}

// A pool of `slots` slots over `bytes` of data, 64-byte alignment.
inline std::shared_ptr<TensorPool> small_pool(uint64_t bytes = 64 * 1024, uint64_t slots = 16,
                                              uint32_t id = fresh_pool_id()) {
    std::error_code ec;
    std::filesystem::remove(pool_file(id), ec);  // a file left by an earlier test of this process
    auto pool = TensorPool::create(id, TensorPoolConfig{bytes, slots, 64});
    EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().to_string());
    return pool.ok() ? *pool : nullptr;
}

// The hint of a refusal by a pool whose room live values hold.
inline constexpr const char* kDropHint =
    "Hint: Ensure tensors are dropped promptly. Consider increasing pool_size or max_slots in TensorPoolConfig.";

template <class R>
std::string error_text(const R& r) {
    return r.ok() ? std::string("<ok>") : r.error().to_string();
}

}  // namespace tavik::test

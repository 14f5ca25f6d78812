// Small pools for the memory tests: a fresh pool id per pool, so tests that
// share a process (a plain run of the executable) never meet each other's
// files; and what tests with forked children share with them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The hints of a refusal by a pool of the program's whose slots (whose
// bytes) live values hold.
inline constexpr const char* kMoreSlotsHint =
    "Hint: Release tensors once done with them (Tensor.release(), or drop every reference and every array made from "
    "them), or allocate them in a pool with more slots: TensorPool(pool_id, size_mb, max_slots=...).alloc(...) with "
    "a pool id not in use (a pool keeps the size and slots it was first made with).";
inline constexpr const char* kMoreRoomHint =
    "Hint: Release tensors once done with them (Tensor.release(), or drop every reference and every array made from "
    "them), or allocate them in a larger pool: TensorPool(pool_id, size_mb=..., max_slots).alloc(...) with a pool "
    "id not in use (a pool keeps the size and slots it was first made with).";

template <class R>
std::string error_text(const R& r) {
    return r.ok() ? std::string("<ok>") : r.error().to_string();
}

// Pattern of an allocation: its first four bytes are a tag, byte i holds
// (tag + i) mod 256.
inline void write_pattern(std::span<uint8_t> bytes, uint32_t tag) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(tag + i);
    if (bytes.size() >= 4) std::memcpy(bytes.data(), &tag, 4);
}

inline bool pattern_intact(std::span<const uint8_t> bytes, uint32_t tag) {
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), &tag, 4) != 0) return false;
    for (size_t i = 4; i < bytes.size(); ++i)
        if (bytes[i] != static_cast<uint8_t>(tag + i)) return false;
    return true;
}

inline uint32_t tag_of(std::span<const uint8_t> bytes) {
    uint32_t tag = 0;
    std::memcpy(&tag, bytes.data(), 4);
    return tag;
}

// One round of a process that allocates random sizes (`size` draws them),
// writes a pattern, checks it before each release (all of them before every
// step, with `watch_all`) and keeps at most `kHeld` allocations. Answers
// false when a pattern was touched or an allocation was refused (unless it
// may be, with `watch_all`: the pool is then filled at times).
struct Churn {
    static constexpr size_t kHeld = 16;
    using Size = uint64_t (*)(std::mt19937&);
    static uint64_t any_size(std::mt19937& rng) { return 4 + rng() % (16 << 10); }
    std::mt19937 rng;
    Size size;
    bool watch_all = false;
    bool allocating = false;  // during the allocation of a step (else its release)
    std::vector<std::pair<Tensor, uint32_t>> own;

    explicit Churn(uint32_t seed, Size s = any_size, bool all = false) : rng(seed), size(s), watch_all(all) {}
    bool intact(TensorPool& pool) const {
        for (const auto& [t, tag] : own) {
            auto bytes = pool.data_slice(t);
            if (!bytes || !pattern_intact(*bytes, tag)) return false;
        }
        return true;
    }
    bool step(TensorPool& pool) {
        if (watch_all && !intact(pool)) return false;
        allocating = !(own.size() == kHeld || (!own.empty() && rng() % 2 == 0));
        if (!allocating) {
            const size_t i = rng() % own.size();
            auto [t, tag] = own[i];
            auto bytes = pool.data_slice(t);
            if (!bytes || !pattern_intact(*bytes, tag)) return false;
            pool.release_ref(t);
            own.erase(own.begin() + static_cast<long>(i));
            return true;
        }
        return add(pool, size(rng)) || watch_all;
    }
    // One allocation of `bytes`, tagged: false when it was refused.
    bool add(TensorPool& pool, uint64_t bytes) {
        auto t = pool.alloc({bytes}, TensorDtype::UInt8, Device::cpu());
        if (!t) return false;
        const uint32_t tag = rng();
        write_pattern(*pool.data_slice_mut(*t), tag);
        own.emplace_back(*t, tag);
        return true;
    }
    bool release_all(TensorPool& pool) {
        if (!intact(pool)) return false;
        for (auto& [t, tag] : own) pool.release_ref(t);
        own.clear();
        return true;
    }
};

// How many slots the free-slot hints show free.
inline uint64_t hinted_slots(const SlotTable& table) {
    uint64_t n = 0;
    for (uint32_t i = table.next_hinted(table.max_slots()); i != kNoSlot; i = table.next_hinted(i)) ++n;
    return n;
}

// A survivor's sweep of the exhausted pool and its allocations (the first
// takes the region index's lock from a dead holder) make the pool whole:
// every slot and every byte can be allocated, and once they are given back no
// slot is allocated, no byte in use, the free space is one range and every
// slot is free, unowned and hinted free.
inline void expect_made_whole(TensorPool& pool) {
    (void)pool.reclaim_unreferenced(true);
    std::vector<Tensor> all;
    const uint64_t each = pool.pool_size() / pool.max_slots();
    for (uint64_t n = 0; n < pool.max_slots(); ++n) {
        auto t = pool.alloc({each}, TensorDtype::UInt8, Device::cpu());
        ASSERT_TRUE(t) << error_text(t);
        all.push_back(*t);
    }
    for (const Tensor& t : all) pool.release_ref(t);
    const TensorPoolStats st = pool.stats();
    EXPECT_EQ(st.allocated_slots, 0u);
    EXPECT_EQ(st.used_bytes, 0u);
    EXPECT_EQ(pool.regions().free_ranges(), 1u);
    EXPECT_EQ(hinted_slots(pool.slots()), pool.max_slots());
    for (uint32_t k = 0; k < pool.max_slots(); ++k) {
        EXPECT_EQ(pool.slots().slot(k).guard.load(), 0u);
        EXPECT_EQ(pool.slots().slot(k).owner.load(), 0u);
        EXPECT_FALSE(pool.regions().owns_region(k));
    }
}

// Memory shared with forked children.
template <class T>
class Shared {
public:
    Shared() {
        void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        value_ = new (p) T();
    }
    ~Shared() {
        value_->~T();
        ::munmap(value_, sizeof(T));
    }
    T* operator->() { return value_; }
    T& operator*() { return *value_; }

private:
    T* value_;
};

// A forked child that is killed and reaped when the test ends, however it
// ends (a failed assertion included), so none outlives its test.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool in_child() const { return pid_ == 0; }
    pid_t pid() const { return pid_; }
    // Hands the child over to whoever reaps it now.
    pid_t release() { return std::exchange(pid_, -1); }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    // Reaps a child that ends by itself.
    void wait() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// Waits up to 10 s for `flag` to leave 0 and returns its value.
inline int wait_for(const std::atomic<int>& flag) {
    for (int i = 0; i < 10000; ++i) {
        if (int v = flag.load(std::memory_order_acquire); v != 0) return v;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag.load(std::memory_order_acquire);
}

}  // namespace tavik::test

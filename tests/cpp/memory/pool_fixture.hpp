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
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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

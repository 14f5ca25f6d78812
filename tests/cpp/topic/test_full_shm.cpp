// A full /dev/shm: every topic ring, pool region and log ring is reserved
// when it is created or handed out, so running out of shared memory is an
// ordinary error and never a SIGBUS at the first touch of a page. Each case
// runs in a child whose /dev/shm is a small private tmpfs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/tensor_pool.hpp"
#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "test_messages.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using test::CmdVel16;
using test::Note;

constexpr uint64_t KiB = 1024;

// Runs `body` with a private /dev/shm of `bytes`; skips where mounting is not
// permitted. The child's exit status must be 0: a SIGBUS would show as 135.
void expect_in_small_shm(uint64_t bytes, const std::function<int()>& body) {
    const int rc = test::run_in_private_shm(bytes, body);
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

bool mentions_no_space(const TavikError& e) {
    return e.to_string().find("No space left on device") != std::string::npos;
}

TEST(FullShm, TopicLargerThanTheFileSystemIsRefusedAtCreation) {
    expect_in_small_shm(256 * KiB, [] {
        // 1024 slots of 8200 bytes: about 8 MiB.
        auto t = Topic<Note>::with_capacity("big_ring", 1024);
        if (t.ok()) return 1;
        if (!mentions_no_space(t.error())) return 2;
        // Nothing of the refused ring stays behind.
        return std::filesystem::exists(sys::topic_shm_path("big_ring")) ? 3 : 0;
    });
}

TEST(FullShm, TopicsAreCreatedUntilSpaceRunsOutAndEachCreatedOneWorks) {
    expect_in_small_shm(512 * KiB, [] {
        std::vector<Topic<CmdVel16>> topics;
        for (int i = 0; i < 64; ++i) {
            // 4096 co-located slots: 256 KiB + 640 bytes each.
            auto t = Topic<CmdVel16>::with_capacity("status_" + std::to_string(i), 4096);
            if (!t.ok()) {
                if (!mentions_no_space(t.error())) return 1;
                break;
            }
            topics.push_back(std::move(t).value());
        }
        if (topics.empty() || topics.size() == 64) return 2;
        // Every created ring is backed: writing each of its slots is safe.
        for (auto& t : topics)
            for (int i = 0; i < 4096; ++i) t.send(CmdVel16{double(i), 0});
        return 0;
    });
}

TEST(FullShm, SpillThatCannotBeBackedFailsCleanlyAndSmallMessagesStillFlow) {
    expect_in_small_shm(384 * KiB, [] {
        auto pub = Topic<Note>::with_capacity("grid", 4);
        auto sub = Topic<Note>::with_capacity("grid", 4);
        if (!pub.ok() || !sub.ok()) return 1;
        // Its spill region needs more than is left, and so would a larger slot.
        pub->send(Note{std::string(300 * KiB, 'g')});
        if (pub->ring().metrics().send_failures.load() == 0) return 2;
        pub->send(Note{"small"});
        for (int i = 0; i < 4; ++i) {
            if (auto got = sub->recv()) return got->text == "small" ? 0 : 3;
        }
        return 4;
    });
}

TEST(FullShm, PoolAllocationBeyondTheFreeSpaceIsAnAllocationFailure) {
    expect_in_small_shm(256 * KiB, [] {
        auto pool = TensorPool::create(77, TensorPoolConfig{64 << 20, 16, 64});
        if (!pool.ok()) return 1;
        auto big = (*pool)->alloc({1 << 20}, TensorDtype::UInt8, Device::cpu());
        if (big.ok()) return 2;
        if (big.error().to_string().find("No space left on device") == std::string::npos) return 3;
        // The slot went back, and what fits is handed out and writable.
        auto small = (*pool)->alloc({64 * KiB}, TensorDtype::UInt8, Device::cpu());
        if (!small.ok()) return 4;
        auto bytes = (*pool)->data_slice_mut(*small);
        if (!bytes.ok()) return 5;
        std::fill(bytes->begin(), bytes->end(), uint8_t{7});
        (*pool)->release_ref(*small);
        return (*pool)->stats().allocated_slots == 0 ? 0 : 6;
    });
}

TEST(FullShm, PoolWhoseHeaderCannotBeBackedIsNotCreated) {
    expect_in_small_shm(32 * KiB, [] {
        // 1024 slot records need 57 KiB of header and table.
        auto pool = TensorPool::create(78, TensorPoolConfig{1 << 20, 1024, 64});
        if (pool.ok()) return 1;
        if (pool.error().to_string().find("No space left on device") == std::string::npos) return 2;
        return 0;
    });
}

}  // namespace
}  // namespace tavik

// Pool files live as long as somebody needs them: the handles that spill or
// read spilled messages hold the topic's pool, a spilled message still unread
// in a live topic keeps it after its sender is gone, and the last holder of
// the topic removes it then. Fan-out endpoint lock files go with their
// endpoints.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "memory/pool_registry.hpp"
#include "memory/tensor_pool.hpp"
#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "open_topic.hpp"
#include "test_messages.hpp"
#include "topic/fanout_region.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::Note;

Note big(char c) { return Note{std::string(6000, c)}; }  // spilled: above 4096 bytes encoded

fs::path pool_file_of(const std::string& topic) { return TensorPool::file_path(pool_id_for_name(topic)); }

using test::open_topic;

TEST(PoolLifetime, SpillPoolGoesWithTheLastHolderOfItsTopic) {
    const std::string name = test::unique_name("spill_life");
    {
        auto pub = open_topic<Note>(name);
        auto sub = open_topic<Note>(name);
        pub.send(big('a'));
        EXPECT_TRUE(fs::exists(pool_file_of(name)));
        auto got = sub.recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->text, big('a').text);
        pub.send(big('b'));  // left unread in the ring
    }
    EXPECT_FALSE(fs::exists(sys::topic_shm_path(name)));
    EXPECT_FALSE(fs::exists(pool_file_of(name)));
}

// The sender spills and exits normally while the subscriber, which never read
// a spilled message yet, still holds the topic: the pool stays for it.
TEST(PoolLifetime, UnreadSpilledMessageOutlivesItsSender) {
    const std::string name = test::unique_name("spill_unread");
    auto sub = open_topic<Note>(name);
    EXPECT_FALSE(sub.recv().has_value());
    const int rc = test::run_in_child([&] {
        {
            auto pub = open_topic<Note>(name);
            pub.send(big('z'));
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(pool_file_of(name)));
    auto got = sub.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, big('z').text);
    { auto gone = std::move(sub); }
    EXPECT_FALSE(fs::exists(pool_file_of(name)));
}

// The same when the subscriber drops the topic without reading: the unread
// message dies with the topic, and so does the pool.
TEST(PoolLifetime, PoolOfAnUnreadMessageGoesWithItsTopic) {
    const std::string name = test::unique_name("spill_dropped");
    std::optional<Topic<Note>> sub(open_topic<Note>(name));
    const int rc = test::run_in_child([&] {
        auto pub = open_topic<Note>(name);
        pub.send(big('q'));
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(pool_file_of(name)));
    sub.reset();
    EXPECT_FALSE(fs::exists(sys::topic_shm_path(name)));
    EXPECT_FALSE(fs::exists(pool_file_of(name)));
}

TEST(PoolLifetime, FanoutLockFilesGoWithTheirEndpoints) {
    const std::string name = test::unique_name("fan_life");
    auto lock_files = [&] {
        int n = 0;
        for (bool publisher : {true, false})
            for (uint32_t i = 0; i < kFanoutEndpoints; ++i) n += fs::exists(fanout_lock_path(name, publisher, i));
        return n;
    };
    {
        auto pub = open_topic<Note>(name, 16);
        std::optional<Topic<Note>> a, b;
        std::thread([&] {
            a.emplace(open_topic<Note>(name, 16));
            (void)a->recv();
        }).join();
        std::thread([&] {
            b.emplace(open_topic<Note>(name, 16));
            (void)b->recv();
        }).join();
        pub.send(Note{"fan"});
        std::thread([&] { (void)a->recv(); }).join();
        ASSERT_EQ(pub.ring().fanout_state(), FanoutState::Attached);
        EXPECT_GE(lock_files(), 2);
    }
    EXPECT_EQ(lock_files(), 0);
    EXPECT_FALSE(fs::exists(sys::topic_shm_path(name + "_fanout")));
}

}  // namespace
}  // namespace tavik

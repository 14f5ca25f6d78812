// Entries planted below the namespace directory: a symbolic link where the
// runtime expects one of its own files or directories is never followed, and
// the file it points at is never truncated, extended or written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core/log_buffer.hpp"
#include "memory/pool_registry.hpp"
#include "memory/tensor_pool.hpp"
#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "sys/topic_meta.hpp"
#include "test_messages.hpp"
#include "topic/fanout_region.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::CmdVel16;

// The victim's contents: expect_victim_untouched compares the file against these bytes and its
// size against their length, so any truncation, extension or overwrite through a planted link
// shows up.
constexpr std::string_view kVictimText = "precious bytes that must stay as they are";

// A file outside the namespace directory that planted links point at.
class PlantedLinks : public ::testing::Test {
protected:
    // Each test gets its own directory under /dev/shm, named by test::unique_name, so runs do not
    // share a victim. The file is written first and then given mode 0644, which the check later
    // expects to be unchanged.
    void SetUp() override {
        // Beside the namespace directory, on the same file system.
        outside_ = fs::path("/dev/shm") / test::unique_name("victim-");
        fs::create_directories(outside_);
        victim_ = outside_ / "victim";
        std::ofstream(victim_, std::ios::binary) << kVictimText;
        ::chmod(victim_.c_str(), 0644);
    }
    void TearDown() override {
        // Each link is removed with an error_code, so a link that a test already deleted does not
        // throw. The outside directory and the victim go last.
        for (const auto& link : links_) {
            std::error_code ec;
            fs::remove(link, ec);
        }
        fs::remove_all(outside_);
    }
    // A symbolic link at `at` pointing to `target` (removed after the test).
    void plant(const fs::path& at, const fs::path& target) {
        fs::create_directories(at.parent_path());
        // create_symlink fails if the path already exists, so whatever the runtime or an earlier
        // run left there is cleared first.
        fs::remove_all(at);
        fs::create_symlink(target, at);
        // Recorded so that TearDown removes the link even when an assertion ends the test early.
        links_.push_back(at);
    }
    void expect_victim_untouched() const {
        EXPECT_EQ(test::read_file(victim_), kVictimText);
        struct stat st {};
        // If stat fails, the ASSERT ends this check after the content comparison has already run.
        ASSERT_EQ(::stat(victim_.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(kVictimText.size()));
        // Only the permission bits are compared, so a chmod made through the link would show up
        // here.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    fs::path outside_, victim_;
    std::vector<fs::path> links_;
};

TEST_F(PlantedLinks, LinkAtATopicPathIsRefusedWithAClearReason) {
    const std::string name = test::unique_name("linked_topic");
    plant(sys::topic_shm_path(name), victim_);
    auto t = Topic<CmdVel16>::with_capacity(name, 16);
    ASSERT_FALSE(t.ok());
    const std::string text = t.error().to_string();
    // The message must name the link and must not carry the wording used when files are removed by
    // other processes.
    EXPECT_NE(text.find("is a symbolic link; refusing to follow it"), std::string::npos) << text;
    EXPECT_EQ(text.find("removed by other processes"), std::string::npos) << text;
    expect_victim_untouched();
}

TEST_F(PlantedLinks, LinkAtAMetaFileIsNotTruncated) {
    const std::string name = test::unique_name("meta_link");
    plant(sys::topic_meta_path(name), victim_);
    auto t = Topic<CmdVel16>::with_capacity(name, 16);
    ASSERT_TRUE(t.ok()) << t.error().to_string();  // the meta file is best effort
    expect_victim_untouched();
}

TEST_F(PlantedLinks, LinkAtAFanoutLockFileIsSkippedAndNotTruncated) {
    const std::string topic = test::unique_name("fan_link");
    // The lock file for index 0, with the same false flag that is passed to claim_endpoint_locked
    // below.
    plant(sys::shm_base_dir() / sys::kFanoutLocksDir / fanout_lock_file_name(topic, false, 0), victim_);
    std::atomic<uint64_t> live{0};
    // Both live and every pid start at zero, so no endpoint is claimed before the call.
    std::atomic<uint32_t> pids[kFanoutEndpoints] = {};
    auto claimed = claim_endpoint_locked(topic, live, pids, kFanoutEndpoints, false);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->first, 1u);  // index 0 is the planted link
    expect_victim_untouched();
}

TEST_F(PlantedLinks, LinkAtTheLogRingIsNeitherExtendedNorWritten) {
    const fs::path ring = sys::shm_base_dir() / "planted_logs";
    plant(ring, victim_);
    // A capacity of 4 is requested. The open must fail rather than size or write the linked file.
    auto opened = SharedLogBuffer::open_at_with_capacity(ring, 4);
    EXPECT_FALSE(opened.ok());
    expect_victim_untouched();
}

TEST_F(PlantedLinks, LinkAtAPoolFileIsRefused) {
    const uint32_t id = pool_id_for_name(test::unique_name("pool_link"));
    const fs::path file = sys::shm_base_dir() / sys::kTensorsDir / fmt::format("tensor_pool_{}", id);
    plant(file, victim_);
    // Both create and open are tried, so neither way into the pool follows the link.
    EXPECT_FALSE(TensorPool::create(id, TensorPoolConfig{1 << 16, 4, 64}).ok());
    EXPECT_FALSE(TensorPool::open(id).ok());
    expect_victim_untouched();
}

// A directory below the namespace directory replaced by a link: nothing is
// created where it points.
struct DirCase {
    // This label also names the case, through PrintTo and the test-name generator.
    const char* what;
    std::function<fs::path()> planted_dir;  // the directory that becomes a link
    std::function<bool()> create;           // what must fail
};

// gtest prints the parameter with this function, so a failure shows only the label and not the
// struct's raw bytes.
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.what; }

// PlantedLinks supplies SetUp and TearDown, so outside_ and the victim exist for each case.
class PlantedDirectory : public PlantedLinks, public ::testing::WithParamInterface<DirCase> {};

TEST_P(PlantedDirectory, IsRefusedAndNothingIsCreatedThrough) {
    // The link points at an empty directory beside the victim, and the case passes only if that
    // directory stays empty.
    const fs::path elsewhere = outside_ / "dir";
    fs::create_directories(elsewhere);
    const fs::path dir = GetParam().planted_dir();
    // Keep what the real directory held, to put it back afterwards.
    const fs::path saved = outside_ / "saved";
    // symlink_status checks the path without following it. A real directory is moved aside to
    // outside_ (same file system, so rename works) and is put back at the end.
    if (fs::exists(fs::symlink_status(dir))) fs::rename(dir, saved);
    plant(dir, elsewhere);
    EXPECT_FALSE(GetParam().create()) << GetParam().what;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << GetParam().what;
    // The link is removed here and links_ is cleared, so TearDown does not delete the real
    // directory once it is restored at the same path.
    fs::remove(dir);
    links_.clear();
    // The checks above use EXPECT rather than ASSERT, so a failed case still reaches this restore.
    if (fs::exists(fs::symlink_status(saved))) fs::rename(saved, dir);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, PlantedDirectory,
    ::testing::Values(
        DirCase{"topics directory", [] { return sys::shm_base_dir() / sys::kTopicsDir; },
                [] { return Topic<CmdVel16>::with_capacity(test::unique_name("via_topics"), 8).ok(); }},
        DirCase{"subdirectory of a nested topic name",
                [] { return sys::shm_base_dir() / sys::kTopicsDir / "planted_sub"; },
                [] { return Topic<CmdVel16>::with_capacity("planted_sub/" + test::unique_name("t"), 8).ok(); }},
        DirCase{"tensors directory", [] { return sys::shm_base_dir() / sys::kTensorsDir; },
                [] {
                    return TensorPool::create(pool_id_for_name(test::unique_name("via_tensors")),
                                              TensorPoolConfig{1 << 16, 4, 64})
                        .ok();
                }},
        DirCase{"fan-out lock directory", [] { return sys::shm_base_dir() / sys::kFanoutLocksDir; },
                [] {
                    std::atomic<uint64_t> live{0};
                    std::atomic<uint32_t> pids[kFanoutEndpoints] = {};
                    // Passes true, the opposite flag from the one used in the single lock-file
                    // test.
                    return claim_endpoint_locked(test::unique_name("via_locks"), live, pids, kFanoutEndpoints, true)
                        .has_value();
                }}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes '_'; "fan-out lock directory" becomes "fan_out_lock_directory".
        std::string n = info.param.what;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

}  // namespace
}  // namespace tavik

/*
 * Checks the topic metadata helpers against each other and the filesystem. The JSON text is built
 * from a name, a size, a creator pid and a creation time, and the file path is derived from the
 * topic name under the shared-memory base directory. The tests then write and remove that file,
 * and check that a failed removal is reported once at debug level. Removal is reached through the
 * same derived path, so a name written and then removed lands on one file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "sys/topic_meta.hpp"
#include "sys_test_util.hpp"

namespace tavik::sys {
namespace {

namespace fs = std::filesystem;

TEST(TopicMeta, JsonIsCompactWithKeysInOrder) {
    EXPECT_EQ(topic_meta_json("camera/left", 65536, 42, 1700000000),
              R"({"name":"camera/left","size":65536,"creator_pid":42,"created_at":1700000000})");
    EXPECT_EQ(topic_meta_json("a\"b\\c\n\x01", 1, 2, 0),
              R"({"name":"a\"b\\c\n\u0001","size":1,"creator_pid":2,"created_at":0})");
}

TEST(TopicMeta, PathIsSanitisedIntoTheTopicsDirectory) {
    // The slash in the topic name becomes an underscore and ".meta" is appended, so "camera/left"
    // maps to topics/camera_left.meta.
    EXPECT_EQ(topic_meta_path("camera/left"), shm_base_dir() / "topics" / "camera_left.meta");
}

TEST(TopicMeta, WriteThenRemove) {
    const std::string name = test::unique_name("cam") + "/left";
    // Taken before the write, in whole seconds since the epoch, so the created_at value read back
    // from the file must be at or after it.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(write_topic_meta(name, 65536).ok());
    const fs::path p = topic_meta_path(name);
    EXPECT_EQ(testing::mode_of(p), 0600);
    EXPECT_EQ(testing::mode_of(shm_base_dir() / "topics"), 0700);
    const std::string text = test::read_file(p);
    const std::string prefix = R"({"name":")" + name + R"(","size":65536,"creator_pid":)" +
                               std::to_string(::getpid()) + R"(,"created_at":)";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    ASSERT_TRUE(text.ends_with("}"));
    // std::stol reads the digits that follow the prefix and stops at the closing brace.
    const long created = std::stol(text.substr(prefix.size()));
    EXPECT_GE(created, before);

    remove_topic_meta(name);
    EXPECT_FALSE(fs::exists(p));
    remove_topic_meta(name);  // not found: silent
}

TEST(TopicMeta, FailedRemovalIsADebugDiagnostic) {
    const std::string name = test::unique_name("stuck");
    const fs::path p = topic_meta_path(name);
    fs::create_directories(p);  // a non-empty directory where the file should be
    testing::write_file(p / "x", 1);
    test::DiagCapture diag;
    remove_topic_meta(name);
    // Exactly one entry: the failed removal is reported once, and at debug level only.
    ASSERT_EQ(diag.entries().size(), 1u);
    EXPECT_EQ(diag.entries()[0].level, diag::Level::Debug);
    EXPECT_TRUE(diag.contains("Failed to remove topic meta " + p.string() + ": Is a directory (os error 21)"))
        << diag.entries()[0].message;
}

}  // namespace
}  // namespace tavik::sys

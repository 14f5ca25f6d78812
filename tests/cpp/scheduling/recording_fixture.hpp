// A private place for recordings: the per-user data directory (and HOME)
// under a temporary root, and the working directory inside it, so that the
// per-user and the local recordings directories are the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/test_env.hpp"

namespace tavik::test {

class RecordingDirs : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ / "work");
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(root_ / "work");
    }
    void TearDown() override { std::filesystem::current_path(old_cwd_); }
    // The per-user recordings directory and the local one.
    std::filesystem::path base() const { return root_ / "data" / "tavik" / "recordings"; }
    std::filesystem::path local() const { return root_ / "work" / ".tavik" / "recordings"; }
    const std::filesystem::path& root() const { return root_; }

private:
    TempDir dir_{"tavik_recordings"};
    std::filesystem::path root_ = dir_.path();
    std::filesystem::path old_cwd_;
};

}  // namespace tavik::test

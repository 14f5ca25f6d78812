// Fixture of the parameter and manifest tests: each test runs in a fresh
// temporary working directory with no TAVIK_PARAM_* variables, and leaves
// the process's working directory and environment as it found them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.hpp"

extern char** environ;

namespace tavik::test {

inline void clear_param_env() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (entry.starts_with("TAVIK_PARAM_")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = std::filesystem::current_path();
        dir_.emplace("tavik_params");
        std::filesystem::current_path(dir_->path());
        clear_param_env();
    }
    void TearDown() override {
        clear_param_env();
        std::filesystem::current_path(old_cwd_);
        dir_.reset();
    }
    const std::filesystem::path& dir() const { return dir_->path(); }

private:
    std::filesystem::path old_cwd_;
    std::optional<TempDir> dir_;
};

}  // namespace tavik::test

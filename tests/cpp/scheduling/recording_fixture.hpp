// A private place for recordings: the per-user data directory (and HOME)
// under a temporary root, and the working directory inside it, so that the
// per-user and the local recordings directories are the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/compact.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "support/test_env.hpp"

namespace tavik::test {

// The bytes of `rec` as a file of the earlier container version `version`
// (1 to 4) holds it: no checks, and of a session record only what that
// version writes after its annotation (version 2 the byte that says every
// node saved a file only when it says so, version 3 that byte, version 4
// that byte and the node ticks).
template <class R>
std::vector<uint8_t> header_and_record(const R& rec, uint32_t version) {
    std::vector<uint8_t> out;
    compact::Writer w(out);
    w.bytes_raw(kRecordingMagic, sizeof kRecordingMagic);
    w.u32(version);
    encode(w, rec);
    return out;
}

inline std::vector<uint8_t> earlier_file_bytes(const NodeRecording& rec, uint32_t version) {
    return header_and_record(rec, version);
}

inline std::vector<uint8_t> earlier_file_bytes(const SchedulerRecording& rec, uint32_t version) {
    std::vector<uint8_t> out = header_and_record(rec, version);
    if (version < kSessionNodeTicksVersion) out.resize(out.size() - 1 - (rec.node_ticks ? 16 : 0));
    if (version < kSessionTailRequiredVersion && !rec.node_files_complete) out.pop_back();
    return out;
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class R>
void save_as_version(const R& rec, const std::filesystem::path& p, uint32_t version) {
    write_bytes(p, earlier_file_bytes(rec, version));
}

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

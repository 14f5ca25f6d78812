// A private place for recordings: the per-user data directory (and HOME)
// under a temporary root, and the working directory inside it, so that the
// per-user and the local recordings directories are the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

#include "core/compact.hpp"
#include "core/crc32c.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "support/test_env.hpp"

namespace tavik::test {

// The bytes of `rec` as a file of the earlier container version `version`
// (1 to 5) holds it: no checks before version 5, and of a session record only what that
// version writes after its annotation (version 2 the byte that says every
// node saved a file only when it says so, version 3 that byte, version 4
// that byte and the node ticks).
template <class R>
std::vector<uint8_t> header_and_record(const R& rec, uint32_t version) {
    std::vector<uint8_t> out;
    compact::Writer w(out);
    w.bytes_raw(kRecordingMagic, sizeof kRecordingMagic);
    w.u32(version);
    encode(w, rec, version);
    return out;
}

// The bytes of `rec` as a file of a checked container version (5 or 6)
// holds it, its head with the set-back marks `marks` (version 6 only),
// whatever its snapshots say: each snapshot followed by its check and the
// record by its last.
inline std::vector<uint8_t> checked_file_bytes(const NodeRecording& rec, std::span<const SetBackMark> marks,
                                               uint32_t version) {
    std::vector<uint8_t> out;
    compact::Writer w(out);
    w.bytes_raw(kRecordingMagic, sizeof kRecordingMagic);
    w.u32(version);
    const size_t head_at = out.size();
    encode_head(w, rec, rec.snapshots.size(), marks, version);
    const uint32_t head_check = crc32c_extend(0, std::span<const uint8_t>(out).subspan(head_at));
    uint32_t last = 0;
    for (const NodeTickSnapshot& s : rec.snapshots) {
        const size_t at = out.size();
        encode(w, s);
        last = crc32c_extend(last, std::span<const uint8_t>(out).subspan(at));
        w.u32(last);
    }
    const size_t tail_at = out.size();
    encode_tail(w, rec);
    const uint32_t record = crc32c_extend(head_check, std::span<const uint8_t>(out).subspan(tail_at));
    w.u32(crc32c_extend_u32(record, last));
    return out;
}

// The bytes of `rec` as a file of container version 5 holds it: as this
// version's without set-back marks or set-backs (none had come).
inline std::vector<uint8_t> version_five_bytes(const NodeRecording& rec) { return checked_file_bytes(rec, {}, 5); }

inline std::vector<uint8_t> version_five_bytes(const SchedulerRecording& rec) {
    std::vector<uint8_t> out = header_and_record(rec, 5);
    compact::Writer w(out);
    w.u32(crc32c_extend(0, std::span<const uint8_t>(out).subspan(10)));
    return out;
}

inline std::vector<uint8_t> earlier_file_bytes(const NodeRecording& rec, uint32_t version) {
    if (version == 5) return version_five_bytes(rec);
    return header_and_record(rec, version);
}

inline std::vector<uint8_t> earlier_file_bytes(const SchedulerRecording& rec, uint32_t version) {
    if (version == 5) return version_five_bytes(rec);
    std::vector<uint8_t> out = header_and_record(rec, version);
    if (version < kSessionNodeTicksVersion) out.resize(out.size() - 1 - (rec.node_ticks ? 16 : 0));
    if (version < kSessionTailRequiredVersion && !rec.node_files_complete) out.pop_back();
    return out;
}

// Sets the span of `rec` as its recorder would: from its first snapshot's
// time stamp to its last one's (a recording without snapshots ends as it
// starts).
inline void span_stamps(NodeRecording& rec) {
    if (rec.snapshots.empty()) {
        rec.ended_at_us = rec.started_at_us;
        return;
    }
    rec.started_at_us = rec.snapshots.front().timestamp_us;
    rec.ended_at_us = rec.snapshots.back().timestamp_us;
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

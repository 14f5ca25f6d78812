// The four serialized records carry everything in their encoding: a value
// encoded in one process and decoded in another comes back equal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "messages/all.hpp"
#include "messages/text_field.hpp"
#include "support/test_env.hpp"

namespace tavik::msg {
namespace {

// i * 31 cut to a byte gives 4096 varied bytes. The stamp needs more than 32 bits, so a narrowed
// stamp would fail the comparison.
CompressedImage sample_image() {
    CompressedImage m{};
    write_text(m.format, "jpeg");
    for (int i = 0; i < 4096; ++i) m.data.push_back(static_cast<uint8_t>(i * 31));
    m.width = 64;
    m.height = 48;
    write_text(m.frame_id, "front");
    m.timestamp_ns = 1'700'000'000'000'000'000;
    return m;
}

// rows * cols = 15, matching the 15 forces pushed.
TactileArray sample_tactile() {
    TactileArray t{};
    t.rows = 3;
    t.cols = 5;
    for (int i = 0; i < 15; ++i) t.forces.push_back(0.5f * i - 2.0f);
    t.total_force[1] = -1.25f;
    t.in_contact = true;
    t.physical_size[0] = 0.03f;
    t.timestamp_ns = 77;
    return t;
}

// 50 x 40 = 2000 cells. Every index divisible by 7 holds 100, and the rest hold i % 5 (0 to 4).
// The last Pose2D value, 3, is the origin's timestamp_ns, which is checked after the round trip.
OccupancyGrid sample_grid() {
    OccupancyGrid g = OccupancyGrid::create(50, 40, 0.05f, Pose2D{1.5, -2, 0.25, 3});
    for (size_t i = 0; i < g.data.size(); ++i) g.data[i] = static_cast<int8_t>(i % 7 == 0 ? 100 : i % 5);
    write_text(g.frame_id, "map");
    g.metadata[0] = 1;
    g.timestamp_ns = 55;
    return g;
}

// Built from a fresh sample_grid each call, so the child and the parent derive equal maps.
CostMap sample_cost_map() { return CostMap::from_occupancy_grid(sample_grid(), 0.2f); }

// Encodes `make()` in a child process and decodes what it sent.
template <class M, class Make>
M through_child(Make make) {
    // The child sends an 8-byte length, then the encoded bytes. It closes the read end and the
    // parent closes the write end, so once the child is done a read past its last byte gets end of
    // file and does not wait.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const int status = test::run_in_child([&] {
        close(fds[0]);
        const std::vector<uint8_t> bytes = encode_to_bytes(make());
        const uint64_t n = bytes.size();
        if (write(fds[1], &n, sizeof n) != sizeof n) return 1;
        if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 2;
        return 0;
    });
    close(fds[1]);
    // A non-zero status means the child failed: 1 for the length write and 2 for the data write.
    EXPECT_EQ(status, 0);
    uint64_t n = 0;
    EXPECT_EQ(read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    std::vector<uint8_t> bytes(n);
    size_t got = 0;
    // A pipe read may return fewer bytes than asked for, so the loop reads until n bytes arrive or
    // read returns 0 or -1. The got == n check then catches a short transfer.
    while (got < n) {
        const ssize_t r = read(fds[0], bytes.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fds[0]);
    EXPECT_EQ(got, n);
    auto decoded = decode_from_bytes<M>(bytes);
    EXPECT_TRUE(decoded.ok());
    // On a failed decode a default M is returned, so the caller's equality check fails instead of
    // dereferencing an error.
    return decoded.ok() ? std::move(*decoded) : M{};
}

TEST(SerializedAcrossProcesses, CompressedImage) {
    const CompressedImage back = through_child<CompressedImage>(sample_image);
    EXPECT_EQ(back, sample_image());
    EXPECT_EQ(back.data.size(), 4096u);
}

TEST(SerializedAcrossProcesses, TactileArray) {
    EXPECT_EQ(through_child<TactileArray>(sample_tactile), sample_tactile());
}

TEST(SerializedAcrossProcesses, OccupancyGrid) {
    const OccupancyGrid back = through_child<OccupancyGrid>(sample_grid);
    EXPECT_EQ(back, sample_grid());
    EXPECT_EQ(back.origin.timestamp_ns, 3u);
}

TEST(SerializedAcrossProcesses, CostMap) {
    const CostMap back = through_child<CostMap>(sample_cost_map);
    EXPECT_EQ(back, sample_cost_map());
    EXPECT_EQ(back.costs.size(), 2000u);
    // 286 is the number of indices below 2000 divisible by 7 (0, 7, …, 1995), the cells
    // sample_grid set to 100.
    EXPECT_EQ(std::count(back.costs.begin(), back.costs.end(), 253), 286);
}

TEST(SerializedTypes, TopicConstants) {
    EXPECT_TRUE(CompressedImage::kSerialized && TactileArray::kSerialized && OccupancyGrid::kSerialized &&
                CostMap::kSerialized);
    EXPECT_EQ(CompressedImage::kRecordSize, 80u);
    EXPECT_EQ(TactileArray::kRecordSize, 72u);
    EXPECT_EQ(OccupancyGrid::kRecordSize, 176u);
    EXPECT_EQ(CostMap::kRecordSize, 216u);
    EXPECT_EQ(CostMap::kRecordAlign, 8u);
    EXPECT_EQ(OccupancyGrid::kTypePath, "tavik_robotics::messages::navigation::OccupancyGrid");
}

}  // namespace
}  // namespace tavik::msg

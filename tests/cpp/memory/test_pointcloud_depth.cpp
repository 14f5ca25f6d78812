// Point clouds and depth images: field layouts, point access, depth scaling
// and range errors, and their descriptor records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "memory/depth_image.hpp"
#include "memory/pointcloud.hpp"
#include "pool_fixture.hpp"

namespace tavik {
namespace {

// Each test gets a fresh 1 MiB pool.
class LargeDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = test::small_pool(1 << 20, 16);
        ASSERT_TRUE(pool_);
    }
    std::shared_ptr<TensorPool> pool_;
};

// Bytes per point are the value count times the element size. names gives the expected field
// names, one letter each.
struct LayoutCase {
    uint32_t values;
    TensorDtype dtype;
    uint64_t point_bytes;
    uint8_t field_count;
    uint8_t is_dense;
    const char* names;  // one letter per field
};

// Three values give fields xyz and four give xyzi. Offsets step by 4 bytes even for float64, and
// field_dtypes stay 0. Six values give no named fields and is_dense 0.
TEST_F(LargeDataTest, PointCloudFieldLayouts) {
    const LayoutCase cases[] = {
        {3, TensorDtype::Float32, 12, 3, 1, "xyz"},
        {4, TensorDtype::Float64, 32, 4, 1, "xyzi"},  // offsets stay those of float32 fields
        {6, TensorDtype::Float32, 24, 0, 0, ""},
    };
    for (const auto& c : cases) {
        auto pc = PointCloud::create_on(10, c.values, c.dtype, pool_);
        ASSERT_TRUE(pc);
        const PointCloudDescriptor& d = pc->descriptor();
        // The size is 10 points times the point size, for example 10 × 32 = 320 for four float64
        // values.
        EXPECT_EQ(d.inner.size, 10 * c.point_bytes);
        EXPECT_EQ(d.field_count, c.field_count);
        EXPECT_EQ(d.is_dense, c.is_dense);
        // Every field slot up to kMaxPointFields is checked, and unused slots have an empty name
        // and offset 0.
        for (size_t i = 0; i < kMaxPointFields; ++i) {
            const bool used = i < std::strlen(c.names);
            EXPECT_EQ(d.field_name(i), used ? std::string(1, c.names[i]) : "");
            EXPECT_EQ(d.field_offsets[i], used ? 4 * i : 0);
            EXPECT_EQ(d.field_dtypes[i], 0);
        }
        EXPECT_EQ(pc->point_at(0)->size(), c.point_bytes);
    }
}

TEST_F(LargeDataTest, PointAccessAndCopy) {
    auto pc = PointCloud::create_on(1000, 3, TensorDtype::Float32, pool_);
    ASSERT_TRUE(pc);
    // 1000 points × 12 bytes = 12000. Point 999 starts at 999 × 12 = 11988, and index 1000 is
    // refused.
    EXPECT_EQ(pc->inner().size, 12000u);
    std::vector<uint8_t> src(12000);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(pc->copy_from(src));
    auto last = pc->point_at(999);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::vector<uint8_t>(last->begin(), last->end()),
              std::vector<uint8_t>(src.begin() + 11988, src.end()));
    EXPECT_FALSE(pc->point_at(1000));
    EXPECT_EQ(test::error_text(pc->copy_from(std::vector<uint8_t>(5))),
              "Invalid input: source buffer size (5) doesn't match point cloud size (12000)");
}

// stored and read_back are nullopt when the write is refused and the buffer must stay zero.
struct DepthCase {
    const char* name;
    float scale;
    float metres;
    std::optional<uint16_t> stored;  // nothing: refused
    std::optional<float> read_back;
};

// Stored = metres × 1000 / scale, truncated. 1.2345 becomes 1234 and reads back as 1.234. With
// scale 0.5, 32 m becomes 64000, which still fits in u16. 70 m becomes 70000, which is past 65535
// and refused, as are negative, NaN and infinite values.
TEST_F(LargeDataTest, Uint16DepthScaling) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const DepthCase cases[] = {
        {"1.5m", 1.0f, 1.5f, 1500, 1.5f},
        {"truncates", 1.0f, 1.2345f, 1234, 1.234f},
        {"scale 2", 2.0f, 2.0f, 1000, 2.0f},
        {"scale 0.5", 0.5f, 32.0f, 64000, 32.0f},
        {"zero", 1.0f, 0.0f, 0, 0.0f},
        {"too far", 1.0f, 70.0f, std::nullopt, std::nullopt},
        {"negative", 1.0f, -0.5f, std::nullopt, std::nullopt},
        {"nan", 1.0f, nan, std::nullopt, std::nullopt},
        {"infinite", 1.0f, std::numeric_limits<float>::infinity(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = DepthImage::create_on(4, 3, TensorDtype::UInt16, pool_);
        ASSERT_TRUE(img);
        img->set_depth_scale(c.scale);
        auto r = img->set_depth(2, 1, c.metres);
        auto bytes = pool_->data_slice(img->inner());
        ASSERT_TRUE(bytes);
        uint16_t stored = 0;
        // Pixel (2,1) of a 4-wide u16 image starts at 2 × (1 × 4 + 2) = 12 bytes.
        std::memcpy(&stored, bytes->data() + 2 * (1 * 4 + 2), 2);
        if (c.stored) {
            ASSERT_TRUE(r) << test::error_text(r);
            EXPECT_EQ(stored, *c.stored);
            EXPECT_NEAR(*img->get_depth(2, 1), *c.read_back, 1e-6);
        } else {
            EXPECT_FALSE(r);
            EXPECT_EQ(stored, 0);
        }
    }
    auto img = DepthImage::create_on(4, 3, TensorDtype::UInt16, pool_);
    ASSERT_TRUE(img);
    // The error reports the millimetre value, computed before the range check.
    EXPECT_EQ(test::error_text(img->set_depth(0, 0, 70.0f)),
              "Invalid input: Depth 70.0000m maps to 70000.0mm, which is outside u16 range [0, 65535]");
    EXPECT_EQ(test::error_text(img->set_depth(0, 0, -0.5f)),
              "Invalid input: Depth -0.5000m maps to -500.0mm, which is outside u16 range [0, 65535]");
}

TEST_F(LargeDataTest, DepthDefaultsBoundsAndOtherTypes) {
    auto f = DepthImage::create_on(4, 3, TensorDtype::Float32, pool_);
    ASSERT_TRUE(f);
    const DepthImageDescriptor& d = f->descriptor();
    // Defaults: scale 1, min_depth 200, max_depth 10000. The shape is height first, so [3,4] for
    // 4×3.
    EXPECT_EQ(d.depth_scale, 1.0f);
    EXPECT_EQ(d.min_depth, 200);
    EXPECT_EQ(d.max_depth, 10000);
    EXPECT_EQ(d.inner.shape[0], 3u);
    EXPECT_EQ(d.inner.shape[1], 4u);
    // float32 stores anything.
    for (float v : {-3.0f, 1e30f}) {
        ASSERT_TRUE(f->set_depth(3, 2, v));
        EXPECT_EQ(*f->get_depth(3, 2), v);
    }
    ASSERT_TRUE(f->set_depth(0, 0, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(std::isnan(*f->get_depth(0, 0)));
    // Outside the image: nothing read, nothing written, no error.
    EXPECT_FALSE(f->get_depth(4, 0));
    EXPECT_FALSE(f->get_depth(0, 3));
    EXPECT_TRUE(f->set_depth(4, 0, 1.0f));

    // For Int32, set succeeds but the bytes stay all zero, and get returns nothing.
    auto i32 = DepthImage::create_on(4, 3, TensorDtype::Int32, pool_);
    ASSERT_TRUE(i32);
    EXPECT_TRUE(i32->set_depth(1, 1, 2.0f));
    EXPECT_FALSE(i32->get_depth(1, 1));
    auto bytes = pool_->data_slice(i32->inner());
    EXPECT_TRUE(std::all_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b == 0; }));
}

TEST(LargeDataDescriptors, CompactEncodingSizesAndRoundTrip) {
    PointCloudDescriptor pc;
    pc.inner = Tensor::make(1, 2, 3, 0, std::vector<uint64_t>{5, 3}, TensorDtype::Float32, Device::cpu());
    std::memcpy(pc.field_names[0], "x", 1);
    pc.field_offsets[1] = 4;
    pc.field_count = 3;
    pc.is_dense = 1;
    pc.set_frame_id("lidar");
    std::vector<uint8_t> buf;
    compact::Writer w(buf);
    encode_pointcloud_descriptor(w, pc);
    // A point cloud descriptor encodes to 290 bytes and a depth image descriptor to 248.
    EXPECT_EQ(buf.size(), 290u);
    compact::Reader r(buf);
    EXPECT_EQ(decode_pointcloud_descriptor(r), pc);

    DepthImageDescriptor dd;
    dd.inner = Tensor::make(1, 2, 3, 0, std::vector<uint64_t>{2, 2}, TensorDtype::UInt16, Device::cpu());
    dd.depth_scale = 0.25f;
    dd.capture_ns = 9;
    dd.set_frame_id("depth");
    // The same writer is reused. Because its buffer is cleared first, the depth record is measured
    // on its own.
    buf.clear();
    encode_depth_image_descriptor(w, dd);
    EXPECT_EQ(buf.size(), 248u);
    compact::Reader r2(buf);
    EXPECT_EQ(decode_depth_image_descriptor(r2), dd);
    // Dropping the final byte makes the reader fail instead of decoding a partial record.
    compact::Reader cut(buf.data(), buf.size() - 1);
    decode_depth_image_descriptor(cut);
    EXPECT_FALSE(cut.ok());
}

}  // namespace
}  // namespace tavik

// The dimensions a descriptor claims against the bytes it holds: which claims
// fit and why the others do not (Tensor::claim_fault and the value
// descriptors' within_size), and the pixel, depth and point operations of
// values received with a claim beyond their allocation, which touch no byte
// outside it (not even the bytes just before it, where wrapped offsets used
// to land), nor do those of values whose descriptor names bytes outside
// their slot's allocation.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "memory/depth_image.hpp"
#include "memory/image.hpp"
#include "memory/pointcloud.hpp"
#include "pool_fixture.hpp"

namespace tavik {
namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFull;

// A descriptor of `size` bytes of `dtype` with the given shape and strides.
Tensor claim(std::vector<uint64_t> shape, std::vector<uint64_t> strides, uint64_t size,
             TensorDtype dtype = TensorDtype::UInt8) {
    Tensor t;
    t.dtype = static_cast<uint8_t>(dtype);
    t.ndim = static_cast<uint8_t>(shape.size());
    t.size = size;
    for (size_t i = 0; i < shape.size(); ++i) t.shape[i] = shape[i];
    for (size_t i = 0; i < strides.size(); ++i) t.strides[i] = strides[i];
    return t;
}

using Fault = Tensor::ClaimFault;

struct ClaimCase {
    const char* name;
    Tensor tensor;
    Fault fault;
};

class TensorClaim : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(TensorClaim, FitsOnlyInsideItsSize) {
    const Tensor& t = GetParam().tensor;
    EXPECT_EQ(t.claim_fault(t.shape_span()), GetParam().fault);
    EXPECT_EQ(t.within_size(), GetParam().fault == Fault::None);
}

INSTANTIATE_TEST_SUITE_P(
    Claims, TensorClaim,
    ::testing::Values(
        ClaimCase{"contiguous", claim({4, 4}, {4, 1}, 16), Fault::None},
        ClaimCase{"float32_contiguous", claim({2, 3}, {12, 4}, 24, TensorDtype::Float32), Fault::None},
        ClaimCase{"transposed", claim({4, 2}, {1, 4}, 8), Fault::None},
        ClaimCase{"zero_d_one_element", claim({}, {}, 4, TensorDtype::Float32), Fault::None},
        ClaimCase{"zero_d_past_size", claim({}, {}, 2, TensorDtype::Float32), Fault::Bytes},
        ClaimCase{"empty_reads_nothing", claim({0, kMaxEmptyClaim}, {1u << 30, 1u << 30}, 0), Fault::None},
        // An empty claim still names what operations make of it: a list or
        // a reduction's result per row.
        ClaimCase{"empty_beside_huge", claim({kU32Max, 0}, {0, 1}, 0), Fault::Empty},
        ClaimCase{"empty_beside_one_too_many", claim({0, kMaxEmptyClaim + 1}, {1, 1}, 1u << 30), Fault::Empty},
        ClaimCase{"empty_product_wraps", claim({1ull << 32, 0, 1ull << 32}, {0, 0, 0}, 0), Fault::Empty},
        ClaimCase{"more_rows", claim({kU32Max, 4}, {4, 1}, 16), Fault::Bytes},
        ClaimCase{"row_stride_past_size", claim({4, 4}, {64, 1}, 16), Fault::Bytes},
        // Repeating the same bytes does not let a claim walk more elements
        // than the allocation holds.
        ClaimCase{"broadcast_more_elements", claim({1ull << 32, 4}, {0, 1}, 16), Fault::Elements},
        ClaimCase{"broadcast_within", claim({4}, {0}, 16, TensorDtype::Float32), Fault::None},
        ClaimCase{"broadcast_past_size", claim({1000}, {0}, 16, TensorDtype::Float32), Fault::Elements},
        // 2^62 x 4 elements: the count wraps to 0 in 64 bits.
        ClaimCase{"count_wraps", claim({1ull << 62, 4}, {0, 0}, 16), Fault::Elements},
        ClaimCase{"bytes_wrap", claim({1ull << 62}, {0}, 16, TensorDtype::Float32), Fault::Elements},
        ClaimCase{"reach_wraps", claim({2, 2}, {1ull << 63, 1}, 4), Fault::Bytes},
        // Every dimension counts, the eighth too.
        ClaimCase{"eighth_dimension", claim({4, 4, 1, 1, 1, 1, 1, 1ull << 40}, {4, 1}, 16), Fault::Elements}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

// A pool never makes a value whose shape no descriptor may claim: each use of
// it would be refused. The bound is the claim's, to the position.
struct AllocCase {
    std::vector<uint64_t> shape;
    bool made;
};

class AllocWithinClaim : public ::testing::TestWithParam<AllocCase> {};

TEST_P(AllocWithinClaim, RefusedExactlyWhereAClaimIs) {
    auto pool = test::small_pool(64 * 1024, 8);
    ASSERT_TRUE(pool);
    const auto& c = GetParam();
    auto t = pool->alloc(c.shape, TensorDtype::Float32, Device::cpu());
    ASSERT_EQ(t.ok(), c.made);
    if (t) {
        EXPECT_TRUE(t->within_size());
        pool->release_ref(*t);
        return;
    }
    EXPECT_EQ(t.error().to_string(),
              fmt::format("Memory error: Allocation failed: shape [{}] has an extent of 0 beside extents whose "
                          "product exceeds 1048576, the most an empty tensor may name",
                          fmt::join(c.shape, ", ")));
    EXPECT_EQ(pool->stats().allocated_slots, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AllocWithinClaim,
    ::testing::Values(AllocCase{{0, kMaxEmptyClaim}, true}, AllocCase{{0, kMaxEmptyClaim + 1}, false},
                      AllocCase{{0, 1ull << 62}, false}, AllocCase{{2ull << 20, 0}, false},
                      AllocCase{{1024, 0, 1024}, true}, AllocCase{{1024, 0, 1025}, false},
                      AllocCase{{1ull << 32, 0, 1ull << 32}, false}, AllocCase{{0}, true}, AllocCase{{4, 4}, true}));

TEST(ValueClaim, DescriptorsFitByTheDimensionsTheirOperationsRead) {
    ImageDescriptor image;
    image.inner = claim({2, 3, 3}, {9, 3, 1}, 18);
    image.encoding = static_cast<uint8_t>(ImageEncoding::Rgb8);
    image.step = 9;
    EXPECT_TRUE(image.within_size());
    image.step = 10;  // rows further apart than the bytes hold
    EXPECT_FALSE(image.within_size());
    image.step = 9;
    image.encoding = static_cast<uint8_t>(ImageEncoding::Rgb32F);  // 12-byte pixels
    EXPECT_FALSE(image.within_size());
    image.encoding = static_cast<uint8_t>(ImageEncoding::Rgb8);
    image.inner.shape[0] = (1ull << 32) + 2;  // 2 as the height reads it: refused in full, not cut
    EXPECT_FALSE(image.within_size());
    image.inner.shape[0] = 2;
    image.inner.ndim = 4;  // a dimension past the class's own: a tensor view carries it
    image.inner.shape[3] = 1;
    EXPECT_TRUE(image.within_size());
    image.inner.shape[3] = 1ull << 40;
    EXPECT_FALSE(image.within_size());
    image.inner = claim({kU32Max, 0, 3}, {0, 3, 1}, 0);  // no pixel, but rows beyond any bound
    EXPECT_FALSE(image.within_size());

    DepthImageDescriptor depth;
    depth.inner = claim({4, 4}, {16, 4}, 64, TensorDtype::Float32);
    EXPECT_TRUE(depth.within_size());
    depth.inner.shape[0] = kU32Max;
    EXPECT_FALSE(depth.within_size());
    depth.inner.ndim = 1;  // no columns: nothing to read, and few enough rows
    depth.inner.shape[0] = 4;
    EXPECT_TRUE(depth.within_size());
    depth.inner.shape[0] = kU32Max;
    EXPECT_FALSE(depth.within_size());
    depth.inner = claim({4, 4, 1ull << 40}, {16, 4, 0}, 64, TensorDtype::Float32);
    EXPECT_FALSE(depth.within_size());

    PointCloudDescriptor cloud;
    cloud.inner = claim({4, 3}, {12, 4}, 48, TensorDtype::Float32);
    EXPECT_TRUE(cloud.within_size());
    cloud.inner.shape[1] = 1ull << 62;  // values per point: the bytes wrap
    EXPECT_FALSE(cloud.within_size());
    cloud.inner = claim({4, 3, 1ull << 40}, {12, 4, 0}, 48, TensorDtype::Float32);
    EXPECT_FALSE(cloud.within_size());
    cloud.inner = claim({1ull << 40, 0}, {0, 4}, 0, TensorDtype::Float32);
    EXPECT_FALSE(cloud.within_size());
    cloud.inner.shape[0] = 0;
    cloud.inner.shape[1] = 3;
    EXPECT_TRUE(cloud.within_size());
}

// Values received with a forged claim over a real allocation, which follows
// another one: the bytes just before it must stay as they are.
class ForgedValue : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = test::small_pool(1 << 20, 16);
        ASSERT_TRUE(pool_);
        auto before = pool_->alloc(std::array<uint64_t, 1>{256}, TensorDtype::UInt8, Device::cpu());
        ASSERT_TRUE(before) << test::error_text(before);
        before_ = *before;
    }
    void TearDown() override {
        if (pool_) pool_->release_ref(before_);
    }

    // The 16 bytes before `t`'s data, and `t`'s own bytes.
    std::vector<uint8_t> around(const Tensor& t) const {
        const uint8_t* p = pool_->data_ptr(t);
        EXPECT_GE(t.offset, 16u);
        return std::vector<uint8_t>(p - 16, p + t.size);
    }
    // A value over `d`, a forged descriptor of an allocation of the pool,
    // holding a slot reference of its own as a received value does; the
    // bytes before the allocation and its own are marked with a pattern.
    template <class V, class D>
    std::optional<V> received(const D& d) const {
        if (!pool_->try_retain(d.inner)) return std::nullopt;
        auto v = V::from_owned(d, pool_);
        if (!v) return std::nullopt;
        uint8_t* p = pool_->data_ptr(d.inner);
        for (uint64_t i = 0; i < 16 + d.inner.size; ++i) p[i - 16] = static_cast<uint8_t>(0xA0 + i % 7);
        return std::move(*v);
    }

    std::shared_ptr<TensorPool> pool_;
    Tensor before_;
};

TEST_F(ForgedValue, DepthImageTouchesNothingOutsideItsAllocation) {
    for (TensorDtype dtype : {TensorDtype::Float32, TensorDtype::UInt16}) {
        SCOPED_TRACE(dtype_name(dtype));
        auto genuine = DepthImage::create_on(4, 4, dtype, pool_);
        ASSERT_TRUE(genuine) << test::error_text(genuine);
        DepthImageDescriptor d = genuine->descriptor();
        // Pixel (x, y) is element y * width + x: with these dimensions the
        // element's byte offset at the last pixel named wraps to just before
        // the allocation (4 bytes before for float32, 2 for uint16).
        const bool f32 = dtype == TensorDtype::Float32;
        d.inner.shape[0] = f32 ? 1ull << 31 : (1ull << 31) + 1;
        d.inner.shape[1] = f32 ? 1ull << 31 : kU32Max;
        const uint32_t x = (1u << 31) - 1;
        const uint32_t y = f32 ? (1u << 31) - 1 : 1u << 31;
        auto forged = received<DepthImage>(d);
        ASSERT_TRUE(forged);
        EXPECT_FALSE(forged->within_size());
        const std::vector<uint8_t> was = around(d.inner);
        EXPECT_FALSE(forged->get_depth(x, y));
        EXPECT_TRUE(forged->set_depth(x, y, 1.0f));  // nothing is written
        EXPECT_FALSE(forged->get_depth(0, 0));
        auto stats = forged->statistics();
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().to_string(),
                  "Invalid tensor descriptor: the dimensions it claims exceed its allocation of " +
                      std::to_string(d.inner.size) + " bytes");
        EXPECT_EQ(around(d.inner), was);
        // The genuine image reads and writes as before.
        ASSERT_TRUE(genuine->set_depth(3, 3, 2.5f));
        EXPECT_EQ(genuine->get_depth(3, 3), 2.5f);
        auto genuine_stats = genuine->statistics();
        ASSERT_TRUE(genuine_stats && *genuine_stats);
        EXPECT_EQ(((*genuine_stats)->min), 2.5f);
    }
}

TEST_F(ForgedValue, ImageTouchesNothingOutsideItsAllocation) {
    auto genuine = Image::create_on(4, 4, ImageEncoding::Rgb32F, pool_);
    ASSERT_TRUE(genuine) << test::error_text(genuine);
    ImageDescriptor d = genuine->descriptor();
    // Pixel (x, y) starts y * step + x * 12 bytes in: at these dimensions the
    // sum wraps to 12 bytes before the allocation.
    d.inner.shape[0] = kU32Max;
    d.inner.shape[1] = kU32Max;
    d.step = static_cast<uint32_t>(kU32Max - 1);
    const uint32_t x = 1431655764;  // (2^34 - 16) / 12
    const uint32_t y = static_cast<uint32_t>(kU32Max - 1);
    auto forged = received<Image>(d);
    ASSERT_TRUE(forged);
    EXPECT_FALSE(forged->within_size());
    const std::vector<uint8_t> was = around(d.inner);
    const std::vector<uint8_t> pixel(12, 0xEE);
    EXPECT_FALSE(forged->pixel(x, y));
    EXPECT_FALSE(forged->set_pixel(x, y, pixel));
    EXPECT_FALSE(forged->roi(x, y, 1, 1));
    EXPECT_FALSE(forged->fill(pixel));
    EXPECT_FALSE(forged->copy_from(std::vector<uint8_t>(d.inner.size, 0xEE)));
    EXPECT_FALSE(forged->to_cpu());
    EXPECT_EQ(around(d.inner), was);
    // The genuine image, same bytes, works as before.
    EXPECT_TRUE(genuine->set_pixel(3, 3, pixel));
    EXPECT_EQ(std::vector<uint8_t>(genuine->pixel(3, 3)->begin(), genuine->pixel(3, 3)->end()), pixel);
    EXPECT_EQ(genuine->roi(3, 3, 1, 1), pixel);
}

TEST_F(ForgedValue, PointCloudTouchesNothingOutsideItsAllocation) {
    auto genuine = PointCloud::create_on(4, 3, TensorDtype::Float32, pool_);
    ASSERT_TRUE(genuine) << test::error_text(genuine);
    PointCloudDescriptor d = genuine->descriptor();
    d.inner.shape[0] = 1ull << 40;
    auto forged = received<PointCloud>(d);
    ASSERT_TRUE(forged);
    EXPECT_FALSE(forged->within_size());
    const std::vector<uint8_t> was = around(d.inner);
    EXPECT_FALSE(forged->point_at(0));
    EXPECT_FALSE(forged->copy_from(std::vector<uint8_t>(d.inner.size, 0xEE)));
    EXPECT_EQ(around(d.inner), was);
    EXPECT_EQ(genuine->point_at(3)->size(), 12u);
}

// A value whose descriptor names bytes outside its slot's allocation (its
// offset moved, or its size grown), whatever dimensions it claims, lies not
// within its size: its operations touch no byte, its own or another
// allocation's, and say why.
struct OutsideCase {
    const char* name;
    uint64_t Tensor::*word;
    // The word's forged value, from its genuine one and the offset of the
    // allocation before the value's.
    uint64_t (*forged)(uint64_t genuine, uint64_t before);
};
void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

class ValueOutsideItsAllocation : public ForgedValue, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(ValueOutsideItsAllocation, TouchesNoByteAndSaysWhy) {
    const OutsideCase& c = GetParam();
    auto genuine = Image::create_on(4, 4, ImageEncoding::Rgb8, pool_);
    ASSERT_TRUE(genuine) << test::error_text(genuine);
    ImageDescriptor d = genuine->descriptor();
    d.inner.*c.word = c.forged(d.inner.*c.word, before_.offset);
    ASSERT_TRUE(pool_->try_retain(d.inner));
    auto forged = Image::from_owned(d, pool_);
    ASSERT_TRUE(forged);
    EXPECT_TRUE(d.within_size());  // the dimensions it claims fit its size
    EXPECT_FALSE(forged->within_size());
    const auto bytes_of = [this](const Tensor& t) {
        const uint8_t* p = pool_->data_ptr(t);
        return std::vector<uint8_t>(p, p + t.size);
    };
    const std::vector<uint8_t> before = bytes_of(before_), own = bytes_of(genuine->inner());
    const std::vector<uint8_t> pixel(3, 0xEE);
    EXPECT_FALSE(forged->pixel(0, 0));
    EXPECT_FALSE(forged->set_pixel(0, 0, pixel));
    EXPECT_FALSE(forged->fill(pixel));
    EXPECT_FALSE(forged->roi(0, 0, 1, 1));
    auto copied = forged->copy_from(std::vector<uint8_t>(d.inner.size, 0xEE));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().to_string(), fmt::format("Invalid tensor descriptor: the {} bytes at offset {} it names "
                                                      "lie outside its allocation",
                                                      d.inner.size, d.inner.offset));
    EXPECT_FALSE(forged->to_cpu());
    EXPECT_EQ(bytes_of(before_), before);
    EXPECT_EQ(bytes_of(genuine->inner()), own);
    EXPECT_TRUE(genuine->within_size());
    EXPECT_TRUE(genuine->set_pixel(0, 0, pixel));
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ValueOutsideItsAllocation,
    ::testing::Values(
        OutsideCase{"another_allocation", &Tensor::offset, [](uint64_t, uint64_t before) { return before; }},
        OutsideCase{"one_past", &Tensor::offset, [](uint64_t genuine, uint64_t) { return genuine + 1; }},
        OutsideCase{"one_before", &Tensor::offset, [](uint64_t genuine, uint64_t) { return genuine - 1; }},
        OutsideCase{"end_wraps", &Tensor::offset, [](uint64_t, uint64_t) { return ~uint64_t{0} - 15; }},
        OutsideCase{"one_more_byte", &Tensor::size, [](uint64_t genuine, uint64_t) { return genuine + 1; }}),
    [](const ::testing::TestParamInfo<OutsideCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik

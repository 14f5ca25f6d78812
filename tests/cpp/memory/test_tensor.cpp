// Tensor descriptor, element types and devices: construction, view, slicing,
// parsing and the compact encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/tensor.hpp"

namespace tavik {
namespace {

using Shape = std::vector<uint64_t>;

// Every descriptor it makes is Float32 on the CPU with pool id 1 and generation 3, so the tests
// below can check that view and slice carry these through.
Tensor make_f32(Shape shape, uint64_t offset = 0) {
    return Tensor::make(1, 2, 3, offset, shape, TensorDtype::Float32, Device::cpu());
}

// The descriptor is read as raw bytes, so moving or resizing a field fails here. The shape words
// start at byte 40 and the stride words start 64 bytes later, at 104: eight words of eight bytes
// each.
TEST(TensorDescriptor, LayoutIsPinned) {
    Tensor t = Tensor::make(0x01020304, 5, 6, 7, Shape{2, 3}, TensorDtype::UInt16, Device::cuda(9));
    uint8_t raw[sizeof(Tensor)];
    std::memcpy(raw, &t, sizeof raw);
    EXPECT_EQ(raw[0], 0x04);  // little-endian pool id
    EXPECT_EQ(raw[32], 9);    // dtype code
    EXPECT_EQ(raw[33], 2);    // ndim
    EXPECT_EQ(raw[34], 1);    // CUDA
    EXPECT_EQ(raw[35], 0);
    EXPECT_EQ(raw[36], 9);    // device index
    EXPECT_EQ(raw[40], 2);    // shape[0]
    EXPECT_EQ(raw[104], 6);   // strides[0] = 3 * 2 bytes
}

// Expected byte strides and byte size of a Float32 tensor of the given shape.
struct MakeCase {
    Shape shape;
    Shape strides;
    uint64_t size;
};

class TensorMake : public ::testing::TestWithParam<MakeCase> {};

TEST_P(TensorMake, RowMajorStridesAndSize) {
    const MakeCase& c = GetParam();
    Tensor t = make_f32(c.shape);
    EXPECT_EQ(t.ndim, c.shape.size());
    EXPECT_EQ(t.size, c.size);
    EXPECT_EQ(Shape(t.strides_span().begin(), t.strides_span().end()), c.strides);
    // Dimensions past ndim must be left zero in both arrays.
    for (size_t i = c.shape.size(); i < kMaxTensorDims; ++i) {
        EXPECT_EQ(t.shape[i], 0u);
        EXPECT_EQ(t.strides[i], 0u);
    }
}

// Strides run from the last dimension outward: for {2, 3, 4} they are 4, then 4 * 4 = 16, then 16
// * 3 = 48, and the size is 2 * 48 = 96. An empty shape is one four-byte element. A zero dimension
// makes the size 0 but still leaves the strides computed.
INSTANTIATE_TEST_SUITE_P(Shapes, TensorMake,
                         ::testing::Values(MakeCase{{}, {}, 4}, MakeCase{{2, 3, 4}, {48, 16, 4}, 96},
                                           MakeCase{{0, 3}, {12, 4}, 0}, MakeCase{{7}, {4}, 28},
                                           MakeCase{{1, 1, 1, 1, 1, 1, 1, 2}, {8, 8, 8, 8, 8, 8, 8, 4}, 8}));

TEST(TensorView, KeepsBytesUnderAnotherShape) {
    Tensor t = make_f32({2, 3, 4}, 64);
    // Offset 64, size 96 and generation 3 stay the same; only the shape and strides are rebuilt
    // row-major for the new shape.
    auto v = t.view(Shape{6, 4});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->strides[0], 16u);
    EXPECT_EQ(v->strides[1], 4u);
    EXPECT_EQ(v->offset, 64u);
    EXPECT_EQ(v->size, 96u);
    EXPECT_EQ(v->generation, 3u);

    // 25 elements where the tensor has 24.
    EXPECT_FALSE(t.view(Shape{5, 5}));
    // 2^62 * 2^2 wraps to 0; 2^62 * 2^2 * 24 would "equal" 24 after wrapping.
    EXPECT_FALSE(t.view(Shape{1ull << 62, 4, 24}));
    // The element count matches, but there are more dimensions than a descriptor holds.
    EXPECT_FALSE(t.view(Shape{24, 1, 1, 1, 1, 1, 1, 1, 1}));  // nine dimensions
}

TEST(TensorView, RefusesNonContiguous) {
    Tensor t = make_f32({3, 2});
    // Column-major strides: no reshape is accepted, not even the tensor's own shape.
    t.strides[0] = 4;
    t.strides[1] = 12;
    for (Shape s : {Shape{6}, Shape{3, 2}, Shape{2, 3}}) EXPECT_FALSE(t.view(s));
}

TEST(TensorSlice, MovesOffsetKeepsStrides) {
    Tensor t = make_f32({2, 3, 4}, 1000);
    auto s = t.slice_first_dim(1, 2);
    ASSERT_TRUE(s);
    // 1000 + 1 * 48, the first index times the first stride. The size is one row of 3 * 4 * 4 = 48
    // bytes.
    EXPECT_EQ(s->offset, 1048u);
    EXPECT_EQ(s->shape[0], 1u);
    EXPECT_EQ(s->shape[1], 3u);
    EXPECT_EQ(s->size, 48u);
    EXPECT_EQ(s->strides[0], 48u);
    // An empty range, an end past shape[0] and a tensor with no first dimension are all refused.
    EXPECT_FALSE(t.slice_first_dim(2, 2));
    EXPECT_FALSE(t.slice_first_dim(0, 3));
    EXPECT_FALSE(make_f32({}).slice_first_dim(0, 1));
    Tensor huge = make_f32({4});
    huge.strides[0] = 1ull << 63;
    // 2 * 2^63 does not fit in 64 bits, so the slice is refused instead of wrapping.
    EXPECT_FALSE(huge.slice_first_dim(2, 3));  // offset overflows
}

TEST(TensorCopy, RowMajorWhateverTheStrides) {
    const std::vector<uint8_t> src{0, 1, 2, 3, 4, 5};
    Tensor t;
    t.dtype = static_cast<uint8_t>(TensorDtype::UInt8);
    t.size = 6;
    struct Case {
        Shape shape;
        Shape strides;
        std::vector<uint8_t> out;
    };
    // Each output walks the indices in row-major order and reads src at the sum of index times
    // stride. For the transpose, (i, j) reads i + 3j, giving 0, 3, 1, 4, 2, 5.
    const Case cases[] = {
        {{2, 3}, {3, 1}, {0, 1, 2, 3, 4, 5}},  // row-major: one block
        {{3, 2}, {1, 3}, {0, 3, 1, 4, 2, 5}},  // the transpose
        {{2, 2}, {3, 2}, {0, 2, 3, 5}},        // every other column
        {{}, {}, {0}},                         // one element
        {{2, 0}, {0, 1}, {}},                  // none
    };
    for (const Case& c : cases) {
        t.ndim = static_cast<uint8_t>(c.shape.size());
        for (size_t i = 0; i < c.shape.size(); ++i) {
            t.shape[i] = c.shape[i];
            t.strides[i] = c.strides[i];
        }
        // Each case must fit in the six bytes before it is copied.
        ASSERT_TRUE(t.within_size());
        // Filled with 0xFF so that any byte the copy did not write shows up.
        std::vector<uint8_t> out(c.out.size(), 0xFF);
        copy_row_major(t, src, out);
        EXPECT_EQ(out, c.out) << ::testing::PrintToString(c.shape) << ::testing::PrintToString(c.strides);
    }
}

TEST(TensorDescriptor, UnknownDtypeCodeReadsAsFloat32) {
    Tensor t = Tensor::make(1, 0, 1, 0, Shape{2, 2}, TensorDtype::Float32, Device::cpu());
    // 200 names no dtype, yet element size, view, slice and encoding all treat it as four bytes
    // wide. The one-row slice of two elements is 8 bytes, and the encoded variant at byte 32 is 0.
    t.dtype = 200;
    EXPECT_EQ(t.element_bytes(), 4u);
    EXPECT_TRUE(t.view(Shape{4}));
    auto s = t.slice_first_dim(0, 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 8u);
    std::vector<uint8_t> buf;
    compact::Writer w(buf);
    encode_tensor(w, t);
    uint32_t variant = 0;
    std::memcpy(&variant, buf.data() + 32, 4);
    EXPECT_EQ(variant, 0u);
}

struct DtypeCase {
    const char* text;
    std::optional<TensorDtype> expected;
};

TEST(TensorDtypeParse, NamesAndAliases) {
    const DtypeCase cases[] = {
        {"Float32", TensorDtype::Float32}, {"BOOLEAN", TensorDtype::Bool}, {"int", TensorDtype::Int32},
        {"long", TensorDtype::Int64},      {"byte", TensorDtype::UInt8},   {"half", TensorDtype::Float16},
        {"bf16", TensorDtype::BFloat16},   {"double", TensorDtype::Float64}, {"U64", TensorDtype::UInt64},
        {" float32", std::nullopt},        {"float ", std::nullopt},       {"", std::nullopt},
        {"float128", std::nullopt},
    };
    // Names match without regard to case and accept short aliases. Surrounding spaces, the empty
    // string and unknown widths are refused.
    for (const auto& c : cases) EXPECT_EQ(parse_dtype(c.text), c.expected) << c.text;
    for (uint8_t code = 0; code < kTensorDtypeCount; ++code) {
        auto d = static_cast<TensorDtype>(code);
        EXPECT_EQ(parse_dtype(dtype_name(d)), d);
    }
    EXPECT_EQ(element_size(TensorDtype::BFloat16), 2u);
    EXPECT_EQ(element_size(TensorDtype::UInt64), 8u);
}

struct DeviceCase {
    const char* text;
    std::optional<Device> expected;
};

TEST(DeviceParse, Forms) {
    const DeviceCase cases[] = {
        {"cpu", Device::cpu()},       {"CPU", Device::cpu()},          {"GPU", Device::cuda(0)},
        {"cuda", Device::cuda(0)},    {"cuda:3", Device::cuda(3)},     {"gpu:+2", Device::cuda(2)},
        {"cuda:1:2", Device::cuda(1)}, {"gpu:4294967295", Device::cuda(4294967295u)},
        {"cuda:", std::nullopt},      {"gpu:", std::nullopt},          {"cuda:-1", std::nullopt},
        {"cuda:4294967296", std::nullopt}, {"cpu:0", std::nullopt},    {"cuda:+", std::nullopt},
        {"cuda0", std::nullopt},      {"", std::nullopt},
    };
    // The index after the colon may carry a plus sign and must fit in 32 bits, and text after a
    // second colon is not read. cpu takes no index, and an empty or negative index fails.
    for (const auto& c : cases) EXPECT_EQ(Device::parse(c.text), c.expected) << c.text;
    EXPECT_EQ(Device::cuda(0).to_string(), "cuda:0");
    EXPECT_EQ(Device::cpu().to_string(), "cpu");
}

TEST(TensorEncoding, RoundTripAndSizes) {
    Tensor cpu = make_f32({2, 3, 4}, 128);
    std::vector<uint8_t> buf;
    compact::Writer w(buf);
    encode_tensor(w, cpu);
    EXPECT_EQ(buf.size(), 192u);
    compact::Reader r(buf);
    EXPECT_EQ(decode_tensor(r), cpu);
    EXPECT_TRUE(r.ok());

    Tensor gpu = Tensor::make(1, 2, 3, 0, Shape{5}, TensorDtype::Int8, Device::cuda(0));
    // The writer appends to buf, so buf is cleared before the second encoding.
    buf.clear();
    encode_tensor(w, gpu);
    // Three bytes longer than the CPU encoding, because the device goes out as text: "cuda:0" is
    // six characters against three for "cpu". Its eight-byte length sits at byte 37 and the text
    // starts at byte 45.
    ASSERT_EQ(buf.size(), 195u);
    uint64_t len = 0;
    std::memcpy(&len, buf.data() + 37, 8);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data() + 45), 6), "cuda:0");
    compact::Reader r2(buf);
    EXPECT_EQ(decode_tensor(r2), gpu);
}

TEST(TensorEncoding, RefusesBadInput) {
    // 13 as a little-endian four-byte variant index, one past the last of the 13 dtypes.
    std::vector<uint8_t> buf{13, 0, 0, 0};
    compact::Writer w(buf);
    compact::Reader r(buf);
    decode_dtype(r);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->text, "invalid value: integer `13`, expected variant index 0 <= i < 13");

    Tensor t = make_f32({2});
    buf.clear();
    encode_tensor(w, t);
    // Input cut to nothing, to 10 bytes and to one byte short of the whole encoding each leaves
    // the reader in error.
    for (size_t cut : {size_t{0}, size_t{10}, buf.size() - 1}) {
        compact::Reader rt(buf.data(), cut);
        decode_tensor(rt);
        EXPECT_FALSE(rt.ok()) << cut;
    }
    // An unknown device text and a shape sequence of the wrong length fail.
    std::vector<uint8_t> bad = buf;
    bad[45] = 'x';  // "cpu" -> "xpu"
    compact::Reader rd(bad);
    decode_tensor(rd);
    EXPECT_FALSE(rd.ok());
    bad = buf;
    // Byte 48 follows the three device characters and holds the shape count. It is 8, one word for
    // each possible dimension, even for a one-dimensional tensor.
    bad[48] = 7;  // shape count 8 -> 7
    compact::Reader rs(bad);
    decode_tensor(rs);
    EXPECT_FALSE(rs.ok());
}

}  // namespace
}  // namespace tavik

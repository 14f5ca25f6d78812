// Images: geometry per encoding, pixel access, fill, regions of interest,
// copies, the descriptor record and its compact encoding.
#include <gtest/gtest.h>

#include <cstring>

#include "memory/image.hpp"
#include "pool_fixture.hpp"

namespace tavik {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies a span into a vector so that gtest can compare it with an expected byte list and print it
// when the two differ.
Bytes to_vec(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = test::small_pool(32 << 20, 16);  // sparse: only touched pages count
        ASSERT_TRUE(pool_);
    }
    // Creates the image on the fixture's pool and reports the creation error text through
    // EXPECT_TRUE.
    Image make(uint32_t w, uint32_t h, ImageEncoding e) {
        auto img = Image::create_on(w, h, e, pool_);
        EXPECT_TRUE(img) << test::error_text(img);
        return std::move(*img);
    }
    std::shared_ptr<TensorPool> pool_;
};

// One encoding's expected layout: the tensor shape is rows first, then columns, then channels when
// there are any; strides are in bytes; step is the bytes per row.
struct GeometryCase {
    ImageEncoding encoding;
    std::vector<uint64_t> shape;
    std::vector<uint64_t> strides;
    TensorDtype dtype;
    uint32_t step;
};

// Each stride is derived from the pixel size. Rgb32F has 3 channels of 4-byte floats, so a pixel
// is 12 bytes and a 640-wide row is 640 × 12 = 7680. Yuv422 is stored as 2 one-byte channels per
// pixel, so its step is 1280.
TEST_F(ImageTest, GeometryPerEncoding) {
    const GeometryCase cases[] = {
        {ImageEncoding::Rgb8, {480, 640, 3}, {1920, 3, 1}, TensorDtype::UInt8, 1920},
        {ImageEncoding::Mono16, {480, 640}, {1280, 2}, TensorDtype::UInt16, 1280},
        {ImageEncoding::Mono8, {480, 640}, {640, 1}, TensorDtype::UInt8, 640},
        {ImageEncoding::Rgba8, {480, 640, 4}, {2560, 4, 1}, TensorDtype::UInt8, 2560},
        {ImageEncoding::Yuv422, {480, 640, 2}, {1280, 2, 1}, TensorDtype::UInt8, 1280},
        {ImageEncoding::Mono32F, {480, 640}, {2560, 4}, TensorDtype::Float32, 2560},
        {ImageEncoding::Rgb32F, {480, 640, 3}, {7680, 12, 4}, TensorDtype::Float32, 7680},
        {ImageEncoding::BayerRggb8, {480, 640}, {640, 1}, TensorDtype::UInt8, 640},
        {ImageEncoding::Depth16, {480, 640}, {1280, 2}, TensorDtype::UInt16, 1280},
    };
    for (const auto& c : cases) {
        Image img = make(640, 480, c.encoding);
        const Tensor& t = img.inner();
        SCOPED_TRACE(std::string(encoding_name(c.encoding)));
        EXPECT_EQ(std::vector<uint64_t>(t.shape_span().begin(), t.shape_span().end()), c.shape);
        EXPECT_EQ(std::vector<uint64_t>(t.strides_span().begin(), t.strides_span().end()), c.strides);
        EXPECT_EQ(t.element_type(), c.dtype);
        EXPECT_EQ(img.step(), c.step);
        // Rows carry no padding, so the size is exactly step × height: for Rgb8 that is 1920 × 480
        // = 921600.
        EXPECT_EQ(t.size, uint64_t{c.step} * 480);
        EXPECT_TRUE(img.within_size());
    }
}

// A pixel to look up, with its expected byte offset in the image; nullopt means the lookup is
// refused.
struct PixelCase {
    uint32_t x, y;
    std::optional<uint64_t> offset;
};

TEST_F(ImageTest, PixelAddressing) {
    Image img = make(640, 480, ImageEncoding::Rgb8);
    EXPECT_EQ(img.inner().size, 921600u);
    auto base = pool_->data_slice(img.inner());
    ASSERT_TRUE(base);
    // Offset = y × step + x × 3. Pixel (1,1) gives 1920 + 3 = 1923, and (639,479) gives 479 × 1920
    // + 639 × 3 = 921597. x = 640 and y = 480 are one past the edge.
    const PixelCase cases[] = {
        {0, 0, 0}, {639, 479, 921597}, {1, 1, 1923}, {640, 0, std::nullopt}, {0, 480, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = img.pixel(c.x, c.y);
        ASSERT_EQ(p.has_value(), c.offset.has_value()) << c.x << "," << c.y;
        if (!p) continue;
        EXPECT_EQ(p->size(), 3u);
        // pixel() points into the pool's own bytes, so the pointer is compared with the data slice
        // rather than with a copy.
        EXPECT_EQ(p->data(), base->data() + *c.offset);
    }
}

TEST_F(ImageTest, SetPixelAndFill) {
    Image img = make(4, 3, ImageEncoding::Rgb8);
    const Bytes red{255, 0, 0};
    // set_pixel refuses a value whose length differs from the pixel size, and any coordinate at or
    // past the width or height.
    EXPECT_FALSE(img.set_pixel(0, 0, Bytes{1, 2, 3, 4}));  // wrong pixel length
    EXPECT_FALSE(img.set_pixel(4, 0, red));
    EXPECT_FALSE(img.set_pixel(0, 3, red));
    // A freshly created image reads as zeros.
    EXPECT_EQ(to_vec(*img.pixel(0, 0)), (Bytes{0, 0, 0}));
    EXPECT_TRUE(img.set_pixel(3, 2, Bytes{1, 2, 3}));
    EXPECT_EQ(to_vec(*img.pixel(3, 2)), (Bytes{1, 2, 3}));

    // fill takes only a value exactly one pixel long; 2 bytes are refused for a 3-byte Rgb8 pixel.
    EXPECT_FALSE(img.fill(Bytes{255, 0}));
    EXPECT_TRUE(img.fill(red));
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(to_vec(*img.pixel(x, y)), red);
}

TEST_F(ImageTest, RegionOfInterest) {
    Image img = make(640, 480, ImageEncoding::Rgb8);
    auto data = pool_->data_slice_mut(img.inner());
    ASSERT_TRUE(data);
    // The pattern uses i % 251 so that neighbouring rows, which start 1920 bytes apart, do not
    // repeat the same bytes.
    for (size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<uint8_t>(i % 251);

    struct Case {
        uint32_t x, y, w, h;
        std::optional<size_t> bytes;
    };
    // A region is refused if it reaches past the edge (600 + 41 > 640, 470 + 11 > 480), and also
    // when x is UINT32_MAX. A 2×2 region is 2 × 2 × 3 = 12 bytes. A 0×0 region is accepted and
    // empty.
    const Case cases[] = {
        {600, 0, 41, 1, std::nullopt}, {0, 470, 1, 11, std::nullopt}, {UINT32_MAX, 0, 2, 1, std::nullopt},
        {0, 0, 2, 2, 12},              {639, 479, 1, 1, 3},            {5, 5, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = img.roi(c.x, c.y, c.w, c.h);
        ASSERT_EQ(r.has_value(), c.bytes.has_value()) << c.x << "," << c.y;
        if (r) {
            EXPECT_EQ(r->size(), *c.bytes);
        }
    }
    // roi() packs the region's rows back to back: the first row is bytes 0–5, and the second row
    // starts one step (1920 bytes) later.
    auto r = img.roi(0, 0, 2, 2);
    Bytes expected;
    for (size_t i : {0, 1, 2, 3, 4, 5, 1920, 1921, 1922, 1923, 1924, 1925}) expected.push_back(i % 251);
    EXPECT_EQ(*r, expected);
}

// Mono16 at 2×2 is 8 bytes. Pixel (1,1) sits at 1 × 4 + 1 × 2 = 6, so it holds source bytes 7 and
// 8.
TEST_F(ImageTest, CopyFromAndToCpu) {
    Image img = make(2, 2, ImageEncoding::Mono16);
    Bytes src{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(img.copy_from(src));
    EXPECT_EQ(to_vec(*img.pixel(1, 1)), (Bytes{7, 8}));
    EXPECT_EQ(test::error_text(img.copy_from(Bytes{1, 2})),
              "Invalid input: source buffer size (2) doesn't match image size (8)");

    img.set_frame_id("camera_left");
    img.set_timestamp_ns(5);
    auto cpu = img.to_cpu();
    ASSERT_TRUE(cpu);
    // The CPU result keeps the whole descriptor, including the frame id and the timestamp.
    EXPECT_EQ(cpu->descriptor(), img.descriptor());
    // A reference count of 2 shows that the result holds another reference on the same slot.
    EXPECT_EQ(pool_->slots().slot(img.inner().slot_id).refcount.load(), 2u);
}

TEST_F(ImageTest, ToCpuCopiesADeviceImageIntoTheGlobalPool) {
    Image src = make(3, 2, ImageEncoding::Rgb8);
    ASSERT_TRUE(src.fill(std::vector<uint8_t>{1, 2, 3}));
    ImageDescriptor d = src.descriptor();
    // Marking device_kind forces to_cpu onto its copying path. try_retain supplies the reference
    // that from_owned takes over.
    d.inner.device_kind = 1;  // as if the bytes lived on a device
    d.timestamp_ns = 77;
    d.capture_ns = 88;
    d.set_frame_id("cam");
    ASSERT_TRUE(pool_->try_retain(d.inner));
    auto device_image = Image::from_owned(d, pool_);
    ASSERT_TRUE(device_image);
    auto cpu = device_image->to_cpu();
    ASSERT_TRUE(cpu) << test::error_text(cpu);
    // The copy is made in a different pool from the source's. The timestamp and frame id are
    // carried over, but capture_ns comes back as 0.
    EXPECT_NE(cpu->pool().get(), pool_.get());
    EXPECT_EQ(cpu->inner().device_kind, 0);
    EXPECT_EQ(cpu->descriptor().timestamp_ns, 77u);
    EXPECT_EQ(cpu->descriptor().capture_ns, 0u);
    EXPECT_EQ(cpu->descriptor().frame_id(), "cam");
    EXPECT_EQ(to_vec(*cpu->pixel(2, 1)), (Bytes{1, 2, 3}));
}

// A zero width gives zero size and zero step, and even pixel (0,0) is refused.
TEST_F(ImageTest, WidthZero) {
    Image img = make(0, 4, ImageEncoding::Rgb8);
    EXPECT_EQ(img.inner().size, 0u);
    EXPECT_EQ(img.step(), 0u);
    EXPECT_FALSE(img.pixel(0, 0));
}

// An encoding value outside the enum reads as 3 bytes per pixel. The 4-byte variant index at byte
// 204 (192 + 12) of the record is written as 2.
TEST(ImageDescriptor, UnknownEncodingReadsAsRgb8) {
    ImageDescriptor d;
    d.encoding = 42;
    EXPECT_EQ(d.pixel_bytes(), 3u);
    std::vector<uint8_t> buf;
    compact::Writer w(buf);
    encode_image_descriptor(w, d);
    uint32_t variant = 0;
    std::memcpy(&variant, buf.data() + 192 + 12, 4);
    EXPECT_EQ(variant, 2u);
}

// The frame id lives in a fixed 32-byte field. An 11-character id leaves byte 11 zero.
TEST(ImageDescriptor, FrameIdForms) {
    ImageDescriptor d;
    d.set_frame_id("camera_left");
    EXPECT_EQ(d.frame_id(), "camera_left");
    EXPECT_EQ(d.frame_id_bytes[11], 0);
    std::memset(d.frame_id_bytes, 'a', 32);
    // A field filled to all 32 bytes reads back in full, with no terminator needed.
    EXPECT_EQ(d.frame_id(), std::string(32, 'a'));
    // A first byte of 0xFF is not valid UTF-8, and the whole id then reads as empty.
    d.frame_id_bytes[0] = 0xFF;
    EXPECT_EQ(d.frame_id(), "");
    // Longer ids are cut to 31 bytes, and a two-byte character that would cross byte 31 is dropped
    // whole, leaving 30.
    d.set_frame_id(std::string(40, 'b'));
    EXPECT_EQ(d.frame_id(), std::string(31, 'b'));
    d.set_frame_id(std::string(30, 'c') + "\xC3\xA9");  // "é" would straddle byte 31
    EXPECT_EQ(d.frame_id(), std::string(30, 'c'));
}

TEST(ImageDescriptor, CompactEncodingRoundTrip) {
    ImageDescriptor d;
    d.inner = Tensor::make(1, 2, 3, 64, std::vector<uint64_t>{2, 2, 3}, TensorDtype::UInt8, Device::cpu());
    d.timestamp_ns = 11;
    d.step = 6;
    d.encoding = static_cast<uint8_t>(ImageEncoding::Bgr8);
    d.set_frame_id("base");
    d.capture_ns = 12;
    std::vector<uint8_t> buf;
    compact::Writer w(buf);
    encode_image_descriptor(w, d);
    // The encoded record is 248 bytes, and decoding it gives back an equal descriptor.
    EXPECT_EQ(buf.size(), 248u);
    compact::Reader r(buf);
    EXPECT_EQ(decode_image_descriptor(r), d);

    // Variant indices run from 0 to 10, so writing 11 makes the reader record an error rather than
    // return a value.
    buf[192 + 12] = 11;  // encoding variant 11
    compact::Reader bad(buf);
    decode_image_descriptor(bad);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error()->text, "invalid value: integer `11`, expected variant index 0 <= i < 11");
}

}  // namespace
}  // namespace tavik

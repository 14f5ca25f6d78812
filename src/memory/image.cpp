/*
 * Allocates images in a tensor pool and reads or writes their pixels through the bytes the
 * pool-backed base hands back. Creation allocates a [height, width] or [height, width, channels]
 * tensor and records a row step, and from_owned wraps an existing descriptor only when it names
 * the given pool. Each pixel operation first fetches bytes() or bytes_mut(), which refuse a
 * descriptor that claims more than its allocation, and then finds pixel (x, y) at y * step + x *
 * pixel_bytes(). to_cpu returns this image when it is already on the CPU, otherwise a copy in the
 * global pool.
 */
#include "memory/image.hpp"

#include <fmt/format.h>

#include <cstring>

#include "memory/pool_registry.hpp"

namespace tavik {

TResult<Image> Image::create(uint32_t width, uint32_t height, ImageEncoding encoding) {
    auto pool = TAVIK_TRY(get_or_create_pool(kGlobalPoolName));
    return create_on(width, height, encoding, std::move(pool));
}

TResult<Image> Image::create_on(uint32_t width, uint32_t height, ImageEncoding encoding,
                                std::shared_ptr<TensorPool> pool) {
    const uint32_t channels = encoding_channels(encoding);
    const uint32_t bpp = bytes_per_pixel(encoding);
    // One-channel encodings get a two-dimensional shape: mono16 at 640x480 gives {480, 640}, while
    // rgb8 at the same size gives {480, 640, 3}.
    std::vector<uint64_t> shape{height, width};
    if (channels != 1) shape.push_back(channels);
    ImageDescriptor d;
    d.inner = TAVIK_TRY(pool->alloc(shape, encoding_dtype(encoding), pool->backend().device()));
    // The allocation's first stride is taken as the row step; without one it falls back to bpp *
    // width, so mono16 at width 640 gets 2 * 640 = 1280.
    d.step = d.inner.ndim >= 1 && d.inner.strides[0] != 0
                 ? static_cast<uint32_t>(d.inner.strides[0])
                 : bpp * (d.inner.ndim >= 2 ? width : 0);
    d.encoding = static_cast<uint8_t>(encoding);
    return Image(std::move(pool), d);
}

TResult<Image> Image::from_owned(const ImageDescriptor& desc, std::shared_ptr<TensorPool> pool) {
    // The descriptor must name this pool, so its slot is looked up in the pool that actually holds
    // it.
    if (desc.inner.pool_id != pool->pool_id())
        return err(TavikError::InvalidDescriptor{
            fmt::format("Image::from_owned: descriptor pool_id ({}) does not match pool.pool_id ({})",
                        desc.inner.pool_id, pool->pool_id())});
    return Image(std::move(pool), desc);
}

// Where the pixel operations find pixel (x, y) of an image inside its
// bytes (bytes() has checked that height rows `step` apart of width pixels
// end inside them, so no sum here can overflow).
namespace {
uint64_t pixel_offset(const ImageDescriptor& d, uint32_t x, uint32_t y) {
    return uint64_t{y} * d.step + uint64_t{x} * d.pixel_bytes();
}
}  // namespace

std::optional<std::span<const uint8_t>> Image::pixel(uint32_t x, uint32_t y) const {
    if (desc_.inner.ndim < 2 || x >= width() || y >= height()) return std::nullopt;
    auto data = bytes();
    if (!data) return std::nullopt;
    // With step 1280 and 2-byte pixels, (3, 2) starts at 2 * 1280 + 3 * 2 = 2566 and spans 2
    // bytes.
    return data->subspan(pixel_offset(desc_, x, y), desc_.pixel_bytes());
}

bool Image::set_pixel(uint32_t x, uint32_t y, std::span<const uint8_t> value) {
    if (desc_.inner.ndim < 2 || x >= width() || y >= height() || value.size() != desc_.pixel_bytes())
        return false;
    auto data = bytes_mut();
    if (!data) return false;
    std::memcpy(data->data() + pixel_offset(desc_, x, y), value.data(), value.size());
    return true;
}

bool Image::fill(std::span<const uint8_t> value) {
    if (value.size() != desc_.pixel_bytes()) return false;
    auto data = bytes_mut();
    if (!data) return false;
    // Walks the whole data in pixel-sized steps, so padding between rows is filled too; a tail
    // shorter than one pixel is left as it was, e.g. 10 bytes of 3-byte pixels are written at 0, 3
    // and 6 only.
    for (size_t o = 0; o + value.size() <= data->size(); o += value.size())
        std::memcpy(data->data() + o, value.data(), value.size());
    return true;
}

std::optional<std::vector<uint8_t>> Image::roi(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
    uint32_t x_end = 0;
    uint32_t y_end = 0;
    // Checked additions: x = 4294967295 with w = 2 would wrap to 1 and pass the width test.
    if (__builtin_add_overflow(x, w, &x_end) || x_end > width() || __builtin_add_overflow(y, h, &y_end) ||
        y_end > height())
        return std::nullopt;
    auto data = bytes();
    if (!data) return std::nullopt;
    const uint64_t row = uint64_t{w} * desc_.pixel_bytes();
    std::vector<uint8_t> out;
    if (row == 0) return out;  // no rows to walk however many are named
    out.reserve(row * h);
    // Copies w pixels from each row y to y + h - 1, dropping the rest of each row and any row
    // padding.
    for (uint32_t r = y; r < y_end; ++r) {
        const auto start = data->begin() + static_cast<std::ptrdiff_t>(pixel_offset(desc_, x, r));
        out.insert(out.end(), start, start + static_cast<std::ptrdiff_t>(row));
    }
    return out;
}

TResult<void> Image::copy_from(std::span<const uint8_t> src) {
    if (src.size() != desc_.inner.size)
        return err(ValidationError::Other{fmt::format("source buffer size ({}) doesn't match image size ({})",
                                                      src.size(), desc_.inner.size)});
    auto data = TAVIK_TRY(bytes_mut());
    // An empty source skips memcpy, which must not be given a null pointer.
    if (!src.empty()) std::memcpy(data.data(), src.data(), src.size());
    return {};
}

TResult<Image> Image::to_cpu() const {
    // Checked first: a copy is allocated by the dimensions the image claims.
    if (!within_size()) return err(beyond());
    // On the CPU the result shares this image's pixels rather than copying them.
    if (desc_.inner.device_kind == 0) return *this;
    auto src = TAVIK_TRY(bytes());
    // The new image is sized from width, height and encoding, and copy_from then requires the
    // source's byte count to equal the new allocation's.
    Image copy = TAVIK_TRY(create(width(), height(), encoding()));
    TAVIK_TRY_VOID(copy.copy_from(src));
    copy.desc_.timestamp_ns = desc_.timestamp_ns;
    copy.set_frame_id(desc_.frame_id());
    return copy;
}

}  // namespace tavik

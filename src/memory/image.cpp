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
    std::vector<uint64_t> shape{height, width};
    if (channels != 1) shape.push_back(channels);
    ImageDescriptor d;
    d.inner = TAVIK_TRY(pool->alloc(shape, encoding_dtype(encoding), pool->backend().device()));
    d.step = d.inner.ndim >= 1 && d.inner.strides[0] != 0
                 ? static_cast<uint32_t>(d.inner.strides[0])
                 : bpp * (d.inner.ndim >= 2 ? width : 0);
    d.encoding = static_cast<uint8_t>(encoding);
    return Image(std::move(pool), d);
}

TResult<Image> Image::from_owned(const ImageDescriptor& desc, std::shared_ptr<TensorPool> pool) {
    if (desc.inner.pool_id != pool->pool_id())
        return err(TavikError::InvalidDescriptor{
            fmt::format("Image::from_owned: descriptor pool_id ({}) does not match pool.pool_id ({})",
                        desc.inner.pool_id, pool->pool_id())});
    return Image(std::move(pool), desc);
}

std::optional<std::span<const uint8_t>> Image::pixel(uint32_t x, uint32_t y) const {
    if (desc_.inner.ndim < 2 || x >= width() || y >= height()) return std::nullopt;
    const uint64_t b = desc_.pixel_bytes();
    const uint64_t o = uint64_t{y} * desc_.step + uint64_t{x} * b;
    auto data = pool_->data_slice(desc_.inner);
    if (!data || o + b > data->size()) return std::nullopt;
    return data->subspan(o, b);
}

bool Image::set_pixel(uint32_t x, uint32_t y, std::span<const uint8_t> bytes) {
    if (desc_.inner.ndim < 2 || x >= width() || y >= height() || bytes.size() != desc_.pixel_bytes())
        return false;
    const uint64_t o = uint64_t{y} * desc_.step + uint64_t{x} * bytes.size();
    auto data = pool_->data_slice_mut(desc_.inner);
    if (!data || o + bytes.size() > data->size()) return false;
    std::memcpy(data->data() + o, bytes.data(), bytes.size());
    return true;
}

bool Image::fill(std::span<const uint8_t> bytes) {
    if (bytes.size() != desc_.pixel_bytes()) return false;
    auto data = pool_->data_slice_mut(desc_.inner);
    if (!data) return false;
    for (size_t o = 0; o + bytes.size() <= data->size(); o += bytes.size())
        std::memcpy(data->data() + o, bytes.data(), bytes.size());
    return true;
}

std::optional<std::vector<uint8_t>> Image::roi(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
    uint32_t x_end = 0;
    uint32_t y_end = 0;
    if (__builtin_add_overflow(x, w, &x_end) || x_end > width() || __builtin_add_overflow(y, h, &y_end) ||
        y_end > height())
        return std::nullopt;
    auto data = pool_->data_slice(desc_.inner);
    if (!data) return std::nullopt;
    const uint64_t b = desc_.pixel_bytes();
    const uint64_t row = uint64_t{w} * b;
    std::vector<uint8_t> out;
    out.reserve(row * h);
    for (uint64_t r = y; r < y_end; ++r) {
        const uint64_t start = uint64_t{x} * b + r * desc_.step;
        if (start + row <= data->size()) out.insert(out.end(), data->begin() + start, data->begin() + start + row);
    }
    return out;
}

TResult<void> Image::copy_from(std::span<const uint8_t> bytes) {
    if (bytes.size() != desc_.inner.size)
        return err(ValidationError::Other{fmt::format("source buffer size ({}) doesn't match image size ({})",
                                                      bytes.size(), desc_.inner.size)});
    auto data = TAVIK_TRY(pool_->data_slice_mut(desc_.inner));
    if (!bytes.empty()) std::memcpy(data.data(), bytes.data(), bytes.size());
    return {};
}

TResult<Image> Image::to_cpu() const {
    if (desc_.inner.device_kind == 0) return *this;
    Image copy = TAVIK_TRY(create(width(), height(), encoding()));
    auto src = TAVIK_TRY(pool_->data_slice(desc_.inner));
    TAVIK_TRY_VOID(copy.copy_from(src));
    copy.desc_.timestamp_ns = desc_.timestamp_ns;
    copy.set_frame_id(desc_.frame_id());
    return copy;
}

}  // namespace tavik

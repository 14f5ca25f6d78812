#include "sys/buffered_file.hpp"

#include "sys/private_fs.hpp"

namespace tavik {

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
    if (this != &o) {
        (void)flush();
        fd_ = std::move(o.fd_);
        buffer_ = std::move(o.buffer_);
    }
    return *this;
}

BufferedFile::~BufferedFile() { (void)flush(); }

sys::SysResult<void> BufferedFile::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kCapacity) TAVIK_TRY_VOID(flush());
    if (bytes.size() >= kCapacity) return sys::write_all(fd_.get(), bytes);
    buffer_.append(bytes);
    return {};
}

sys::SysResult<void> BufferedFile::flush() {
    if (buffer_.empty() || !fd_.valid()) return {};
    auto r = sys::write_all(fd_.get(), buffer_);
    buffer_.clear();
    return r;
}

}  // namespace tavik

#include "sys/buffered_file.hpp"

#include <cerrno>

#include "sys/current_pid.hpp"
#include "sys/private_fs.hpp"

namespace tavik {

BufferedFile::BufferedFile(sys::Fd fd) : fd_(std::move(fd)), writer_(sys::process_token()) { buffer_.reserve(kCapacity); }

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
    if (this != &o) {
        (void)flush();
        fd_ = std::move(o.fd_);
        buffer_ = std::move(o.buffer_);
        writer_ = o.writer_;
    }
    return *this;
}

void BufferedFile::drop_inherited() noexcept {
    const uint64_t self = sys::process_token();
    if (writer_ == self) return;
    buffer_.clear();
    writer_ = self;
}

BufferedFile::~BufferedFile() { (void)flush(); }

sys::SysResult<void> BufferedFile::write(std::string_view bytes) {
    drop_inherited();
    // Nothing is kept that could never be written.
    if (!fd_.valid()) return err(sys::SysError("file not open in this process", EBADF));
    if (buffer_.size() + bytes.size() > kCapacity) TAVIK_TRY_VOID(flush());
    if (bytes.size() >= kCapacity) return sys::write_all(fd_.get(), bytes);
    buffer_.append(bytes);
    return {};
}

sys::SysResult<void> BufferedFile::flush() {
    drop_inherited();
    if (buffer_.empty() || !fd_.valid()) return {};
    auto r = sys::write_all(fd_.get(), buffer_);
    buffer_.clear();
    return r;
}

}  // namespace tavik

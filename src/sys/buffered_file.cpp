/*
 * Buffers writes to a sys::KeptFd and sends the buffer out through flush(). write() calls flush()
 * when new bytes would overflow kCapacity, and the destructor and move assignment call it before
 * letting go of the buffer. Every write and flush first drops bytes stamped with another process's
 * token. A write-out that finds the number lost keeps its bytes rather than clearing them.
 */
#include "sys/buffered_file.hpp"

#include <cerrno>

#include "sys/current_pid.hpp"

namespace tavik {

namespace {
sys::SysError lost_file() {
    return sys::SysError("the file's descriptor was closed by the program (its number names another open file now)",
                         EBADF);
}
}  // namespace

BufferedFile::BufferedFile(sys::Fd fd) : fd_(std::move(fd)), writer_(sys::process_token()) { buffer_.reserve(kCapacity); }

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
    if (this != &o) {
        (void)flush();
        // The buffer about to be replaced holds this object's own unwritten bytes, so it was
        // flushed first.
        fd_ = std::move(o.fd_);
        buffer_ = std::move(o.buffer_);
        writer_ = o.writer_;
        dropped_ = o.dropped_;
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
    // Example: 5000 bytes buffered plus 4000 new makes 9000, over 8192, so the buffer goes out
    // first and the 4000 are then buffered.
    if (buffer_.size() + bytes.size() > kCapacity) {
        if (auto flushed = flush(); !flushed.ok()) {
            // Kept with the buffer for the file opened again.
            if (fd_.lost()) buffer_.append(bytes);
            return flushed;
        }
    }
    // The buffer is empty here: any buffered bytes plus these would exceed kCapacity, so they were
    // flushed above.
    if (bytes.size() >= kCapacity) {
        if (auto written = fd_.write(bytes); !written.ok()) {
            if (!fd_.lost()) {
                dropped_ = true;
                return written;
            }
            buffer_.append(bytes);
            return err(lost_file());
        }
        return {};
    }
    buffer_.append(bytes);
    return {};
}

sys::SysResult<void> BufferedFile::flush() {
    drop_inherited();
    if (buffer_.empty() || !fd_.valid()) return {};
    auto r = fd_.write(buffer_);
    if (!r.ok() && fd_.lost()) return err(lost_file());
    if (!r.ok()) dropped_ = true;
    buffer_.clear();
    return r;
}

}  // namespace tavik

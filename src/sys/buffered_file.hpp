// BufferedFile: an open file written through an 8 KiB buffer. The buffer goes
// to the file when it fills, on flush() and when the owner goes away (a
// failure there is lost; call flush() to see it). A fork() child's copy of
// the buffer holds its parent's bytes, which the parent writes: the child
// drops them. Nor does it write bytes of its own there: the file's descriptor
// is its parent's (sys::Fd), so each write fails in the child.
//
// The file is written only while its number still names the description it
// was opened with (sys::KeptFd, checked once per write-out), at positions of
// its own (appended to, for a file opened to append): a program that closed
// the number and opened a file of its own under it - the same file too -
// never gets the buffer's bytes, nor its offset moved. The write then fails,
// the bytes stay buffered, and the owner may hand over the file opened again
// (reopen) for them to go there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/fd.hpp"
#include "sys/kept_fd.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

class BufferedFile {
public:
    static constexpr size_t kCapacity = 8192;

    explicit BufferedFile(sys::Fd fd);
    BufferedFile(BufferedFile&&) noexcept = default;
    BufferedFile& operator=(BufferedFile&& o) noexcept;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile();

    // Appends to the buffer, writing it out first when `bytes` would not fit;
    // bytes larger than the buffer go straight to the file.
    [[nodiscard]] sys::SysResult<void> write(std::string_view bytes);
    // Writes out the buffer. After a failure the unwritten bytes are dropped,
    // but for a file whose number no longer names it: they are kept for the
    // file opened again.
    [[nodiscard]] sys::SysResult<void> flush();

    // The number while it still names the description; -1 otherwise (and in
    // a fork() child).
    int fd() noexcept { return fd_.checked(); }
    // Whether its file is open in this process (a fork() child's copy of its
    // parent's is not, nor a file whose number was found naming another).
    bool open_here() const noexcept { return fd_.valid(); }
    // Whether a write found the number naming another description: the
    // program closed it.
    bool lost() const noexcept { return fd_.lost(); }
    // Whether bytes were dropped after a failed write: not everything
    // written reached the file.
    bool dropped() const noexcept { return dropped_; }
    // Goes on with `fd`, the file opened again, keeping the bytes buffered.
    void reopen(sys::Fd fd) noexcept { fd_ = sys::KeptFd(std::move(fd)); }
    size_t buffered() const noexcept { return buffer_.size(); }

private:
    // Drops the buffered bytes of the process this one was forked from.
    void drop_inherited() noexcept;

    sys::KeptFd fd_;
    std::string buffer_;
    uint64_t writer_;  // the process whose bytes the buffer holds (sys::process_token)
    bool dropped_ = false;
};

}  // namespace tavik

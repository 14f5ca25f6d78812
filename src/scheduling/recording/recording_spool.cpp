#include "scheduling/recording/recording_spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "core/crc32c.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "sys/current_pid.hpp"
#include "sys/description_mark.hpp"
#include "sys/syscall.hpp"

namespace tavik {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// An unnamed file in `dir`: O_TMPFILE where the file system has it, else a
// fresh private name that is unlinked at once.
sys::SysResult<sys::Fd> open_unnamed(const std::filesystem::path& dir) {
    auto tmp = sys::Fd::open(dir, O_TMPFILE | O_RDWR | O_EXCL, 0600);
    if (tmp.ok()) return tmp;
    const int code = tmp.error().code();
    if (code != EOPNOTSUPP && code != EISDIR && code != EINVAL && code != ENOENT) return tmp;
    std::string name = (dir / ".spool-XXXXXX").string();
    const int fd = TAVIK_TRY(sys::call([&] { return ::mkostemp(name.data(), O_CLOEXEC); }));
    sys::Fd file(fd);
    TAVIK_TRY_VOID(sys::call_void([&] { return ::unlink(name.c_str()); }));
    return file;
}

// Bytes [from, to) of `fd`, in chunks handed to `sink`.
sys::SysResult<void> read_range(int fd, uint64_t from, uint64_t to, const RecordingSpool::ChunkSink& sink) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(kCopyChunk, to > from ? to - from : 0)));
    while (from < to) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - from));
        const auto got = TAVIK_TRY(
            sys::call([&] { return ::pread(fd, chunk.data(), want, static_cast<off_t>(from)); }));
        if (got == 0) return err(sys::SysError("recording spool ended early", EIO));
        TAVIK_TRY_VOID(sink(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(got))));
        from += static_cast<uint64_t>(got);
    }
    return {};
}

// The spool's file whose number the program closed: what was written out is
// out of reach (the file has no name to open it by again).
sys::SysError spool_lost() {
    return sys::SysError(
        "the recording spool's descriptor was closed by the program (its number names another open file now)", EBADF);
}

}  // namespace

bool RecordingSpool::commit() {
    if (failure_) {
        buffer_.resize(committed_in_buffer_);
        return false;
    }
    committed_in_buffer_ = buffer_.size();
    items_ += 1;
    if (buffer_.size() >= kWriteOut) {
        if (auto out = write_out(); !out.ok()) failure_ = std::move(out).error();
    }
    return true;
}

sys::SysResult<void> RecordingSpool::adopt_inherited() const {
    if (owner_ == 0 || owner_ == sys::process_token()) return {};
    // The parent's: its mark tells whether the number inherited still names
    // it. The child's copy of the number is never closed (sys::Fd).
    const std::optional<sys::DescriptionMark> mark = file_.mark();
    const int inherited = number_;
    (void)file_.release();
    owner_ = 0;
    number_ = -1;
    if (written_ == 0) return {};
    if (!mark || inherited < 0 || !sys::still_marked(inherited, *mark))
        return err(sys::SysError("the recording spool this process inherited from the process that forked it was "
                                 "closed by the program before the recording could copy it",
                                 EBADF));
    TAVIK_TRY_VOID(prepare_recording_directory(dir_));
    sys::KeptFd own(TAVIK_TRY(open_unnamed(dir_)));
    TAVIK_TRY_VOID(read_range(inherited, 0, written_, [&](std::span<const uint8_t> b) {
        return own.write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }));
    file_ = std::move(own);
    owner_ = sys::process_token();
    number_ = file_.number();
    return {};
}

sys::SysResult<void> RecordingSpool::write_out() {
    TAVIK_TRY_VOID(adopt_inherited());
    if (file_.lost()) return err(spool_lost());
    if (!file_.valid()) {
        TAVIK_TRY_VOID(prepare_recording_directory(dir_));
        file_ = sys::KeptFd(TAVIK_TRY(open_unnamed(dir_)));
        owner_ = sys::process_token();
        number_ = file_.number();
    }
    // Written only while its number names the spool's description, after
    // what was written before (never through its offset, its mark).
    const std::string_view bytes(reinterpret_cast<const char*>(buffer_.data()), committed_in_buffer_);
    if (auto written = file_.write(bytes); !written.ok()) {
        if (file_.lost()) return err(spool_lost());
        return written;
    }
    written_ += committed_in_buffer_;
    buffer_.clear();  // a commit leaves nothing uncommitted behind it
    committed_in_buffer_ = 0;
    return {};
}

sys::SysResult<void> RecordingSpool::each_chunk(uint64_t from, const ChunkSink& sink) const {
    TAVIK_TRY_VOID(adopt_inherited());
    if (from < written_) {
        const int fd = file_.checked();
        if (fd < 0) return err(spool_lost());
        TAVIK_TRY_VOID(read_range(fd, from, written_, sink));
    }
    const uint64_t skip = from > written_ ? std::min<uint64_t>(from - written_, committed_in_buffer_) : 0;
    return sink(std::span<const uint8_t>(buffer_.data() + skip, committed_in_buffer_ - static_cast<size_t>(skip)));
}

sys::SysResult<void> RecordingSpool::copy_to(BufferedFile& out, uint64_t from, uint32_t* check) const {
    return each_chunk(from, [&](std::span<const uint8_t> b) {
        if (check != nullptr) *check = crc32c_extend(*check, b);
        return out.write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    });
}

sys::SysResult<std::vector<uint8_t>> RecordingSpool::read_back(uint64_t from) const {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(size() > from ? size() - from : 0));
    TAVIK_TRY_VOID(each_chunk(from, [&](std::span<const uint8_t> b) -> sys::SysResult<void> {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    }));
    return out;
}

}  // namespace tavik

// Whole-file replacement that a crash cannot leave half written.
//
// The new content goes to a temporary file in the target's own directory
// (".<name>.tmp.<pid namespace>.<pid>.<start stamp>.<n>"), is flushed to
// disk, and is then renamed over the target, so a reader sees either the old
// file or the new one, never a prefix of the new one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "sys/file_lock.hpp"
#include "sys/sys_error.hpp"

namespace tavik::sys {

// Replaces the file at `path` with `bytes`. A new file gets `mode` (before the
// umask); an existing one keeps its permission bits. When `path` is a symbolic
// link the file it points to is replaced, or made where the link points when
// it is not there yet, and the link stays; a link that leads where no file
// can be made (a loop, a folder that is not there) is refused and left as it
// is (an error without an OS code, whose text names the path, where the link
// points and why no file is there). The temporary file is removed again on
// every failure. Other errors are the OS error as is.
[[nodiscard]] SysResult<void> replace_file_atomically(const std::filesystem::path& path,
                                                      std::string_view bytes, mode_t mode = 0666);

// A temporary name beside `target` for a replacement of it this process
// makes, of the form replace_file_atomically uses, whose last part is random:
// no other program can foresee it (and make a file or link there first).
std::filesystem::path unforeseen_temp_name(const std::filesystem::path& target);

// Removes the temporary files beside `target`, of the form
// replace_file_atomically and unforeseen_temp_name use, that makers which
// have ended left (a maker killed in a replacement; see
// FileUpdateLock::replace). Best effort.
void remove_ended_makers_temp_files(const std::filesystem::path& target);

// A hold on a file for reading it and replacing it as one step: an
// exclusive lock (flock) on the file that is at its place, which every
// program that replaces the file this way takes first, so none replaces it
// between another's read and its replacement. The lock is on the file that
// stands at the path when it is taken (a file replaced meanwhile is let go
// and the new one taken), and dies with its process (sys::FileLock). A path
// with no file gets an empty one, made to be locked and removed again when
// the hold ends without a replacement.
class FileUpdateLock {
public:
    FileUpdateLock(FileUpdateLock&& o) noexcept
        : lock_(std::move(o.lock_)), target_(std::move(o.target_)), made_(std::exchange(o.made_, false)) {}
    FileUpdateLock& operator=(FileUpdateLock&&) noexcept = delete;
    FileUpdateLock(const FileUpdateLock&) = delete;
    FileUpdateLock& operator=(const FileUpdateLock&) = delete;
    ~FileUpdateLock();

    // The file held: the path, or where the symbolic link there leads (as
    // replace_file_atomically writes through it).
    const std::filesystem::path& target() const noexcept { return target_; }
    // Replaces the file held with `bytes` (replace_file_atomically); the
    // lock is kept until the hold ends. First removes the temporary files
    // beside it whose makers have ended (killed in a replacement): a maker is
    // its pid namespace, pid and start, which the temporary name carries, so
    // a file of a maker that may still live, or of another pid namespace, or
    // under any other name, stays; a link under such a name is left alone.
    [[nodiscard]] SysResult<void> replace(std::string_view bytes, mode_t mode = 0666);

private:
    friend SysResult<FileUpdateLock> lock_for_update(const std::filesystem::path&, std::chrono::milliseconds,
                                                     std::string_view, mode_t);
    FileUpdateLock(FileLock lock, std::filesystem::path target, bool made) noexcept
        : lock_(std::move(lock)), target_(std::move(target)), made_(made) {}

    FileLock lock_;
    std::filesystem::path target_;
    bool made_ = false;  // the empty file was made for the lock and not replaced yet
};

// Takes the hold on the file at `path` (a symbolic link there followed as
// replace_file_atomically follows it, and refused as it refuses it),
// waiting while another holds it, at most `patience`: then "<path> is being
// saved by another program, which held it for <patience>; nothing was
// saved", with no OS code. The file must be a regular file (open_regular_file,
// whose texts name it as `what`); one made for the lock gets `mode` (before
// the umask).
[[nodiscard]] SysResult<FileUpdateLock> lock_for_update(const std::filesystem::path& path,
                                                        std::chrono::milliseconds patience,
                                                        std::string_view what = "File", mode_t mode = 0666);

}  // namespace tavik::sys

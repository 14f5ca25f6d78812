// ShmRegion: one named file in the namespace's "topics" directory, mapped
// read-write and shared into the process.
//
// Every live region, in every process, holds a shared flock on its own
// descriptor of the file (two regions of one file in one process are two
// holders). Dropping a region releases it: when it can turn its lock into an
// exclusive one without waiting it is the last holder, and it removes the meta
// file and then the file, while still holding the exclusive lock, before it
// unmaps and closes.
//
// Growth never unmaps: earlier mappings are kept (at most
// MAX_RETIRED_MAPPINGS) until the region is dropped, so an address obtained
// before a growth stays valid for the region's life.
//
// The creator makes the file held and sized under a temporary name, and
// names it only then (sys/held_file.hpp): no clean ever takes a new file for
// one nobody holds, and no opener ever meets one shorter than its size.
// After that only a growth sets its length, upward alone and together with
// the reservation of its new pages, in one step (sys::reserve_file_space):
// no holder ever shortens the file under another's mapping, and a refused
// growth leaves it as it was. An opener leaves its length alone.
//
// An opener that finds, after taking its shared lock, that the path no longer
// names the file it opened (a last holder or the stale sweep removed it in
// between) closes it and starts over, so all processes agree on one file.
//
// An existing file that no process holds was left by holders that died
// (killed before they could remove it): `create` removes it and creates a new
// one, so nothing of the dead holders' state (a half-written header, unread
// messages) reaches the new users.
//
// A child made by fork() holds the file on its own (SharedHold): the parent's
// test for being the last holder fails while the child still uses the file,
// and the child, once last, removes it. Every mapping of the region is made
// through a description of the file of its own, which carries no lock: a
// mapping keeps the description it was made from, so a child's copy of one
// made through the hold's would keep the parent's lock after the parent
// ended, and the file after the child's last holder let go.
//
// Not internally synchronised: grow_unchecked and dropping need exclusive
// access (the core wrapper holds a mutex).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.hpp"
#include "sys/shared_hold.hpp"
#include "sys/mapping.hpp"
#include "sys/sys_error.hpp"

namespace tavik::sys {

class ShmRegion {
public:
    static constexpr size_t MAX_RETIRED_MAPPINGS = 32;

    // Opens the file when it exists, at the length it has (whatever `size`
    // asks: its length is its maker's and its growths', and an opener
    // neither lengthens nor shortens it), or creates it with `size` bytes: an
    // opener takes no room for a file it does not make, and a creator short
    // of room because another made the file meanwhile opens that one
    // (sys::made_by_another). Only the creator writes the meta file. Errors:
    //   "SHM region size must be > 0" (EINVAL), a validate_region_name error,
    //   "Failed to create SHM directory: {}" (topics dir; cause),
    //   "Failed to create parent dir: {}" (cause), "Failed to open SHM file {}"
    //   (cause), "Failed to acquire shared lock on SHM file '{}': {}", "SHM
    //   file {} needs {} bytes" (cause), "mmap failed for SHM: {}" (cause),
    //   open_shm_file's refusals, or the OS error as is. Every error carries
    //   the code of the OS error behind it.
    //
    // The pages of the first `reserved` bytes (all of them by default) are
    // reserved, so a full file system is an error here rather than a SIGBUS
    // at the first touch (an opener's reserves what its maker reserved, and
    // takes no room); a region used sparsely reserves the rest of what it
    // touches itself. Only the first `mapped` bytes (all of them by default)
    // are mapped: a region used in parts maps the rest part by part through
    // fd(), so a process does not spend address space on parts it never uses.
    [[nodiscard]] static SysResult<ShmRegion> create(std::string_view name, uint64_t size,
                                                     uint64_t reserved = UINT64_MAX, uint64_t mapped = UINT64_MAX);

    // Opens an existing file only (never creates or enlarges). A missing file
    // is the OS error as is (code ENOENT); a file below `min_size` is
    // "existing SHM region is too small".
    [[nodiscard]] static SysResult<ShmRegion> open_existing(std::string_view name, uint64_t min_size);

    ShmRegion(ShmRegion&&) noexcept = default;
    ShmRegion& operator=(ShmRegion&&) noexcept;
    ShmRegion(const ShmRegion&) = delete;
    ShmRegion& operator=(const ShmRegion&) = delete;
    ~ShmRegion();

    // Enlarges file (where it is shorter, in the one step that reserves the
    // new pages) and mapping to `new_size`; the old mapping is retired, not
    // unmapped. Errors (the region keeps working at its old size):
    //   "refusing to grow: {} mappings already retained (cap 32); see MAX_RETIRED_MAPPINGS"
    //   "grow_unchecked: new_size ({}) must be > current size ({})"
    //   "Failed to grow SHM file to {} bytes: {}" (cause; the file's length
    //   stays as it was)
    //   "Failed to remap SHM at new size {}: {}" (cause; the file stays enlarged)
    [[nodiscard]] SysResult<void> grow_unchecked(uint64_t new_size);

    // Maps more of a file another holder grew: `wanted` bytes, or as many as
    // the file has, and at least `least`; the file's length is left as it
    // is. Errors as grow_unchecked's, and "SHM file {} holds only {} of the {}
    // bytes asked for" (EINVAL) where the file is shorter than `least`.
    [[nodiscard]] SysResult<void> map_grown(uint64_t least, uint64_t wanted);

    // fork() children of this process hold none of the file: the hold is
    // this process's alone (SharedHold::keep_from_fork_children).
    void keep_from_fork_children() noexcept { file_.keep_from_fork_children(); }

    uint8_t* data() const noexcept { return mapping_.data(); }
    // The mapped length.
    uint64_t size() const noexcept { return size_; }
    // The length of the file when it was opened or last grown (the mapped
    // length, unless `create` was asked to map less).
    uint64_t file_size() const noexcept { return file_size_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& name() const noexcept { return name_; }
    bool created() const noexcept { return created_; }
    size_t retired_count() const noexcept { return retired_.size(); }
    int fd() const noexcept { return file_.get(); }
    // Maps the whole pages of the file that hold bytes [offset, offset +
    // len), read-write and shared, through a description that carries no
    // lock (see above); `at` is set to the address of byte `offset`. Errors
    // as Mapping::map_shared_span's (EBADF where this process holds no
    // number of the file).
    [[nodiscard]] SysResult<Mapping> map_span(uint64_t offset, uint64_t len, uint8_t*& at) const;

private:
    ShmRegion() = default;
    // Whether the mapping may be replaced by one of `new_size` bytes.
    SysResult<void> may_remap(uint64_t new_size) const;
    // Replaces the mapping by one of `new_size` bytes, the old one retired.
    SysResult<void> remap(uint64_t new_size);
    void release() noexcept;
    // A step of release: when this region is the file's last holder,
    // removes the meta file and the file (true).
    bool remove_if_last_holder() noexcept;

    std::vector<Mapping> retired_;
    std::filesystem::path path_;
    std::string name_;
    Mapping mapping_;
    uint64_t size_ = 0;
    uint64_t file_size_ = 0;
    SharedHold file_;  // this holder's descriptor of the file, with its shared lock
    bool created_ = false;
};

}  // namespace tavik::sys

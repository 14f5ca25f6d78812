#include "sys/shm_region.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "sys/file_lock.hpp"
#include "sys/file_space.hpp"
#include "sys/held_file.hpp"
#include "sys/locking_fd.hpp"
#include "sys/residency.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys/syscall.hpp"
#include "sys/topic_meta.hpp"

namespace tavik::sys {
namespace {

constexpr uint64_t kMaxFileLength = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

SysResult<uint64_t> file_length(int fd) {
    struct stat st {};
    TAVIK_TRY_VOID(call_void([&] { return ::fstat(fd, &st); }));
    return static_cast<uint64_t>(st.st_size);
}

// The error of a step that could not reserve the pages of `len` bytes.
SysError needs_bytes(const std::filesystem::path& path, uint64_t len, const SysError& r) {
    return SysError(fmt::format("SHM file {} needs {} bytes", path.string(), len), OsError{r.code()});
}

// The length of a file this process makes (or grows), with the pages of its
// first `reserved` bytes, in the one step that never shortens it
// (sys::reserve_file_space): a growth another holder made meanwhile stays,
// and a refused one leaves the length as it was. A full file system is an
// error here rather than a SIGBUS at the first touch of a page.
SysResult<void> lengthen(int fd, const std::filesystem::path& path, uint64_t len, uint64_t reserved = UINT64_MAX) {
    if (auto r = lengthen_file(fd, len, reserved); !r.ok())
        return err(needs_bytes(path, std::min(len, reserved), r.error()));
    return {};
}

// The pages of the first `len` bytes of a file another program made, its
// length left as it is: an opener changes no length it does not own.
SysResult<void> reserve_existing(int fd, const std::filesystem::path& path, uint64_t len) {
    if (auto r = reserve_file_pages(fd, 0, len); !r.ok()) return err(needs_bytes(path, len, r.error()));
    return {};
}

// open_shm_file's refusal of a planted link or a non-regular file: shown as is.
bool is_refusal(const SysError& e) { return e.code() == ELOOP || e.code() == EINVAL; }

// An existing file that no process holds (every holder keeps a shared lock
// for as long as it uses the file): removed while this opener holds it
// exclusively, meta file first, so the caller creates it afresh. False when
// somebody holds it (the caller then joins it).
bool discard_if_abandoned(int fd, const std::filesystem::path& path, std::string_view name) noexcept {
    auto alone = try_lock_exclusive(fd);
    if (!alone.ok() || !*alone) return false;
    if (same_file(fd, path)) {
        remove_topic_meta(name);
        (void)::unlink(path.c_str());
    }
    return true;  // closing the descriptor gives the lock up
}

SysError lock_error(const std::filesystem::path& path, const SysError& cause) {
    return SysError(fmt::format("Failed to acquire shared lock on SHM file '{}'", path.string()), cause);
}

// The mapping `map` makes of the file `fd` names, made through a description
// of its own that carries no lock: a mapping keeps the description it was
// made from, and a fork() child's copy of a mapping made through the hold's
// would keep this process's lock after it ended, for as long as the child
// lives. Through `fd` itself where no other description can be opened (no
// descriptor left).
template <class Map>
auto map_apart(int fd, const std::filesystem::path& path, Map map) {
    Fd apart(reopen_description(fd, path, O_RDWR));
    return map(apart ? apart.get() : fd);
}

SysError kept_vanishing(const std::filesystem::path& path) {
    return SysError(fmt::format("SHM file {} was removed by other processes {} times while opening it",
                                path.string(), kMaxReopenAttempts),
                    EAGAIN);
}

}  // namespace

SysResult<ShmRegion> ShmRegion::create(std::string_view name, uint64_t size, uint64_t reserved, uint64_t mapped) {
    if (size == 0) return err(SysError("SHM region size must be > 0", EINVAL));
    TAVIK_TRY_VOID(validate_region_name(name));
    if (size > kMaxFileLength)
        return err(SysError(fmt::format("SHM region size {} does not fit a file length", size), EINVAL));

    const auto topics = shm_base_dir() / kTopicsDir;
    if (auto r = create_shm_dir_all(topics); !r.ok())
        return err(SysError(fmt::format("Failed to create SHM directory: {}", topics.string()), r.error()));
    const auto path = topic_shm_path(name);
    // A name with "/" lives in subdirectories, each checked like the topics
    // directory itself.
    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto r = ensure_private_dir_chain(shm_base_dir(), parent); !r.ok())
            return err(SysError(fmt::format("Failed to create parent dir: {}", parent.string()), r.error()));
    }

    for (int attempt = 0; attempt < kMaxReopenAttempts; ++attempt) {
        Fd fd;
        bool created = false;
        uint64_t length = size;
        // The file there is opened first: a file is made only where none
        // is, so an opener takes no room for a copy it would not use.
        auto existing = open_shm_file(path, O_RDWR);
        if (existing.ok()) {
            fd = std::move(*existing);
            // A file that no live process holds is what its holders left when
            // they died: it starts over as a new file, exactly as if its last
            // holder had removed it on a clean exit.
            if (discard_if_abandoned(fd.get(), path, name)) continue;
        } else if (existing.error().code() != ENOENT) {
            if (is_refusal(existing.error())) return err(std::move(existing).error());
            return err(SysError(fmt::format("Failed to open SHM file {}", path.string()), existing.error()));
        } else {
            // Held and sized before it has its name (held_file.hpp): no clean
            // and no opener ever takes the new file for one nobody holds.
            bool unprepared = false;  // the sizing failed: its error as is
            const uint64_t reserving = std::min(size, reserved);
            auto fresh = make_held_file(path, 0600, HoldKind::Shared, [&](int made) -> SysResult<void> {
                auto sized = lengthen(made, path, size, reserving);
                unprepared = !sized.ok();
                return sized;
            });
            if (fresh.ok()) {
                fd = std::move(*fresh);
                created = true;
            } else if (unprepared) {
                // Short of room as another maker made the file: that file
                // is opened (or one made again, where that maker gave up).
                const OtherMaker other = attempt + 1 < kMaxReopenAttempts
                                             ? made_by_another(path, fresh.error().code(), reserving)
                                             : OtherMaker::None;
                if (other == OtherMaker::LookAgain) continue;
                if (other == OtherMaker::HeldRoom)
                    return err(SysError(fresh.error().to_string() + maker_held_room(path), fresh.error().code()));
                return err(std::move(fresh).error());
            } else if (fresh.error().code() == EEXIST) {
                continue;  // made by another process meanwhile: opened
            } else if (fresh.error().code() == ENOENT) {
                // The directory was removed meanwhile (a clean of the namespace).
                if (auto r = ensure_private_dir_chain(shm_base_dir(), path.parent_path()); !r.ok())
                    return err(SysError(fmt::format("Failed to create SHM directory: {}", topics.string()), r.error()));
                continue;
            } else {
                if (is_refusal(fresh.error())) return err(std::move(fresh).error());
                // Which file could not be made, and the OS error that stopped it
                // (a process at its open-files limit, a directory it may not write).
                return err(SysError(fmt::format("Failed to open SHM file {}", path.string()), fresh.error()));
            }
        }

        if (!created) {
            auto locked = lock_shared_checked(fd.get(), path);
            if (!locked.ok()) return err(lock_error(path, locked.error()));
            if (*locked == SharedLock::Replaced) continue;  // the file we opened was removed
            // Opened at the length its maker and its growths gave it, which
            // only they set: an opener that asks for more (a topic opened
            // with a larger capacity than its file has) uses what the file
            // holds, takes no room for it, and shortens nothing another
            // program grew meanwhile.
            length = TAVIK_TRY(file_length(fd.get()));
            TAVIK_TRY_VOID(reserve_existing(fd.get(), path, std::min(length, reserved)));
        }

        auto mapping = map_apart(fd.get(), path, [&](int by) { return Mapping::map_shared(by, std::min(length, mapped)); });
        if (!mapping.ok())
            return err(SysError(fmt::format("mmap failed for SHM: {}", path.string()), mapping.error()));

        if (created) (void)write_topic_meta(name, size);  // informational only
        // What is reserved is made resident; a sparse remainder stays sparse.
        (void)make_resident(mapping->data(), std::min<uint64_t>(mapping->size(), reserved));

        ShmRegion region;
        region.path_ = path;
        region.name_ = std::string(name);
        region.mapping_ = std::move(*mapping);
        region.size_ = std::min(length, mapped);
        region.file_size_ = length;
        region.file_ = SharedHold(std::move(fd), path);
        region.created_ = created;
        return region;
    }
    return err(kept_vanishing(path));
}

SysResult<ShmRegion> ShmRegion::open_existing(std::string_view name, uint64_t min_size) {
    TAVIK_TRY_VOID(validate_region_name(name));
    const auto path = topic_shm_path(name);
    for (int attempt = 0; attempt < kMaxReopenAttempts; ++attempt) {
        Fd fd = TAVIK_TRY(open_shm_file(path, O_RDWR));
        if (TAVIK_TRY(file_length(fd.get())) < min_size)
            return err(SysError("existing SHM region is too small", EINVAL));
        auto locked = lock_shared_checked(fd.get(), path);
        if (!locked.ok()) return err(lock_error(path, locked.error()));
        if (*locked == SharedLock::Replaced) continue;
        // Read again under the lock: the file may have grown meanwhile.
        const uint64_t length = TAVIK_TRY(file_length(fd.get()));
        if (length < min_size) return err(SysError("existing SHM region is too small", EINVAL));
        TAVIK_TRY_VOID(reserve_existing(fd.get(), path, length));
        Mapping mapping = TAVIK_TRY(map_apart(fd.get(), path, [&](int by) { return Mapping::map_shared(by, length); }));
        (void)make_resident(mapping.data(), mapping.size());

        ShmRegion region;
        region.path_ = path;
        region.name_ = std::string(name);
        region.mapping_ = std::move(mapping);
        region.size_ = length;
        region.file_size_ = length;
        region.file_ = SharedHold(std::move(fd), path);
        region.created_ = false;
        return region;
    }
    return err(kept_vanishing(path));
}

ShmRegion& ShmRegion::operator=(ShmRegion&& o) noexcept {
    if (this != &o) {
        release();
        retired_ = std::move(o.retired_);
        o.retired_.clear();
        path_ = std::move(o.path_);
        name_ = std::move(o.name_);
        mapping_ = std::move(o.mapping_);
        size_ = std::exchange(o.size_, 0);
        file_size_ = std::exchange(o.file_size_, 0);
        file_ = std::move(o.file_);
        created_ = o.created_;
    }
    return *this;
}

ShmRegion::~ShmRegion() { release(); }

SysResult<void> ShmRegion::grow_unchecked(uint64_t new_size) {
    TAVIK_TRY_VOID(may_remap(new_size));
    if (auto r = lengthen(file_.get(), path_, new_size); !r.ok())
        return err(SysError(fmt::format("Failed to grow SHM file to {} bytes: {}", new_size, path_.string()),
                            r.error()));
    TAVIK_TRY_VOID(remap(new_size));
    file_size_ = std::max(file_size_, new_size);
    return {};
}

SysResult<void> ShmRegion::map_grown(uint64_t least, uint64_t wanted) {
    TAVIK_TRY_VOID(may_remap(least));
    const uint64_t length = TAVIK_TRY(file_length(file_.get()));
    if (length < least)
        return err(SysError(fmt::format("SHM file {} holds only {} of the {} bytes asked for",
                                        path_.string(), length, least),
                            EINVAL));
    const uint64_t new_size = std::min(length, std::max(least, wanted));
    TAVIK_TRY_VOID(reserve_existing(file_.get(), path_, new_size));
    TAVIK_TRY_VOID(remap(new_size));
    file_size_ = std::max(file_size_, length);
    return {};
}

SysResult<void> ShmRegion::may_remap(uint64_t new_size) const {
    if (retired_.size() >= MAX_RETIRED_MAPPINGS)
        return err(SysError(fmt::format("refusing to grow: {} mappings already retained (cap {}); see "
                                        "MAX_RETIRED_MAPPINGS",
                                        retired_.size(), MAX_RETIRED_MAPPINGS)));
    if (new_size <= size_)
        return err(SysError(
            fmt::format("grow_unchecked: new_size ({}) must be > current size ({})", new_size, size_), EINVAL));
    return {};
}

SysResult<void> ShmRegion::remap(uint64_t new_size) {
    auto mapping = map_apart(file_.get(), path_, [&](int by) { return Mapping::map_shared(by, new_size); });
    if (!mapping.ok())
        return err(SysError(fmt::format("Failed to remap SHM at new size {}: {}", new_size, path_.string()),
                            mapping.error()));
    retired_.push_back(std::move(mapping_));
    mapping_ = std::move(*mapping);
    size_ = new_size;
    (void)make_resident(mapping_.data(), mapping_.size());
    return {};
}

SysResult<Mapping> ShmRegion::map_span(uint64_t offset, uint64_t len, uint8_t*& at) const {
    const int fd = file_.get();
    if (fd < 0) return err(SysError::from_os(OsError{EBADF}));
    return map_apart(fd, path_, [&](int by) { return Mapping::map_shared_span(by, offset, len, at); });
}

bool ShmRegion::remove_if_last_holder() noexcept {
    if (!file_) return false;
    // The last holder (in any process) removes the file while it holds the
    // lock exclusively, so a process that opened the file meanwhile sees it
    // gone once it gets its shared lock, and starts over with a fresh file.
    if (!file_.last() || !same_file(file_.get(), path_)) return false;
    remove_topic_meta(name_);
    (void)::unlink(path_.c_str());
    return true;
}

void ShmRegion::release() noexcept {
    if (!file_) return;
    // The mappings go first and the hold right after the name, the
    // directories tidied last: the last holder's pages go back to /dev/shm
    // as its name goes, so a maker that finds the room short meanwhile finds
    // no file named and the room still taken only for that moment.
    for (auto& m : retired_) m.reset();
    retired_.clear();
    mapping_.reset();
    const bool removed = remove_if_last_holder();
    file_.reset();
    if (removed) remove_empty_dirs(path_.parent_path());
}

}  // namespace tavik::sys

// TensorPool: creating, joining, taking over and opening the pool file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "sys/diag.hpp"
#include "memory/pause_points.hpp"
#include "memory/tensor_pool.hpp"
#include "sys/file_lock.hpp"
#include "sys/file_space.hpp"
#include "sys/held_file.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_util.hpp"
#include "sys/residency.hpp"
#include "sys/syscall.hpp"

namespace tavik {
namespace {

constexpr std::string_view kTarget = "tavik::memory::tensor_pool";
constexpr int kJoinWaits = 100;  // 1 ms sleeps for the creator's length, then for its header

TavikError io_error(const sys::SysError& e) { return TavikError::Io{e.to_string(), e.code()}; }
TavikError config_error(std::string text) { return ConfigError::Other{std::move(text)}; }

std::filesystem::path pool_path(uint32_t pool_id) { return TensorPool::file_path(pool_id); }

// A file of another layout: its slot records and descriptors mean other
// things here, so it is not used.
TavikError version_mismatch(uint32_t found) {
    return config_error(fmt::format(
        "Tensor pool version mismatch: expected {}, got {} (the file was made by another release of tavik; remove "
        "it with `tavik clean --shm` once no program of that release uses it)",
        kPoolVersion, found));
}

bool is_power_of_two(uint64_t v) noexcept { return v != 0 && (v & (v - 1)) == 0; }

// Takes this handle's shared lock. A failure leaves the pool usable but
// unprotected, so it is reported and the caller goes on.
void warn_unheld(const sys::SysError& e) {
    diag::log(diag::Level::Warning, kTarget,
              "flock(LOCK_SH) failed on a tensor pool ({}); the pool is unprotected against "
              "reap_abandoned_files and abandoned pools here cannot be reclaimed",
              e.to_string());
}

void hold_shared_lock(int fd) {
    if (auto locked = sys::lock_shared(fd); !locked) warn_unheld(locked.error());
}

sys::SysResult<uint64_t> file_size(int fd) {
    struct stat st {};
    auto r = sys::call([&] { return ::fstat(fd, &st); });
    if (!r) return err(std::move(r).error());
    return static_cast<uint64_t>(st.st_size);
}

void sleep_1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// A fresh PoolHeader::instance: 32 random bits above 32 zero bits, never 0.
// Without the kernel's random source the clock and the pid stand in.
uint64_t new_instance() noexcept {
    uint32_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const uint64_t mixed = (now ^ (now >> 29) ^ (static_cast<uint64_t>(::getpid()) << 17)) * 0x9E3779B97F4A7C15ull;
        r = static_cast<uint32_t>(mixed >> 32);
    }
    return static_cast<uint64_t>(r == 0 ? 1 : r) << 32;
}

// Header and slot table are always pre-faulted. The data area is not: its
// pages are reserved region by region when allocations hand them out and
// released when they are freed, so a pool holds only the memory in use.
void make_pool_resident(uint8_t* base, uint64_t length, uint64_t data_offset) {
    (void)sys::prefault_span(base, std::min(length, data_offset));
}

// What could not be had for pool `pool_id`, with the OS error (kept for the
// advice the caller gives).
TavikError pool_file_error(std::string_view what, uint32_t pool_id, const sys::SysError& e) {
    return TavikError::Io{fmt::format("{} for tensor pool {}: {}", what, pool_id, e.to_string()), e.code()};
}

TavikError map_error(uint64_t length, uint32_t pool_id, const sys::SysError& e) {
    return pool_file_error(fmt::format("cannot map {} of address space", sys::format_bytes_compact(length)), pool_id, e);
}

TavikError head_error(uint64_t len, uint32_t pool_id, const sys::SysError& e) {
    return pool_file_error(fmt::format("cannot reserve {} bytes of shared memory", len), pool_id, e);
}

// The pages of the header and slot table (the first `len` bytes) of a file
// another program sized, before any of them is touched: a full file system
// is an error, not a SIGBUS. Its length is left as it is.
TResult<void> reserve_head(int fd, uint64_t len, uint32_t pool_id) {
    if (auto r = sys::reserve_file_pages(fd, 0, len); !r) return err(head_error(len, pool_id, r.error()));
    return {};
}

// A new file's length, and the pages of its header and slot table (the data
// area's are reserved region by region), in the step that sets every length
// of a shared-memory file (sys::lengthen_file).
TResult<void> size_new_file(int fd, uint64_t length, uint64_t data_offset, uint32_t pool_id) {
    if (length > static_cast<uint64_t>(INT64_MAX)) return err(io_error(sys::SysError::from_os(sys::OsError{EINVAL})));
    if (auto sized = sys::lengthen_file(fd, length, data_offset); !sized)
        return err(head_error(data_offset, pool_id, sized.error()));
    return {};
}

// A file this call created and could not make a pool of (its mapping
// failed) goes again with its directories, unless another process has
// opened it meanwhile: that one takes it over as a file whose creator died
// before writing its header (see create).
void give_up_created_file(sys::Fd file, const std::filesystem::path& path) {
    sys::SharedHold hold(std::move(file));
    if (hold.last() && sys::same_file(hold.get(), path)) ::unlink(path.c_str());
    hold.reset();
    sys::remove_empty_dirs(path.parent_path());
}

TResult<void> validate_fields(const PoolHeader& header, uint32_t pool_id, const TensorPoolConfig& config) {
    // Read once, as in open(): the words compared are the words reported.
    const PoolHeaderWords h = PoolHeaderWords::read(header);
    if (h.version != kPoolVersion) return err(version_mismatch(h.version));
    if (h.pool_id != pool_id)
        return err(config_error(fmt::format("Tensor pool ID mismatch: expected {}, got {}", pool_id, h.pool_id)));
    if (h.max_slots != config.max_slots || h.pool_size != config.pool_size ||
        h.slot_alignment != config.slot_alignment)
        return err(config_error(fmt::format(
            "Tensor pool {} geometry mismatch: the existing pool has (max_slots {}, pool_size {}, slot_alignment "
            "{}) but this process requested (max_slots {}, pool_size {}, slot_alignment {}). Use "
            "TensorPool::open() to attach with the pool's own geometry, or configure every process identically.",
            pool_id, h.max_slots, h.pool_size, h.slot_alignment, config.max_slots, config.pool_size,
            config.slot_alignment)));
    return {};
}

// The header words of a pool file whose creator has finished it (the magic,
// written last, is there), read through the descriptor: the file may be
// shorter than a mapping of this process's geometry would need. None while
// the file is unfinished or shorter than a header.
std::optional<PoolHeaderWords> finished_header(int fd, uint64_t size) {
    if (size < kPoolHeaderBytes) return std::nullopt;
    uint64_t magic = 0;
    if (::pread(fd, &magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || magic != kPoolMagic)
        return std::nullopt;
    // The fixed words were written before the magic.
    std::atomic_thread_fence(std::memory_order_acquire);
    alignas(PoolHeader) unsigned char bytes[sizeof(PoolHeader)];
    if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
    return PoolHeaderWords::read(*std::launder(reinterpret_cast<const PoolHeader*>(bytes)));
}

// The joiner's wait for the creator's header, then its check.
TResult<void> await_header(const PoolHeader& h, uint32_t pool_id, const TensorPoolConfig& config) {
    for (int i = 0; h.magic.load(std::memory_order_acquire) != kPoolMagic; ++i) {
        if (i == kJoinWaits) return err(config_error("Invalid tensor pool magic"));
        sleep_1ms();
    }
    return validate_fields(h, pool_id, config);
}

// Held by a thread from the opening of a pool's file until its handle has
// joined the fork list: a fork() waits for it (sys/fork_safe.hpp), so no
// child is made while a description or a mapping of the file is this
// process's and unknown to the fork steps (a child would keep them, and
// with them the locks this process takes on them later, after it ended).
struct Opening {
    sys::ForkSafeMutex mutex;
};

// Never destroyed: fork() may run while static objects are being torn down.
sys::ForkSafeMutex& opening() {
    static constinit sys::ProcessWide<Opening> o;
    return o.get().mutex;
}

// The pools this process has open (TensorPool::open_here). Never destroyed:
// fork() may run while static objects are being torn down.
struct OpenPools {
    sys::ForkSafeMutex mutex;
    std::vector<std::weak_ptr<TensorPool>> pools;
};

OpenPools& open_pools() {
    static constinit sys::ProcessWide<OpenPools> o;
    return o.get();
}

// `pool`, listed among the pools this process has open (the handles that
// went are dropped from the list as it grows).
std::shared_ptr<TensorPool> listed(std::shared_ptr<TensorPool> pool) {
    OpenPools& o = open_pools();
    std::lock_guard lock(o.mutex);
    try {
        std::erase_if(o.pools, [](const std::weak_ptr<TensorPool>& p) { return p.expired(); });
        o.pools.push_back(pool);
    } catch (...) {
        // Out of memory for the list: the pool is merely not asked for room.
    }
    return pool;
}

}  // namespace

std::vector<std::shared_ptr<TensorPool>> TensorPool::open_here() noexcept {
    std::vector<std::shared_ptr<TensorPool>> open;
    OpenPools& o = open_pools();
    std::lock_guard lock(o.mutex);
    try {
        for (const auto& p : o.pools)
            if (auto pool = p.lock()) open.push_back(std::move(pool));
    } catch (...) {
        // Out of memory: those listed so far.
    }
    return open;
}

std::filesystem::path TensorPool::file_path(uint32_t pool_id) {
    return sys::shm_base_dir() / sys::kTensorsDir / sys::pool_file_name(pool_id);
}

void TensorPool::keep_while_topic_exists(std::filesystem::path topic_file) { topic_file_ = std::move(topic_file); }

bool TensorPool::still_needed() const noexcept {
    if (topic_file_.empty() || mapping_.data() == nullptr) return false;
    struct stat st {};
    if (::lstat(topic_file_.c_str(), &st) != 0) return false;
    for (uint32_t i = 0; i < max_slots_; ++i)
        if (table_.slot(i).state.load(std::memory_order_acquire) != kSlotFree) return true;
    return false;
}

void TensorPool::let_go_of_file() noexcept {
    // Every process holds the file on its own, a fork() child included
    // (SharedHold): the last holder anywhere removes it.
    if (!leave_file_ && file_.last() && sys::same_file(file_.get(), path_) && !still_needed()) {
        ::unlink(path_.c_str());
        sys::remove_empty_dirs(std::filesystem::path(path_).parent_path());
    }
}

TensorPool::~TensorPool() {
    leave_forks();
    give_back_untaken();
    // Releases that could not be made: tried once more, else left to the
    // reclaim (no reference is shown held once the file is closed).
    give_back_deferred();
    settle_orphans();
    // A mapping made from a description whose number the program closed
    // keeps that description, with its shared lock: moved onto the hold's
    // description, it lets go of it, so that the hold can tell whether it is
    // the file's last.
    const int held = file_.get();
    if (held >= 0 && mapped_from_ && !sys::still_marked(held, *mapped_from_)) (void)mapping_.rebind_shared(held);
    let_go_of_file();
    mapping_.reset();
}

TResult<void> TensorPool::initialise_file() {
    // The slot table's initialisation stores the magic, last.
    regions_.initialise();
    pages_.initialise();
    // No place of the life table was given yet.
    auto* lives = reinterpret_cast<std::atomic<uint32_t>*>(static_cast<uint8_t*>(mapping_.data()) + life_table_);
    for (uint32_t i = 0; i < kPoolLives; ++i) lives[i].store(0, std::memory_order_relaxed);
    table_.initialise(TensorPoolConfig{pool_size_, max_slots_, slot_alignment_}, pool_id_, new_instance());
    auto synced = sys::call([&] { return ::msync(mapping_.data(), mapping_.size(), MS_SYNC); });
    if (!synced) return err(io_error(synced.error()));
    return {};
}

namespace {

// Where the parts of a pool of `config` lie, or the refusal of a geometry no
// pool can have.
TResult<PoolGeometry> checked_geometry(const TensorPoolConfig& config) {
    if (config.max_slots > UINT32_MAX)
        return err(config_error(
            fmt::format("Invalid tensor pool max_slots {} (at most {})", config.max_slots, UINT32_MAX)));
    if (!is_power_of_two(config.slot_alignment) || config.slot_alignment > UINT32_MAX)
        return err(config_error(fmt::format("Invalid tensor pool slot_alignment {} (must be a power of two)",
                                            config.slot_alignment)));
    const auto geometry = pool_geometry(config);
    if (!geometry) return err(config_error("Tensor pool geometry overflows usize"));
    return *geometry;
}

// The refusal of a program whose geometry needs `length` bytes, of the
// existing pool file of `pool_id`, which has `size`.
TavikError smaller_than_asked(uint32_t pool_id, uint64_t size, uint64_t length) {
    return config_error(fmt::format(
        "Tensor pool {} exists but is only {} bytes, smaller than the {} bytes this process's configuration "
        "requires — the pool was created with a different geometry (or its creator has not finished "
        "initializing it)",
        pool_id, size, length));
}

}  // namespace

TResult<void> TensorPool::holds(const TensorPoolConfig& asked) const {
    const PoolGeometry wanted = TAVIK_TRY(checked_geometry(asked));
    // This pool's own geometry fits: its file has it.
    const uint64_t length = pool_file_length({pool_size_, max_slots_, slot_alignment_}).value_or(UINT64_MAX);
    if (wanted.file_length > length) return err(smaller_than_asked(pool_id_, length, wanted.file_length));
    return {};
}

TResult<std::shared_ptr<TensorPool>> TensorPool::create(uint32_t pool_id, const TensorPoolConfig& config) {
    const auto geometry = checked_geometry(config);
    if (!geometry) return err(geometry.error());
    const uint64_t* data_offset = &geometry->data_offset;
    const uint64_t* length = &geometry->file_length;

    const std::filesystem::path dir = sys::shm_base_dir() / "tensors";
    if (auto made = sys::create_shm_dir_all(dir); !made) return err(io_error(made.error()));
    std::lock_guard opening_file(opening());
    Parts parts;
    parts.path = pool_path(pool_id).string();
    parts.pool_id = pool_id;
    parts.pool_size = config.pool_size;
    parts.max_slots = config.max_slots;
    parts.slot_alignment = config.slot_alignment;
    parts.geometry = *geometry;

    for (int attempt = 0;; ++attempt) {
        const bool again = attempt < sys::kMaxReopenAttempts;
        // The file there is joined first: a pool file is made only where
        // none is, so a joiner takes no room for a copy it would not use.
        auto joined = sys::open_shm_file(parts.path, O_RDWR);
        if (!joined && joined.error().code() == ENOENT) {
            // Held and sized before it has its name (sys/held_file.hpp): no
            // clean takes the new file for one nobody holds, so no other
            // program makes a pool of the same number beside it that this
            // one would not share.
            std::optional<TavikError> unsized;
            auto fresh =
                sys::make_held_file(parts.path, 0600, sys::HoldKind::Shared, [&](int made) -> sys::SysResult<void> {
                    auto sized = size_new_file(made, *length, *data_offset, pool_id);
                    if (sized) return {};
                    unsized = std::move(sized).error();
                    return err(sys::SysError("the new pool file could not be sized", unsized->os_code()));
                });
            if (fresh) {
                parts.file = std::move(*fresh);
                parts.created = true;
                break;
            }
            // Short of room as another program made the pool: that one is
            // joined (or one made again, where that program gave up).
            if (unsized && again) {
                const auto other = sys::made_by_another(parts.path, unsized->os_code(), *data_offset);
                if (other == sys::OtherMaker::LookAgain) continue;
                if (const auto* io = unsized->get_if<TavikError::Io>(); io && other == sys::OtherMaker::HeldRoom)
                    unsized = TavikError::Io{io->text + sys::maker_held_room(parts.path), io->os_code};
            }
            if (!unsized && again) {
                // The directory went with another pool's file meanwhile.
                if (fresh.error().code() == ENOENT) {
                    if (auto made = sys::create_shm_dir_all(dir); !made) return err(io_error(made.error()));
                    continue;
                }
                if (fresh.error().code() == EEXIST) continue;  // made meanwhile: joined
            }
            sys::remove_empty_dirs(dir);
            return err(unsized ? std::move(*unsized) : io_error(fresh.error()));
        }
        if (!joined) {
            sys::remove_empty_dirs(dir);
            return err(io_error(joined.error()));
        }
        parts.file = std::move(*joined);
        sys::harden_shm_file(parts.file.get());
        auto locked = sys::lock_shared_checked(parts.file.get(), parts.path);
        // Held alone by a program stopped as it let the file go: its name
        // goes when that program goes on, so this file is no pool to join.
        if (!locked && locked.error().code() == ETIMEDOUT) return err(io_error(locked.error()));
        if (!locked) {
            warn_unheld(locked.error());
        } else if (*locked == sys::SharedLock::Replaced && attempt < sys::kMaxReopenAttempts) {
            parts.file.reset();
            continue;
        }
        uint64_t size = 0;
        for (int i = 0;; ++i) {
            auto s = file_size(parts.file.get());
            if (!s) return err(io_error(s.error()));
            size = *s;
            if (size >= *length || i == kJoinWaits) break;
            // A finished file of another format never grows to this length:
            // refused at once, by the check open() makes.
            if (const auto words = finished_header(parts.file.get(), size)) {
                const auto fault = pool_layout_fault(*words, size);
                if (fault && fault->kind == PoolLayoutFault::Kind::Version) return err(version_mismatch(words->version));
            }
            sleep_1ms();
        }
        if (size < *length) return err(smaller_than_asked(pool_id, size, *length));
        TAVIK_TRY_VOID(reserve_head(parts.file.get(), *data_offset, pool_id));
        break;
    }

    auto mapped = sys::Mapping::map_shared(parts.file.get(), *length);
    if (!mapped) {
        if (parts.created) give_up_created_file(std::move(parts.file), parts.path);
        return err(map_error(*length, pool_id, mapped.error()));
    }
    parts.mapping = std::move(*mapped);
    make_pool_resident(parts.mapping.data(), parts.mapping.size(), *data_offset);

    const bool creator = parts.created;
    std::shared_ptr<TensorPool> pool(new TensorPool(std::move(parts)));
    if (creator) {
        pause_point(PoolStep::FileMade);
        TAVIK_TRY_VOID(pool->initialise_file());
        return listed(std::move(pool));
    }
    const PoolHeader& header = pool->table_.header();
    auto checked = await_header(header, pool_id, config);
    if (checked) return listed(std::move(pool));

    // The creator may have died between creating the file and writing its
    // header: nobody else holding a lock on a file whose magic is still 0
    // means the file is abandoned, and this joiner takes it over.
    if (header.magic.load(std::memory_order_acquire) == 0) {
        auto exclusive = sys::try_lock_exclusive(pool->file_.get());
        if (exclusive && *exclusive) {
            hold_shared_lock(pool->file_.get());
            diag::log(diag::Level::Warning, kTarget,
                      "tensor pool {}: creator died before writing the header; reclaiming the abandoned file",
                      pool_id);
            pool->created_ = true;
            TAVIK_TRY_VOID(pool->initialise_file());
            return listed(std::move(pool));
        }
    }
    return err(std::move(checked).error());
}

TResult<std::shared_ptr<TensorPool>> TensorPool::open(uint32_t pool_id) {
    std::lock_guard opening_file(opening());
    Parts parts;
    parts.path = pool_path(pool_id).string();
    parts.pool_id = pool_id;
    for (int attempt = 0;; ++attempt) {
        auto opened = sys::open_shm_file(parts.path, O_RDWR);
        if (!opened && opened.error().code() == ENOENT)
            return err(config_error(fmt::format("Tensor pool {} does not exist", pool_id)));
        if (!opened) return err(io_error(opened.error()));
        parts.file = std::move(*opened);
        // A file removed between the open and the hold (by a clean, or by
        // its last holder) is no pool of this number any more: the path is
        // opened again.
        auto locked = sys::lock_shared_checked(parts.file.get(), parts.path);
        if (!locked && locked.error().code() == ETIMEDOUT) return err(io_error(locked.error()));
        if (!locked) {
            warn_unheld(locked.error());
            break;
        }
        if (*locked == sys::SharedLock::Held) break;
        if (attempt + 1 == sys::kMaxReopenAttempts)
            return err(config_error(fmt::format("Tensor pool {} was removed by other processes {} times while it "
                                                "was opened",
                                                pool_id, sys::kMaxReopenAttempts)));
    }
    auto size = file_size(parts.file.get());
    if (!size) return err(io_error(size.error()));
    if (*size < kPoolHeaderBytes)
        return err(config_error(fmt::format(
            "tensor pool {} is {} bytes, smaller than its {}-byte header — the file is truncated, or its creator "
            "was interrupted between create and set_len. Mapping it would take SIGBUS rather than return an "
            "error.",
            pool_id, *size, kPoolHeaderBytes)));
    TAVIK_TRY_VOID(reserve_head(parts.file.get(), kPoolHeaderBytes, pool_id));
    auto mapped = sys::Mapping::map_shared(parts.file.get(), *size);
    if (!mapped) return err(map_error(*size, pool_id, mapped.error()));
    parts.mapping = std::move(*mapped);
    if (parts.mapping.size() < kPoolHeaderBytes)
        return err(config_error(fmt::format("tensor pool {} mapped {} bytes, smaller than its {}-byte header",
                                            pool_id, parts.mapping.size(), kPoolHeaderBytes)));

    const auto& h = *reinterpret_cast<const PoolHeader*>(parts.mapping.data());
    if (h.magic.load(std::memory_order_acquire) != kPoolMagic) return err(config_error("Invalid tensor pool magic"));
    // Read once: what is checked is what this handle uses, whatever another
    // process writes into the header meanwhile.
    const PoolHeaderWords words = PoolHeaderWords::read(h);
    if (auto fault = pool_layout_fault(words, *size)) {
        using Kind = PoolLayoutFault::Kind;
        switch (fault->kind) {
            case Kind::Version: return err(version_mismatch(words.version));
            case Kind::Alignment:
                return err(config_error(fmt::format("Invalid tensor pool slot_alignment {} (must be a power of two)",
                                                    words.slot_alignment)));
            case Kind::Overflow: return err(config_error("Tensor pool geometry overflows usize"));
            case Kind::Exceeds:
                return err(config_error(fmt::format(
                    "Tensor pool geometry ({} bytes: {} slots + {} data) exceeds mapped file size ({} bytes) — "
                    "corrupt header",
                    fault->total, words.max_slots, words.pool_size, *size)));
            case Kind::Length:
                return err(config_error(fmt::format(
                    "Tensor pool geometry ({} bytes: {} slots + {} data, slot_alignment {}) is not the length of "
                    "the file ({} bytes) — corrupt header",
                    fault->total, words.max_slots, words.pool_size, words.slot_alignment, *size)));
        }
    }
    const PoolGeometry layout = *pool_geometry(words.config());
    const PoolGeometry* geometry = &layout;

    TAVIK_TRY_VOID(reserve_head(parts.file.get(), geometry->data_offset, pool_id));
    parts.pool_size = words.pool_size;
    parts.max_slots = words.max_slots;
    parts.slot_alignment = words.slot_alignment;
    parts.geometry = layout;
    make_pool_resident(parts.mapping.data(), parts.mapping.size(), geometry->data_offset);
    return listed(std::shared_ptr<TensorPool>(new TensorPool(std::move(parts))));
}

}  // namespace tavik

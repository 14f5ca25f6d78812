#include "core/log_buffer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sys/cpu_list.hpp"
#include "sys/diag.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/file_space.hpp"
#include "sys/held_file.hpp"
#include "sys/process_wide.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys/syscall.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

TavikError io_error(const sys::SysError& e) { return TavikError::Io{e.to_string(), e.code()}; }

}  // namespace

size_t parse_ring_capacity(std::optional<std::string_view> text, const RingCapacity& capacity) {
    unsigned long long n = 0;
    if (!text || !compact::check_utf8(*text).valid || !sys::parse_unsigned(*text, n)) return capacity.fallback;
    if (n < capacity.min) return capacity.min;
    if (n > capacity.max) return capacity.max;
    return static_cast<size_t>(n);
}

size_t ring_capacity_from_env(const RingCapacity& capacity) {
    const char* raw = std::getenv(capacity.variable);
    return parse_ring_capacity(raw ? std::optional<std::string_view>(raw) : std::nullopt, capacity);
}

SharedLogBuffer::SharedLogBuffer(sys::Mapping map, size_t capacity) : map_(std::move(map)), capacity_(capacity) {
    scratch_.reserve(kLogSlotBytes);
}

TResult<std::unique_ptr<SharedLogBuffer>> SharedLogBuffer::create() {
    return open_at_with_capacity(sys::shm_base_dir() / sys::kLogsFile, ring_capacity_from_env(kLogRingCapacity));
}

TResult<std::unique_ptr<SharedLogBuffer>> SharedLogBuffer::create_error_buffer() {
    return open_at_with_capacity(sys::shm_base_dir() / sys::kErrorLogsFile,
                                 ring_capacity_from_env(kErrorRingCapacity));
}

namespace {

// The ring's file at `path`, held (a shared lock) while it is still the file
// the path names: an existing one, or one made held before it has its name
// (sys/held_file.hpp), so that no clean removes a ring a process writes in.
// A lock that cannot be had leaves the ring merely unprotected against a
// clean.
sys::SysResult<sys::Fd> open_held_ring(const std::filesystem::path& path) {
    for (int attempt = 0;; ++attempt) {
        auto fd = sys::open_shm_file(path, O_RDWR);
        if (fd) {
            auto locked = sys::lock_shared_checked(fd->get(), path);
            if (!locked || *locked == sys::SharedLock::Held || attempt + 1 >= sys::kMaxReopenAttempts) return fd;
            continue;  // removed before it was held: opened again
        }
        if (fd.error().code() != ENOENT) return fd;
        auto made = sys::make_held_file(path, 0600, sys::HoldKind::Shared);
        if (made || attempt + 1 >= sys::kMaxReopenAttempts) return made;
        if (made.error().code() == EEXIST) continue;  // made by another process meanwhile: opened
        if (made.error().code() != ENOENT || !path.has_parent_path()) return made;
        // The namespace directory went with the last file of another user.
        (void)sys::create_shm_dir_all(path.parent_path());
    }
}

}  // namespace

TResult<std::unique_ptr<SharedLogBuffer>> SharedLogBuffer::open_at_with_capacity(const std::filesystem::path& path,
                                                                                  size_t capacity) {
    // Every push computes a slot as an index modulo the capacity.
    if (capacity == 0)
        return err(ValidationError::InvalidValue{"capacity", "0", "a log ring needs at least one slot"});
    if (path.has_parent_path()) (void)sys::create_shm_dir_all(path.parent_path());  // the open reports failures

    auto fd = open_held_ring(path);
    if (!fd) return err(io_error(fd.error()));
    sys::harden_shm_file(fd->get());

    // capacity x 512 + 64, saturating so that a huge request fails the resize.
    const uint64_t size = capacity > (UINT64_MAX - kLogRingHeaderBytes) / kLogSlotBytes
                              ? UINT64_MAX
                              : capacity * kLogSlotBytes + kLogRingHeaderBytes;
    if (size > static_cast<uint64_t>(INT64_MAX))
        return err(TavikError::io(fmt::format("log ring size {} is too large", size)));
    // Lengthened where shorter, and its pages reserved, in the one step that
    // never shortens it: a program of a larger capacity that lengthened the
    // ring meanwhile keeps its slots, and a full file system is an error
    // here, not a SIGBUS at the first entry written.
    if (auto r = sys::lengthen_file(fd->get(), size); !r) return err(io_error(r.error()));
    // A ring that a program of a larger capacity lengthened is mapped whole,
    // its pages reserved (they are, by that program), its length left as it
    // is.
    struct stat st {};
    if (auto r = sys::call([&] { return ::fstat(fd->get(), &st); }); !r) return err(io_error(r.error()));
    const uint64_t length = std::max(size, static_cast<uint64_t>(st.st_size));
    if (length > size) {
        if (auto r = sys::reserve_file_pages(fd->get(), 0, length); !r) return err(io_error(r.error()));
    }

    auto map = sys::Mapping::map_shared(fd->get(), length);
    if (!map) return err(MemoryError::MmapFailed{map.error().to_string()});
    if (map->size() < kLogRingHeaderBytes + kLogSlotBytes) {
        return err(MemoryError::MmapFailed{
            fmt::format("log buffer at {} mapped {} bytes \u2014 too small for the {}-byte header plus one {}-byte slot",
                        path.string(), map->size(), kLogRingHeaderBytes, kLogSlotBytes)});
    }
    size_t usable = std::min(log_ring_slots(map->size()), capacity);
    // The descriptor is closed now: the mapping keeps its description, and
    // with it the shared lock, for as long as the ring is mapped. No number
    // is kept that the program could close and reuse for a file of its own.
    return std::unique_ptr<SharedLogBuffer>(new SharedLogBuffer(std::move(*map), usable));
}

void SharedLogBuffer::push(LogEntry entry) {
    std::lock_guard lock(mutex_);
    shorten_for_ring(entry);
    scratch_.clear();
    compact::Writer w(scratch_);
    encode(entry, w);
    if (scratch_.size() > kLogPayloadBytes) {
        diag::log(diag::Level::Warning, "tavik::log_buffer", "[LogBuffer] Log entry too large ({} bytes, max {}); dropping",
                  scratch_.size(), kLogPayloadBytes);
        return;
    }
    // Claims are ordered across processes by this one add.
    uint64_t i = header()->write_index.fetch_add(1, std::memory_order_acq_rel);
    LogSlot* s = slot(static_cast<size_t>(i % capacity_));
    s->sequence.store(2 * i + 1, std::memory_order_seq_cst);
    // Keeps the payload writes below after the odd word, as a reader that
    // sees an unchanged even word around its copy relies on.
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(s->payload, scratch_.data(), scratch_.size());
    std::memset(s->payload + scratch_.size(), 0, kLogPayloadBytes - scratch_.size());
    // Pairs with the acquire load of the sequence word by a reader.
    s->sequence.store(2 * i + 2, std::memory_order_seq_cst);
}

namespace {

using Creator = TResult<std::unique_ptr<SharedLogBuffer>> (*)();

// Creates a process-wide ring once. On failure the ring is skipped for the
// rest of the process, after one warning line.
SharedLogBuffer* make_global(Creator create, std::string_view file) {
    auto ring = create();
    if (!ring) {
        sys::eprint_line(fmt::format("[tlog] shared log ring \"{}\" unavailable, continuing without it: {}", file,
                                     ring.error().to_string()));
        return nullptr;
    }
    // Kept mapped until the process ends: never destroyed, so a thread that
    // logs during exit still finds it.
    return ring->release();
}

// The process-wide rings, each made on its first use.
struct LogRing {
    SharedLogBuffer* ring = make_global(&SharedLogBuffer::create, sys::kLogsFile);
};

struct ErrorRing {
    SharedLogBuffer* ring = make_global(&SharedLogBuffer::create_error_buffer, sys::kErrorLogsFile);
};

SharedLogBuffer* global_log_buffer() {
    static constinit sys::ProcessWide<LogRing> made;
    return made.get().ring;
}

SharedLogBuffer* global_error_buffer() {
    static constinit sys::ProcessWide<ErrorRing> made;
    return made.get().ring;
}

}  // namespace

void publish_log(LogEntry entry) {
    try {
        if (entry.log_type == LogType::Warning || entry.log_type == LogType::Error) {
            if (SharedLogBuffer* errors = global_error_buffer()) errors->push(entry);
        }
        if (SharedLogBuffer* logs = global_log_buffer()) logs->push(std::move(entry));
    } catch (...) {
        // Out of memory while copying or encoding: the entry is lost, the caller goes on.
    }
}

}  // namespace tavik

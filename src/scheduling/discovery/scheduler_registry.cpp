#include "scheduling/discovery/scheduler_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "scheduling/discovery/node_name.hpp"
#include "scheduling/discovery/presence_files.hpp"
#include "scheduling/discovery/scheduler_registry_layout.hpp"
#include "sys/current_pid.hpp"
#include "sys/fd.hpp"
#include "sys/file_space.hpp"
#include "sys/mapping.hpp"
#include "sys/open_file.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_util.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

namespace L = registry_layout;
namespace fs = std::filesystem;

// Whether `path` still names the file open as `fd` (not removed, not
// replaced by another).
bool still_at_path(int fd, const fs::path& path) {
    struct stat open_st {}, path_st {};
    if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Names tried when the registry of the scheduler's own name is held by
// another live registry: "<name>.<pid>", then "<name>.<pid>.2" and so on.
constexpr int kCandidates = 8;

uint32_t centihz(double rate_hz) {
    const double v = rate_hz * 100.0;
    if (!(v > 0.0)) return 0;  // negative, zero and NaN
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

class ShmSchedulerRegistry final : public SchedulerRegistry {
public:
    ShmSchedulerRegistry(fs::path path, sys::Fd locked, sys::Mapping map)
        : path_(std::move(path)), locked_(std::move(locked)), map_(std::move(map)) {}
    ShmSchedulerRegistry(const ShmSchedulerRegistry&) = delete;
    ShmSchedulerRegistry& operator=(const ShmSchedulerRegistry&) = delete;

    // A file no later program opens again goes with its registry, while its
    // lock is still held (an opener that got the file before the unlink
    // finds it gone once it has the lock, and opens again). Only in the
    // process that opened it: a fork() child's copy shares the parent's lock
    // and the parent's run still publishes there.
    ~ShmSchedulerRegistry() override {
        if (remove_on_close_ && opener_ == sys::process_token() && still_at_path(locked_.get(), path_))
            ::unlink(path_.c_str());
    }

    void remove_on_close() noexcept { remove_on_close_ = true; }

    L::Header& header() const { return *reinterpret_cast<L::Header*>(map_.data()); }
    L::Slot& slot(uint32_t i) const {
        return *reinterpret_cast<L::Slot*>(map_.data() + L::kHeaderBytes + static_cast<size_t>(i) * L::kSlotBytes);
    }

    // Empties the slot list and names this process, the magic last.
    void reset_header() {
        std::lock_guard lock(mutex_);
        L::Header& h = header();
        h.version.store(L::kVersion, std::memory_order_relaxed);
        // Pairs with the acquire load of `count` by readers.
        h.count.store(0, std::memory_order_release);
        h.pid.store(static_cast<uint32_t>(sys::current_pid()), std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        h.magic.store(L::kMagic, std::memory_order_release);
    }

    std::optional<uint32_t> register_node(std::string_view name, uint8_t priority, uint8_t class_code,
                                          double rate_hz) override {
        std::lock_guard lock(mutex_);
        L::Header& h = header();
        const uint32_t index = h.count.load(std::memory_order_acquire);
        if (index >= L::kSlots) return std::nullopt;
        L::Slot& s = slot(index);
        std::memset(s.name, 0, sizeof s.name);
        std::memcpy(s.name, name.data(), std::min(name.size(), L::kNameBytes - 1));
        s.state.store(0, std::memory_order_release);
        s.health.store(0, std::memory_order_release);
        s.class_code.store(class_code, std::memory_order_relaxed);
        s.priority.store(priority, std::memory_order_relaxed);
        s.rate_centihz.store(centihz(rate_hz), std::memory_order_release);
        for (auto* w : {&s.tick_count, &s.last_tick_ns, &s.avg_tick_ns, &s.max_tick_ns, &s.p99_tick_ns}) {
            w->store(0, std::memory_order_release);
        }
        for (auto* w : {&s.error_count, &s.budget_overruns, &s.deadline_misses}) w->store(0, std::memory_order_release);
        s.health_copy.store(0, std::memory_order_release);
        // Pairs with the acquire load of `count` by readers: a reader that
        // sees the new count sees the slot's name and registration bytes.
        h.count.fetch_add(1, std::memory_order_release);
        return index;
    }

    void write_slot(uint32_t index, const NodeSlotUpdate& u) override {
        if (index >= L::kSlots) return;
        // One writer per slot (the thread that owns the node); readers may see
        // counters of two updates, so plain (relaxed) stores suffice.
        L::Slot& s = slot(index);
        s.health.store(u.health, std::memory_order_relaxed);
        s.tick_count.store(u.tick_count, std::memory_order_relaxed);
        s.error_count.store(u.error_count, std::memory_order_relaxed);
        s.budget_overruns.store(u.budget_overruns, std::memory_order_relaxed);
        s.deadline_misses.store(u.deadline_misses, std::memory_order_relaxed);
        s.health_copy.store(u.health, std::memory_order_relaxed);
        s.last_tick_ns.store(u.last_tick_ns, std::memory_order_relaxed);
        s.avg_tick_ns.store(u.avg_tick_ns, std::memory_order_relaxed);
        s.max_tick_ns.store(u.max_tick_ns, std::memory_order_relaxed);
        s.p99_tick_ns.store(u.p99_tick_ns, std::memory_order_relaxed);
    }

    std::optional<std::vector<NodeSlotSnapshot>> read_slots() const override { return read_all_slots_from_path(path_); }
    fs::path path() const override { return path_; }

private:
    fs::path path_;
    sys::Fd locked_;  // holds the file's lock while the registry exists
    sys::Mapping map_;
    std::mutex mutex_;
    const uint64_t opener_ = sys::process_token();  // the process that opened it
    bool remove_on_close_ = false;
};

TavikError io(const sys::SysError& e) { return io_error(e); }

// The registry file at `path`, locked for this registry; nothing when another
// registry holds it.
TResult<std::optional<std::shared_ptr<ShmSchedulerRegistry>>> open_at(const fs::path& path) {
    sys::Fd fd;
    // A registry that removes its file on closing may do so between this
    // open and the lock: the file locked must still be the one at the path.
    for (int attempt = 0;; ++attempt) {
        auto opened = sys::open_shm_file(path, O_RDWR | O_CREAT, 0600);
        if (!opened.ok()) return err(io(opened.error()));
        fd = std::move(opened).value();
        sys::harden_shm_file(fd.get());  // files of older runs may carry wider modes
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return std::optional<std::shared_ptr<ShmSchedulerRegistry>>();
            return err(TavikError::io_errno(errno));
        }
        if (still_at_path(fd.get(), path)) break;
        if (attempt == 3) return std::optional<std::shared_ptr<ShmSchedulerRegistry>>();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(TavikError::io_errno(errno));
    if (static_cast<uint64_t>(st.st_size) < L::kFileBytes) {
        if (auto r = sys::reserve_file_space(fd.get(), 0, L::kFileBytes); !r.ok()) return err(io(r.error()));
    }
    auto mapped = sys::Mapping::map_shared(fd.get(), L::kFileBytes);
    if (!mapped.ok()) return err(TavikError(MemoryError::MmapFailed{mapped.error().to_string()}));
    auto registry = std::make_shared<ShmSchedulerRegistry>(path, std::move(fd), std::move(mapped).value());
    registry->reset_header();
    return std::optional<std::shared_ptr<ShmSchedulerRegistry>>(std::move(registry));
}

// The slots of a registry image (`bytes`, the file's first bytes).
std::vector<NodeSlotSnapshot> slots_of(const std::vector<uint8_t>& bytes, uint32_t count) {
    std::vector<NodeSlotSnapshot> out;
    const uint32_t n = std::min(count, L::kSlots);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t at = L::kHeaderBytes + static_cast<size_t>(i) * L::kSlotBytes;
        if (at + L::kSlotBytes > bytes.size()) break;
        const uint8_t* s = bytes.data() + at;
        const auto* name_end = static_cast<const uint8_t*>(std::memchr(s, 0, L::kNameBytes));
        const std::string name(reinterpret_cast<const char*>(s), name_end ? static_cast<size_t>(name_end - s) : L::kNameBytes);
        if (name.empty() || !sys::is_valid_utf8(name)) continue;
        const auto u8 = [&](size_t off) { return s[off]; };
        const auto u32 = [&](size_t off) {
            uint32_t v;
            std::memcpy(&v, s + off, sizeof v);
            return v;
        };
        const auto u64 = [&](size_t off) {
            uint64_t v;
            std::memcpy(&v, s + off, sizeof v);
            return v;
        };
        NodeSlotSnapshot snap;
        snap.name = name;
        snap.rate_hz = static_cast<double>(u32(offsetof(L::Slot, rate_centihz))) / 100.0;
        snap.tick_count = u64(offsetof(L::Slot, tick_count));
        snap.last_tick_ns = u64(offsetof(L::Slot, last_tick_ns));
        snap.avg_tick_ns = u64(offsetof(L::Slot, avg_tick_ns));
        snap.max_tick_ns = u64(offsetof(L::Slot, max_tick_ns));
        snap.p99_tick_ns = u64(offsetof(L::Slot, p99_tick_ns));
        snap.error_count = u32(offsetof(L::Slot, error_count));
        snap.budget_overruns = u32(offsetof(L::Slot, budget_overruns));
        snap.deadline_misses = u32(offsetof(L::Slot, deadline_misses));
        snap.state = u8(offsetof(L::Slot, state));
        snap.health = u8(offsetof(L::Slot, health));
        snap.class_code = u8(offsetof(L::Slot, class_code));
        snap.priority = u8(offsetof(L::Slot, priority));
        snap.health_copy = u8(offsetof(L::Slot, health_copy));
        out.push_back(std::move(snap));
    }
    return out;
}

}  // namespace

TResult<std::shared_ptr<SchedulerRegistry>> SchedulerRegistry::open(std::string_view scheduler_name,
                                                                    const fs::path& held_here, bool name_reused) {
    if (validate_node_name(scheduler_name) || scheduler_name == ".") {
        return err(TavikError(ValidationError::InvalidFormat{
            "scheduler_name", "1-255 chars, alphanumeric + underscore/hyphen/dot (a-z A-Z 0-9 _ - .)",
            std::string(scheduler_name)}));
    }
    const fs::path dir = sys::shm_base_dir() / sys::kSchedulerDir;
    if (auto made = sys::create_shm_dir_all(dir); !made.ok()) return err(io(made.error()));
    const std::string own = std::string(scheduler_name);
    for (int attempt = 0; attempt < kCandidates; ++attempt) {
        std::string candidate = own;
        if (attempt >= 1) candidate += fmt::format(".{}", sys::current_pid());
        if (attempt >= 2) candidate += fmt::format(".{}", attempt);
        if (candidate.size() > 255) break;
        auto opened = open_at(dir / candidate);
        if (!opened.ok()) return err(std::move(opened).error());
        if (!opened->has_value()) continue;
        // "<name>.<pid>" is this process's alone.
        if (attempt > 0 || !name_reused) (**opened)->remove_on_close();
        if (attempt > 0 && !held_here.empty() && held_here == dir / own) {
            sys::eprint_line(fmt::format("[tavik] The scheduler registry '{}' is still held by a thread an earlier "
                                         "run of this scheduler left behind (its tick had not returned); this run "
                                         "publishes its node counters to '{}'.",
                                         (dir / own).string(), (dir / candidate).string()));
        } else if (attempt > 0) {
            // Several schedulers of one name (the default one, say) running at
            // once is no fault: say where this one's counters are.
            sys::eprint_line(fmt::format("[tavik] The scheduler registry '{}' is in use by another running "
                                         "scheduler; this one publishes its node counters to '{}'.",
                                         (dir / own).string(), (dir / candidate).string()));
        }
        return std::shared_ptr<SchedulerRegistry>(std::move(**opened));
    }
    return err(TavikError(ResourceError::Unsupported{
        "scheduler registry", fmt::format("every registry file for '{}' is held by another scheduler", own)}));
}

std::optional<std::vector<NodeSlotSnapshot>> SchedulerRegistry::read_all_slots(std::string_view scheduler_name) {
    if (validate_node_name(scheduler_name) || scheduler_name == ".") return std::nullopt;
    return read_all_slots_from_path(sys::shm_base_dir() / sys::kSchedulerDir / std::string(scheduler_name));
}

std::optional<std::vector<NodeSlotSnapshot>> SchedulerRegistry::read_all_slots_from_path(const fs::path& path) {
    // Read with pread: a file truncated under a mapping would kill the reader.
    auto opened = sys::open_regular_file(path, O_RDONLY, {"Scheduler registry"});
    if (!opened.ok() || opened->size() < L::kHeaderBytes) return std::nullopt;
    const int fd = opened->get();
    std::vector<uint8_t> bytes(std::min<uint64_t>(opened->size(), L::kFileBytes));
    // The header first: the count it holds covers the slots read after it.
    if (::pread(fd, bytes.data(), L::kHeaderBytes, 0) != static_cast<ssize_t>(L::kHeaderBytes)) return std::nullopt;
    uint64_t magic;
    uint32_t count;
    std::memcpy(&magic, bytes.data(), sizeof magic);
    std::memcpy(&count, bytes.data() + offsetof(L::Header, count), sizeof count);
    if (magic != L::kMagic) return std::nullopt;
    const size_t rest = bytes.size() - L::kHeaderBytes;
    const ssize_t got = rest == 0 ? 0 : ::pread(fd, bytes.data() + L::kHeaderBytes, rest, L::kHeaderBytes);
    if (got < 0) return std::nullopt;
    bytes.resize(L::kHeaderBytes + static_cast<size_t>(got));
    return slots_of(bytes, count);
}

}  // namespace tavik

#include "scheduling/discovery/scheduler_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "scheduling/discovery/presence_files.hpp"
#include "scheduling/discovery/scheduler_registry_layout.hpp"
#include "sys/current_pid.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/file_space.hpp"
#include "sys/fork_safe.hpp"
#include "sys/held_file.hpp"
#include "sys/mapping.hpp"
#include "sys/open_file.hpp"
#include "sys/process_wide.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_util.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

namespace L = registry_layout;
namespace fs = std::filesystem;

// Names tried when the registry of the scheduler's own name is held by
// another live registry: "<name>.<pid>", then "<name>.<pid>.2" and so on.
constexpr int kCandidates = 8;

// The longest file name.
constexpr size_t kNameMax = 255;

// `name` cut to at most `limit` bytes, at a UTF-8 character boundary.
std::string_view cut_at_character(std::string_view name, size_t limit) {
    if (name.size() <= limit) return name;
    size_t k = limit;
    while (k > 0 && (static_cast<unsigned char>(name[k]) & 0xC0) == 0x80) --k;
    return name.substr(0, k);
}

uint32_t centihz(double rate_hz) {
    const double v = rate_hz * 100.0;
    if (!(v > 0.0)) return 0;  // negative, zero and NaN
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

class ShmSchedulerRegistry;

// The registries of this process, listed from before their file is opened
// until they go: the process's ends remove their files (process_ends), and a
// fork() child lets go of its parent's (in_child). An intrusive list, so that
// listing never fails.
struct OpenRegistries final : sys::ForkHook {
    OpenRegistries() { join_forks(); }
    void in_child() noexcept override;

    sys::ForkSafeMutex mutex;
    ShmSchedulerRegistry* first = nullptr;
    // The process ends: a file no later program opens goes as it is opened.
    bool ended = false;
};

// Never destroyed: the forced exit may come while static objects go.
OpenRegistries& open_registries() {
    static constinit sys::ProcessWide<OpenRegistries> list;
    return list.get();
}

class ShmSchedulerRegistry final : public SchedulerRegistry {
public:
    // Listed at once: the caller holds the list's mutex and opens the file
    // (lock_file) under it, so that no fork() comes between the open and
    // the listing.
    ShmSchedulerRegistry(fs::path path, bool remove_on_close, OpenRegistries& list)
        : path_(std::move(path)), remove_on_close_(remove_on_close) {
        next_ = list.first;
        if (next_) next_->prev_ = this;
        list.first = this;
        listed_ = true;
    }
    ShmSchedulerRegistry(const ShmSchedulerRegistry&) = delete;
    ShmSchedulerRegistry& operator=(const ShmSchedulerRegistry&) = delete;

    // A file no later program opens again goes with its registry, while its
    // lock is still held (an opener that got the file before the unlink
    // finds it gone once it has the lock, and opens again). Only in the
    // process that opened it: a fork() child's copy (inherited) is its
    // parent's, whose run still publishes there, whatever pid the child has
    // (the first process of a pid namespace its parent made is pid 1, as its
    // parent may be).
    ~ShmSchedulerRegistry() override {
        if (!inherited_) {
            OpenRegistries& list = open_registries();
            std::lock_guard lock(list.mutex);
            delist(list);
        }
        remove_file();
    }

    // Opens the file at the path and takes its lock (under the list's
    // mutex); false when another registry holds it.
    TResult<bool> lock_file();
    // Maps the locked file and empties its slot list.
    TResult<void> map_file();

    // Removes the file now when no later program opens it again and it is
    // still the file this registry locked. The registry may go on: it
    // publishes to a file no reader finds any more.
    void remove_file() noexcept {
        if (remove_on_close_ && holds_lock_ && !inherited_ && lock_ && lock_->locks_file_at(path_))
            ::unlink(path_.c_str());
    }

    // The process's ends: the file goes now (remove_file), and so does that
    // of every registry opened from now on.
    static void process_ends() {
        OpenRegistries& list = open_registries();
        // A thread holds the mutex only while it opens or lets go of a
        // registry: it is free again within moments.
        if (!sys::lock_within(list.mutex, std::chrono::seconds(1))) return;  // the files stay for `tavik clean --shm`
        list.ended = true;
        for (ShmSchedulerRegistry* r = list.first; r != nullptr; r = r->next_) r->remove_file();
        list.mutex.unlock();
    }

    // In a fork() child's fork step: the registry is the parent's, and the
    // child never uses or removes the file. Its copy of the lock's
    // description is closed by the fork step of its lock (sys::FileLock), and
    // its mapping was made through another description, which holds no lock:
    // from its fork step on it keeps the file's lock from nobody once the
    // parent lets go (the parent's next run of the name, a later program's).
    void left_to_parent() noexcept {
        inherited_ = true;
        listed_ = false;
        prev_ = next_ = nullptr;
    }
    ShmSchedulerRegistry* next_listed() const noexcept { return next_; }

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
    void delist(OpenRegistries& list) noexcept {
        if (!listed_) return;
        if (prev_) prev_->next_ = next_;
        else list.first = next_;
        if (next_) next_->prev_ = prev_;
        prev_ = next_ = nullptr;
        listed_ = false;
    }

    fs::path path_;
    // Holds the file's lock while the registry exists, also once the program
    // closed its number.
    std::optional<sys::FileLock> lock_;
    sys::Mapping map_;
    std::mutex mutex_;
    const bool remove_on_close_;
    bool holds_lock_ = false;  // the lock of the file at the path is this registry's
    // Under the list's mutex (in a fork child's step, alone):
    bool listed_ = false;
    bool inherited_ = false;  // a fork() child's copy of its parent's registry
    ShmSchedulerRegistry* prev_ = nullptr;
    ShmSchedulerRegistry* next_ = nullptr;
};

void OpenRegistries::in_child() noexcept {
    for (ShmSchedulerRegistry* r = first; r != nullptr;) {
        ShmSchedulerRegistry* next = r->next_listed();
        r->left_to_parent();
        r = next;
    }
    first = nullptr;
    ended = false;
}

TavikError io(const sys::SysError& e) { return io_error(e); }

TResult<bool> ShmSchedulerRegistry::lock_file() {
    // A registry that removes its file on closing may do so between this
    // open and the lock: the file locked must still be the one at the path.
    for (int attempt = 0;; ++attempt) {
        lock_.reset();
        // The file there, or one made locked before it has its name
        // (sys/held_file.hpp): no clean removes it as this registry takes it.
        auto opened = sys::open_shm_file(path_, O_RDWR);
        if (!opened.ok() && opened.error().code() == ENOENT) {
            opened = sys::make_held_file(path_, 0600, sys::HoldKind::Exclusive);
            if (!opened.ok() && opened.error().code() == EEXIST && attempt < 3) continue;  // made meanwhile
            // Its directory went with a clean meanwhile: made again.
            if (!opened.ok() && opened.error().code() == ENOENT && attempt < 3) {
                if (auto made = sys::create_shm_dir_all(path_.parent_path()); !made.ok()) return err(io(made.error()));
                continue;
            }
        }
        if (!opened.ok()) return err(io(opened.error()));
        sys::harden_shm_file(opened->get());  // files of older runs may carry wider modes
        auto locked = sys::FileLock::try_exclusive(std::move(opened).value());
        if (!locked.ok()) return err(io(locked.error()));
        if (!locked->has_value()) return false;
        lock_ = std::move(**locked);
        if (lock_->locks_file_at(path_)) return holds_lock_ = true;
        if (attempt == 3) return false;
    }
}

TResult<void> ShmSchedulerRegistry::map_file() {
    const int fd = lock_->fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(TavikError::io_errno(errno));
    // Every page is reserved on every open, not only where the file is
    // shorter: one of the full length may have been left sparse (sized by a
    // release that set lengths alone), and a page written unreserved in a
    // full /dev/shm is SIGBUS. Pages already there cost nothing more.
    if (auto r = sys::reserve_file_space(fd, 0, L::kFileBytes); !r.ok()) return err(io(r.error()));
    // Mapped through another open file description of the file: a mapping
    // keeps the description it was made from, and with it that
    // description's lock, which a fork() child's mapping would then keep
    // after the child closed its descriptor.
    auto other = sys::open_shm_file(path_, O_RDWR);
    if (!other.ok()) return err(io(other.error()));
    struct stat other_st {};
    if (::fstat(other->get(), &other_st) != 0) return err(TavikError::io_errno(errno));
    if (other_st.st_dev != st.st_dev || other_st.st_ino != st.st_ino) return err(TavikError::io_errno(ENOENT));
    auto mapped = sys::Mapping::map_shared(other->get(), L::kFileBytes);
    if (!mapped.ok()) return err(TavikError(MemoryError::MmapFailed{mapped.error().to_string()}));
    map_ = std::move(mapped).value();
    reset_header();
    return {};
}

// The registry file at `path`, locked for this registry; nothing when another
// registry holds it. `remove_on_close`: a file no later program opens again.
TResult<std::optional<std::shared_ptr<ShmSchedulerRegistry>>> open_at(const fs::path& path, bool remove_on_close) {
    using Opened = std::optional<std::shared_ptr<ShmSchedulerRegistry>>;
    OpenRegistries& list = open_registries();
    // Declared before the lock: a registry that is not returned goes once
    // the list's mutex is let go (its destructor takes it).
    std::shared_ptr<ShmSchedulerRegistry> registry;
    // Listed before its file is opened: a fork() child's step knows every
    // descriptor of a registry, and closes it.
    std::unique_lock lock(list.mutex);
    registry = std::make_shared<ShmSchedulerRegistry>(path, remove_on_close, list);
    auto locked = registry->lock_file();
    if (!locked.ok()) return err(std::move(locked).error());
    if (!locked.value()) return Opened();
    if (auto mapped = registry->map_file(); !mapped.ok()) return err(std::move(mapped).error());
    if (list.ended) registry->remove_file();  // opened on another thread as the process ends
    lock.unlock();
    return Opened(std::move(registry));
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

RegistryFileName registry_file_name(std::string_view scheduler_name) {
    if (scheduler_name.empty()) return {"Scheduler", "it is empty"};
    if (scheduler_name == "." || scheduler_name == "..") {
        return {std::string(scheduler_name.size(), '_'), "it names a directory"};
    }
    std::string name(cut_at_character(scheduler_name, kNameMax));
    std::vector<std::string_view> why;
    if (scheduler_name.find('/') != std::string_view::npos) why.push_back("it holds a '/'");
    if (scheduler_name.find('\0') != std::string_view::npos) why.push_back("it holds a NUL byte");
    if (name.size() < scheduler_name.size()) why.push_back("it is longer than the 255 bytes of a file name");
    if (why.empty()) return {name, ""};
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (name.empty()) name = "Scheduler";
    return {name, fmt::format("{}", fmt::join(why, ", "))};
}

TResult<std::shared_ptr<SchedulerRegistry>> SchedulerRegistry::open(std::string_view scheduler_name,
                                                                    const fs::path& held_here, bool name_reused) {
    const fs::path dir = sys::shm_base_dir() / sys::kSchedulerDir;
    if (auto made = sys::create_shm_dir_all(dir); !made.ok()) return err(io(made.error()));
    const std::string own = registry_file_name(scheduler_name).name;
    for (int attempt = 0; attempt < kCandidates; ++attempt) {
        std::string suffix;
        if (attempt >= 1) suffix += fmt::format(".{}", sys::current_pid());
        if (attempt >= 2) suffix += fmt::format(".{}", attempt);
        // A name long enough gives up its end to the suffix.
        const std::string candidate = std::string(cut_at_character(own, kNameMax - suffix.size())) + suffix;
        // "<name>.<pid>" is this process's alone: no later program opens it.
        auto opened = open_at(dir / candidate, attempt > 0 || !name_reused);
        if (!opened.ok()) return err(std::move(opened).error());
        if (!opened->has_value()) continue;
        if (attempt > 0 && !held_here.empty() && held_here == dir / own) {
            sys::eprint_line(fmt::format("[tavik] The scheduler registry '{}' is still held by a thread an earlier "
                                         "run of this scheduler left behind (its tick had not returned); this run "
                                         "publishes its node counters to '{}'.",
                                         sys::shown_path(dir / own), sys::shown_path(dir / candidate)));
        } else if (attempt > 0) {
            // Several schedulers of one name (the default one, say) running at
            // once is no fault: say where this one's counters are.
            sys::eprint_line(fmt::format("[tavik] The scheduler registry '{}' is in use by another running "
                                         "scheduler; this one publishes its node counters to '{}'.",
                                         sys::shown_path(dir / own), sys::shown_path(dir / candidate)));
        }
        return std::shared_ptr<SchedulerRegistry>(std::move(**opened));
    }
    return err(TavikError(ResourceError::Unsupported{
        "scheduler registry",
        fmt::format("every registry file for '{}' is held by another scheduler", sys::escape_control_chars(own))}));
}

void SchedulerRegistry::process_ends() noexcept {
    try {
        ShmSchedulerRegistry::process_ends();
    } catch (...) {
        // Out of memory making the list: no registry was opened.
    }
}

std::optional<std::vector<NodeSlotSnapshot>> SchedulerRegistry::read_all_slots(std::string_view scheduler_name) {
    return read_all_slots_from_path(sys::shm_base_dir() / sys::kSchedulerDir / registry_file_name(scheduler_name).name);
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

#include "scheduling/executors/host_steering_account.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sys/dir_handle.hpp"
#include "sys/file_space.hpp"
#include "sys/liveness.hpp"
#include "sys/rt.hpp"
#include "sys/shm_util.hpp"
#include "sys/syscall.hpp"

namespace tavik {

namespace layout = steering_layout;

namespace {

constexpr const char* kPerformance = "performance";
// Another process keeps the lock only for one change of the host, and makes
// a step of it at least every file it reads or writes: one that makes none
// for this long has stalled (stopped, or stuck in a write).
constexpr auto kStallWait = std::chrono::seconds(2);
constexpr const char* kStallText = "2 s";
constexpr auto kLockRetry = std::chrono::milliseconds(2);

bool has_bit(const uint64_t (&words)[layout::kCpuWords], size_t cpu) { return (words[cpu / 64] >> (cpu % 64)) & 1u; }

// Calls `fn` with every CPU whose bit is set, ascending.
template <class F>
void for_each_cpu(const uint64_t (&words)[layout::kCpuWords], F fn) {
    for (size_t w = 0; w < layout::kCpuWords; ++w) {
        for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) fn(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
    }
}

// A mask as smp_affinity shows it: hexadecimal words separated by ",",
// leading zeros allowed; nothing when it is no such text or names CPUs above 63.
std::optional<uint64_t> parse_affinity(std::string_view text) {
    text = sys::trim(text);
    if (text.empty()) return std::nullopt;
    uint64_t mask = 0;
    for (char c : text) {
        if (c == ',') continue;
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (mask >> 60 != 0) return std::nullopt;
        mask = (mask << 4) | static_cast<uint64_t>(digit);
    }
    return mask;
}

// Whether a host file's text is what a write of steering that was cut short
// left: a file of an injected tree is emptied as its write begins, and a
// process killed then leaves it empty. The kernel never shows an interrupt's
// affinity or a governor so.
bool cut_short_write(const sys::SysResult<std::string>& text) { return text && sys::trim(*text).empty(); }

std::filesystem::path affinity_path(const sys::HostPaths& paths, uint32_t irq) {
    return paths.proc / "irq" / std::to_string(irq) / "smp_affinity";
}

std::filesystem::path governor_path(const sys::HostPaths& paths, size_t cpu) {
    return paths.cpu_dir() / fmt::format("cpu{}", cpu) / "cpufreq/scaling_governor";
}

// Opens (making it when missing) a directory of the effective user, 0700,
// without following a link.
sys::SysResult<sys::Fd> open_own_dir(const std::filesystem::path& dir, bool make) {
    if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return err(sys::SysError(fmt::format("cannot make {}", dir.string()), sys::OsError::last()));
    }
    auto fd = sys::Fd::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return err(sys::SysError(fmt::format("cannot open {}", dir.string()), fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return err(sys::SysError(fmt::format("cannot examine {}", dir.string()), sys::OsError::last()));
    if (st.st_uid != ::geteuid()) {
        return err(sys::SysError(fmt::format("{} belongs to uid {}, not to this user", dir.string(), st.st_uid), EACCES));
    }
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd->get(), 0700);
    return fd;
}

// What a process waiting for the lock sees of its holders (the first
// record's header, read through the descriptor, without the lock): who took
// it last, and how many steps the holders have made.
struct HolderMark {
    uint64_t steps = 0;
    uint32_t pid = 0;
    uint32_t pid_namespace = 0;
    uint64_t start_time = 0;
    bool operator==(const HolderMark&) const = default;
};

HolderMark read_holder_mark(int fd) {
    unsigned char header[sizeof(layout::Header)];
    HolderMark m;
    if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return m;
    std::memcpy(&m.steps, header + offsetof(layout::Header, steps), sizeof m.steps);
    std::memcpy(&m.pid, header + offsetof(layout::Header, holder_pid), sizeof m.pid);
    std::memcpy(&m.pid_namespace, header + offsetof(layout::Header, holder_pid_namespace), sizeof m.pid_namespace);
    std::memcpy(&m.start_time, header + offsetof(layout::Header, holder_start_time), sizeof m.start_time);
    return m;
}

// The holder a mark names, as a line says it: "another process" when none
// is named (a process built before the mark existed holds the lock).
std::string holder_text(const HolderMark& m) {
    if (m.pid == 0) return "another process";
    const std::optional<uint16_t> ns = layout::pid_namespace_of(m.pid_namespace, m.pid, m.start_time);
    const uint32_t own = sys::own_pid_namespace();
    if (ns && own != 0 && *ns != static_cast<uint16_t>(own)) {
        return fmt::format("process {} of another pid namespace", m.pid);
    }
    return fmt::format("process {}", m.pid);
}

// Takes the exclusive lock, waiting while its holders go on: a holder that
// makes no step for kStallWait has stalled, and its late writes to the record
// and the host's files could not be told from this process's, so the lock is
// never taken from it - the wait ends there, with an error that names it.
sys::SysResult<void> lock_record(int fd, const std::filesystem::path& path, std::chrono::seconds longest) {
    const auto start = std::chrono::steady_clock::now();
    HolderMark seen = read_holder_mark(fd);
    auto since = start;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        const int e = errno;
        if (e != EWOULDBLOCK && e != EINTR) {
            return err(sys::SysError(fmt::format("cannot lock {}", path.string()), sys::OsError{e}));
        }
        const auto now = std::chrono::steady_clock::now();
        if (const HolderMark mark = read_holder_mark(fd); mark != seen) {
            seen = mark;
            since = now;
        } else if (now - since >= kStallWait) {
            return err(sys::SysError(fmt::format("{} stayed locked by {}, which made no progress for {} (stopped, or "
                                                 "stuck in a change)",
                                                 path.string(), holder_text(seen), kStallText),
                                     EWOULDBLOCK));
        }
        if (now - start >= longest) {
            return err(sys::SysError(fmt::format("{} stayed locked for {} s by processes that went on changing the "
                                                 "host (the last, {})",
                                                 path.string(), longest.count(), holder_text(seen)),
                                     EWOULDBLOCK));
        }
        std::this_thread::sleep_for(kLockRetry);
    }
}

// Opens (making it when missing, if `make`) a record file of the effective
// user in the directory `dir_fd`, read-write, without following a link.
sys::SysResult<sys::Fd> open_own_file(int dir_fd, const std::filesystem::path& path, bool make) {
    const std::string name = path.filename().string();
    const int create = make ? O_CREAT : 0;
    auto opened = sys::call([&] { return ::openat(dir_fd, name.c_str(), O_RDWR | create | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (!opened) return err(sys::SysError(fmt::format("cannot open {}", path.string()), opened.error()));
    sys::Fd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(sys::SysError(fmt::format("cannot examine {}", path.string()), sys::OsError::last()));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return err(sys::SysError(fmt::format("{} is not a file of this user", path.string()), EACCES));
    }
    return fd;
}

// Maps a record of `bytes` whose header holds `magic` and `version`, under
// the lock. A record of another size or version (or a half-made one)
// starts again empty.
//
// The run tree is a tmpfs, where a length reserves nothing and a write to a
// page the file system cannot supply ends the process with SIGBUS: every
// page of the record is reserved before it is mapped, also those of a record
// of the right size that a build which did not reserve them left sparse. A
// full file system is then this call's error.
sys::SysResult<sys::Mapping> map_record(int fd, const std::filesystem::path& path, size_t bytes, uint64_t magic,
                                        uint32_t version) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(sys::SysError(fmt::format("cannot examine {}", path.string()), sys::OsError::last()));
    bool fresh = static_cast<uint64_t>(st.st_size) != bytes;
    if (fresh) {
        // Emptied before it is sized: no process maps the record but under
        // the lock this one holds, so none has it mapped now.
        auto emptied = sys::call([&] { return ::ftruncate(fd, 0); });
        if (!emptied) return err(sys::SysError(fmt::format("cannot size {}", path.string()), emptied.error()));
    }
    // A refusal leaves the length as it was: an emptied record stays empty,
    // and the next opener starts it again.
    if (auto reserved = sys::lengthen_file(fd, bytes); !reserved) {
        return err(sys::SysError(fmt::format("cannot reserve the pages of {}", path.string()), reserved.error()));
    }
    sys::Mapping map = TAVIK_TRY(sys::Mapping::map_shared(fd, bytes));
    // A fork() child copies no mapping of the record: the mapping would keep
    // the description, and the lock on it, for as long as the child lives.
    (void)::madvise(map.data(), map.size(), MADV_DONTFORK);
    auto* header = reinterpret_cast<layout::Header*>(map.data());
    if (!fresh && (header->magic.load(std::memory_order_acquire) != magic || header->version != version)) {
        std::memset(static_cast<void*>(map.data()), 0, bytes);
        fresh = true;
    }
    if (fresh) {
        header->version = version;
        // Pairs with the acquire load above in the next opener.
        header->magic.store(magic, std::memory_order_release);
    }
    return map;
}

bool same_process(uint32_t pid, uint64_t start_time, const SteeringProcess& p) {
    return pid == static_cast<uint32_t>(p.pid) && start_time == p.start_time;
}

// Whether holder entry `h`, which holds `pid`, is the process `p`'s: its pid
// and start time, and the pid namespace its word names (a fork child that is
// pid 1 of a namespace of its own may have its parent's pid and start time).
bool holds_for(const layout::Holder& h, uint32_t pid, const SteeringProcess& p) {
    return same_process(pid, h.start_time, p) && layout::pid_namespace_of(h.pid_namespace, pid, h.start_time) ==
                                                      p.pid_namespace;
}

// Frees a holder entry: the word that says it is in use first, then its
// namespace word, so that a process built before that word was written,
// which takes the entry and leaves the word as it finds it, is never taken
// for a process of the namespace an earlier holder named (the tie that
// would tell the word is not its own is only a byte wide).
void free_holder(layout::Holder& h) {
    // Pairs with the acquire loads of this record's readers.
    h.pid.store(0, std::memory_order_release);
    h.pid_namespace = 0;
}

// A run's scheduler name as the record holds it; empty when it is not a
// whole UTF-8 text of at most kNameBytes.
std::string run_name(const layout::Run& r) {
    const uint32_t length = r.name_length;
    if (length > layout::kNameBytes) return {};
    std::string name(r.name, length);
    return sys::is_valid_utf8(name) ? name : std::string();
}

}  // namespace

SteeringProcess this_steering_process() {
    // Its start time read through /proc/self: /proc/<pid> may name another
    // process (its parent, for pid 1 of a pid namespace its parent made,
    // when /proc was mounted for the parent's namespace).
    const uint32_t ns = sys::own_pid_namespace();
    return SteeringProcess{::getpid(), sys::own_start_time(),
                           ns == 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(ns))};
}

bool steering_process_alive(const SteeringProcess& p) {
    if (p.pid <= 0) return false;
    const uint32_t own = sys::own_pid_namespace();
    if (p.pid_namespace && own != 0 && *p.pid_namespace != static_cast<uint16_t>(own)) return true;
    // This /proc shows another namespace's pids (a pid namespace without a
    // /proc of its own): the pid names another process there, and the
    // holder cannot be judged.
    if (!sys::proc_shows_own_pids()) return true;
    if (p.start_time == 0) return sys::is_process_alive(p.pid, sys::PermissionDenied::CountsAlive);
    return sys::pid_start_time(p.pid) == p.start_time && !sys::is_zombie(p.pid);
}

sys::SysResult<HostSteeringAccount> HostSteeringAccount::open(const sys::HostPaths& paths, bool make,
                                                              std::chrono::seconds longest) {
    std::error_code ec;
    if (make) std::filesystem::create_directories(paths.run, ec);  // an injected tree may have none yet
    const std::filesystem::path dir = paths.run / "tavik";
    sys::Fd dir_fd = TAVIK_TRY(open_own_dir(dir, make));
    const std::filesystem::path path = dir / "host_steering";
    // The lock is this process's alone: a fork() child closes its copy of the
    // description in its fork step, and copies no mapping of it (which would
    // keep the description, and the lock, for as long as the child lives).
    sys::LockingFd fd(TAVIK_TRY(open_own_file(dir_fd.get(), path, make)));
    TAVIK_TRY_VOID(lock_record(fd.get(), path, longest));
    sys::Mapping map = TAVIK_TRY(map_record(fd.get(), path, layout::kRecordBytes, layout::kMagic, layout::kVersion));
    // Under the lock of the first record. Without the runs record the
    // account still steers; it knows no runs.
    sys::Mapping runs;
    const std::filesystem::path runs_path = dir / "host_steering_runs";
    if (auto runs_fd = open_own_file(dir_fd.get(), runs_path, make)) {
        if (auto mapped = map_record(runs_fd->get(), runs_path, layout::kRunsRecordBytes, layout::kRunsMagic,
                                     layout::kRunsVersion)) {
            runs = std::move(mapped).value();
        }
    }
    HostSteeringAccount account(paths, std::move(fd), std::move(map), std::move(runs));
    account.name_holder();
    return account;
}

HostSteeringAccount::~HostSteeringAccount() {
    if (!map_.valid()) return;  // moved from
    // The lock goes with this object: it names no holder any more.
    // Pairs with the loads of the processes waiting for it.
    record().header.holder_pid.store(0, std::memory_order_release);
}

void HostSteeringAccount::name_holder() {
    layout::Header& h = record().header;
    const SteeringProcess me = this_steering_process();
    h.holder_pid_namespace =
        me.pid_namespace ? layout::pid_namespace_word(static_cast<uint32_t>(me.pid), me.start_time, *me.pid_namespace)
                         : 0;
    h.holder_start_time = me.start_time;
    h.holder_pid.store(static_cast<uint32_t>(me.pid), std::memory_order_release);
    step();
}

void HostSteeringAccount::step() {
    // Pairs with the reads of the processes waiting for the lock.
    record().header.steps.fetch_add(1, std::memory_order_release);
}

sys::CpuList HostSteeringAccount::held() const {
    uint64_t words[layout::kCpuWords] = {};
    for (const layout::Holder& h : record().holders) {
        if (h.pid.load(std::memory_order_acquire) == 0) continue;
        for (size_t w = 0; w < layout::kCpuWords; ++w) words[w] |= h.cpus[w];
    }
    sys::CpuList cpus;
    for (size_t c = 0; c < layout::kCpus; ++c) {
        if ((words[c / 64] >> (c % 64)) & 1u) cpus.push_back(c);
    }
    return cpus;
}

OtherRuns HostSteeringAccount::others(const SteeringProcess& me) const {
    OtherRuns out;
    const layout::RunsRecord* list = runs();
    // Every listed run of the process (`pid`, `start_time`) whose chains hold
    // `cpu`; false when none is listed.
    auto add_runs = [&](uint32_t pid, uint64_t start_time, size_t cpu) {
        bool any = false;
        if (!list) return any;
        for (const layout::Run& r : list->runs) {
            if (r.pid.load(std::memory_order_acquire) != pid || r.start_time != start_time || !has_bit(r.cpus, cpu)) {
                continue;
            }
            out[cpu].push_back(RunHolder{static_cast<pid_t>(pid), run_name(r)});
            any = true;
        }
        return any;
    };
    for (const layout::Holder& h : record().holders) {
        const uint32_t pid = h.pid.load(std::memory_order_acquire);
        if (pid == 0 || holds_for(h, pid, me)) continue;
        for_each_cpu(h.cpus, [&](size_t cpu) {
            if (!add_runs(pid, h.start_time, cpu)) out[cpu].push_back(RunHolder{static_cast<pid_t>(pid), {}});
        });
    }
    if (list) {
        for (const layout::Run& r : list->runs) {
            if (!same_process(r.pid.load(std::memory_order_acquire), r.start_time, me)) continue;
            for_each_cpu(r.cpus, [&](size_t cpu) { out[cpu].push_back(RunHolder{me.pid, run_name(r)}); });
        }
    }
    return out;
}

void HostSteeringAccount::claim(const SteeringProcess& me, uint64_t serial, const sys::CpuList& cpus,
                                std::string_view scheduler) {
    layout::RunsRecord* list = runs();
    if (!list) return;
    auto free = std::find_if(std::begin(list->runs), std::end(list->runs),
                             [](const layout::Run& r) { return r.pid.load(std::memory_order_acquire) == 0; });
    if (free == std::end(list->runs)) return;
    std::fill(std::begin(free->cpus), std::end(free->cpus), 0);
    for (size_t cpu : cpus) {
        if (cpu < layout::kCpus) free->cpus[cpu / 64] |= uint64_t{1} << (cpu % 64);
    }
    // Cut at a character boundary: never inside a UTF-8 sequence.
    size_t length = std::min(scheduler.size(), layout::kNameBytes);
    while (length > 0 && length < scheduler.size() && (static_cast<uint8_t>(scheduler[length]) & 0xC0) == 0x80) {
        --length;
    }
    if (length > 0) std::memcpy(free->name, scheduler.data(), length);
    free->name_length = static_cast<uint32_t>(length);
    free->start_time = me.start_time;
    free->serial = serial;
    // Pairs with the acquire loads of this record's readers: the entry is
    // whole before it counts.
    free->pid.store(static_cast<uint32_t>(me.pid), std::memory_order_release);
}

void HostSteeringAccount::unclaim(const SteeringProcess& me, std::optional<uint64_t> serial) {
    layout::RunsRecord* list = runs();
    if (!list) return;
    for (layout::Run& r : list->runs) {
        if (!same_process(r.pid.load(std::memory_order_acquire), r.start_time, me)) continue;
        // Pairs with the acquire loads of this record's readers.
        if (!serial || r.serial == *serial) r.pid.store(0, std::memory_order_release);
    }
}

SteeringProcess HostSteeringAccount::holder_process(uint32_t pid, uint64_t start_time) const {
    SteeringProcess p{static_cast<pid_t>(pid), start_time, std::nullopt};
    for (const layout::Holder& h : record().holders) {
        if (h.pid.load(std::memory_order_acquire) != pid || h.start_time != start_time) continue;
        p.pid_namespace = layout::pid_namespace_of(h.pid_namespace, pid, start_time);
        break;
    }
    return p;
}

void HostSteeringAccount::settle(const SteeringAlive& alive, SteeringOutcome& out) {
    layout::Record& rec = record();
    bool dropped = false;
    for (layout::Holder& h : rec.holders) {
        const uint32_t pid = h.pid.load(std::memory_order_acquire);
        if (pid == 0) {
            // A free entry keeps no namespace word: one a process built
            // before left as it freed the entry, or a holder killed while it
            // took the entry, goes (see free_holder).
            h.pid_namespace = 0;
            continue;
        }
        step();  // judging a holder reads /proc
        if (alive(SteeringProcess{static_cast<pid_t>(pid), h.start_time,
                                  layout::pid_namespace_of(h.pid_namespace, pid, h.start_time)}))
            continue;
        free_holder(h);
        out.dropped += 1;
        dropped = true;
    }
    if (layout::RunsRecord* list = runs()) {
        for (layout::Run& r : list->runs) {
            const uint32_t pid = r.pid.load(std::memory_order_acquire);
            if (pid == 0 || alive(holder_process(pid, r.start_time))) continue;
            // Pairs with the acquire loads of this record's readers.
            r.pid.store(0, std::memory_order_release);
        }
    }
    // Also what a process killed between two steps left saved.
    const sys::CpuList held_now = held();
    for (size_t cpu = 0; cpu < layout::kCpus; ++cpu) {
        if (rec.governors[cpu].saved.load(std::memory_order_acquire) == 0) continue;
        if (!std::binary_search(held_now.begin(), held_now.end(), cpu)) put_back_governor(cpu, out);
    }
    const bool saved_irqs = std::any_of(std::begin(rec.irqs), std::end(rec.irqs), [](const layout::Irq& i) {
        return i.length.load(std::memory_order_acquire) != 0;
    });
    if (dropped || (held_now.empty() && saved_irqs)) steer(out);
}

void HostSteeringAccount::hold(const SteeringProcess& me, const sys::CpuList& cpus, const SteeringAlive& alive,
                               SteeringOutcome& out) {
    settle(alive, out);
    layout::Record& rec = record();
    layout::Holder* mine = nullptr;
    layout::Holder* free = nullptr;
    for (layout::Holder& h : rec.holders) {
        const uint32_t pid = h.pid.load(std::memory_order_acquire);
        if (pid != 0 && holds_for(h, pid, me)) mine = &h;
        if (pid == 0 && !free) free = &h;
    }
    if (!mine && !free) {
        out.error = fmt::format("{} processes already steer this host", layout::kHolders);
        return;
    }
    const sys::CpuList before = held();
    sys::CpuList taken;
    if (!mine) {
        mine = free;
        std::fill(std::begin(mine->cpus), std::end(mine->cpus), 0);
        mine->start_time = me.start_time;
        mine->pid_namespace = me.pid_namespace ? layout::pid_namespace_word(static_cast<uint32_t>(me.pid),
                                                                             me.start_time, *me.pid_namespace)
                                               : 0;
    }
    for (size_t cpu : cpus) {
        if (cpu >= layout::kCpus) continue;
        mine->cpus[cpu / 64] |= uint64_t{1} << (cpu % 64);
        if (!std::binary_search(before.begin(), before.end(), cpu)) taken.push_back(cpu);
    }
    // Pairs with the acquire loads of this record's readers: the entry is
    // whole before it counts.
    mine->pid.store(static_cast<uint32_t>(me.pid), std::memory_order_release);
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    for (size_t cpu : taken) take_governor(cpu, out);
    steer(out);
}

void HostSteeringAccount::release(const SteeringProcess& me, const sys::CpuList& cpus, const SteeringAlive& alive,
                                  SteeringOutcome& out) {
    settle(alive, out);
    layout::Record& rec = record();
    for (layout::Holder& h : rec.holders) {
        const uint32_t pid = h.pid.load(std::memory_order_acquire);
        if (pid == 0 || !holds_for(h, pid, me)) continue;
        for (size_t cpu : cpus) {
            if (cpu < layout::kCpus) h.cpus[cpu / 64] &= ~(uint64_t{1} << (cpu % 64));
        }
        if (std::all_of(std::begin(h.cpus), std::end(h.cpus), [](uint64_t w) { return w == 0; })) free_holder(h);
    }
    const sys::CpuList held_now = held();
    for (size_t cpu : cpus) {
        if (cpu < layout::kCpus && !std::binary_search(held_now.begin(), held_now.end(), cpu)) {
            put_back_governor(cpu, out);
        }
    }
    steer(out);
}

void HostSteeringAccount::take_governor(size_t cpu, SteeringOutcome& out) {
    step();
    layout::Governor& g = record().governors[cpu];
    const std::filesystem::path path = governor_path(paths_, cpu);
    // What it held is saved before it is changed; a governor that cannot be
    // read or saved is not changed (it could not be put back).
    auto before = sys::rt::read_host_text(path);
    if (before && before->size() <= layout::kGovernorBytes && g.saved.load(std::memory_order_acquire) == 0) {
        std::memcpy(g.text, before->data(), before->size());
        g.length = static_cast<uint32_t>(before->size());
        // Pairs with the acquire loads of this record's readers.
        g.saved.store(1, std::memory_order_release);
    }
    GovernorChange change{cpu, kPerformance, false, std::nullopt};
    if (g.saved.load(std::memory_order_acquire) == 0) {
        change.error = before ? fmt::format("Failed to set CPU {} governor to '{}': its governor does not fit the "
                                            "record, so it could not be put back",
                                            cpu, kPerformance)
                              : sys::SysError(fmt::format("Failed to set CPU {} governor to '{}'", cpu, kPerformance),
                                              before.error())
                                    .to_string();
    } else if (auto set = sys::rt::set_cpu_governor(cpu, kPerformance, paths_); !set) {
        change.error = set.error().to_string();
        g.saved.store(0, std::memory_order_release);  // unchanged: nothing to put back
    }
    out.governors.push_back(std::move(change));
}

void HostSteeringAccount::put_back_governor(size_t cpu, SteeringOutcome& out) {
    layout::Governor& g = record().governors[cpu];
    if (g.saved.load(std::memory_order_acquire) == 0) return;
    step();
    const std::string saved(g.text, std::min<size_t>(g.length, layout::kGovernorBytes));
    // Someone else's governor, set while it was held, stays; a write of
    // steering cut short is put right.
    auto now = sys::rt::read_host_text(governor_path(paths_, cpu));
    if (now && (sys::trim(*now) == kPerformance || cut_short_write(now))) {
        GovernorChange change{cpu, std::string(sys::trim(saved)), true, std::nullopt};
        if (auto put = sys::rt::write_host_text(governor_path(paths_, cpu), saved); !put) {
            change.error = put.error().to_string();
        }
        out.governors.push_back(std::move(change));
    }
    // Pairs with the acquire loads of this record's readers.
    g.saved.store(0, std::memory_order_release);
}

void HostSteeringAccount::steer(SteeringOutcome& out) {
    const sys::CpuList cpus = held();
    if (cpus.empty()) {
        restore_irqs(out);
        return;
    }
    out.irqs_moved = 0;
    out.steered_off = cpus;
    out.irq_error.reset();
    const std::filesystem::path irq_dir = paths_.proc / "irq";
    auto listing = sys::DirHandle::open(irq_dir);
    if (!listing) return;  // no interrupts to steer
    const std::filesystem::path online = paths_.cpu_dir() / "online";
    auto mask = sys::rt::irq_affinity_mask(online, sys::rt::read_host_text(online), sys::available_parallelism(paths_), cpus);
    if (!mask) {
        out.irq_error = mask.error().to_string();
        return;
    }
    if (*mask == 0) return;  // every online CPU is held: nowhere to steer to
    const std::string text = fmt::format("{:x}", *mask);
    layout::Record& rec = record();
    while (std::optional<sys::DirEntry> entry = listing->next()) {
        unsigned long long number = 0;
        if (!sys::parse_unsigned(entry->name, number) || number > UINT32_MAX || std::to_string(number) != entry->name) {
            continue;  // not an interrupt's directory
        }
        const auto irq = static_cast<uint32_t>(number);
        step();
        const std::filesystem::path path = affinity_path(paths_, irq);
        auto current = sys::rt::read_host_text(path);
        if (!current) continue;
        const bool cut_short = cut_short_write(current);
        std::optional<uint64_t> now = parse_affinity(*current);
        layout::Irq* saved = nullptr;
        layout::Irq* free = nullptr;
        bool fresh = false;
        for (layout::Irq& i : rec.irqs) {
            const uint32_t length = i.length.load(std::memory_order_acquire);
            if (length != 0 && i.irq == irq) saved = &i;
            if (length == 0 && !free) free = &i;
            if (saved) break;
        }
        if (saved) {
            // A write of steering cut short is steering's own, written again.
            if (cut_short) now = saved->pending;
            if (!now || (*now != saved->written && *now != saved->pending)) {
                // Changed by someone else while steered: theirs now, left as it is.
                saved->length.store(0, std::memory_order_release);
                continue;
            }
        } else {
            // Saved before the first change; a text that does not fit (or a
            // full table) leaves the interrupt unsteered.
            if (!now || !free || current->size() > layout::kAffinityBytes) continue;
            std::memcpy(free->text, current->data(), current->size());
            free->irq = irq;
            free->written = free->pending = *now;
            // Pairs with the acquire loads of this record's readers.
            free->length.store(static_cast<uint32_t>(current->size()), std::memory_order_release);
            saved = free;
            fresh = true;
        }
        if (now == *mask && !cut_short) {
            // Already off the held CPUs (another run steered it): nothing moved.
            saved->written = saved->pending = *mask;
            continue;
        }
        // A process killed during the write leaves either mask in the file:
        // both count as steering's own.
        saved->pending = *mask;
        if (sys::rt::write_host_text(path, text)) {
            saved->written = *mask;
            out.irqs_moved += 1;
        } else if (fresh) {
            // An interrupt the kernel does not let move was never changed:
            // there is nothing to put back.
            saved->length.store(0, std::memory_order_release);
        } else {
            saved->pending = saved->written;
        }
    }
}

void HostSteeringAccount::restore_irqs(SteeringOutcome& out) {
    for (layout::Irq& i : record().irqs) {
        const uint32_t length = i.length.load(std::memory_order_acquire);
        if (length == 0) continue;
        step();
        const std::filesystem::path path = affinity_path(paths_, i.irq);
        auto current = sys::rt::read_host_text(path);
        const std::optional<uint64_t> now = current ? parse_affinity(*current) : std::nullopt;
        // Steering's own mask, or a write of steering cut short.
        if ((now && (*now == i.written || *now == i.pending)) || cut_short_write(current)) {
            const std::string_view saved(i.text, std::min<size_t>(length, layout::kAffinityBytes));
            if (sys::rt::write_host_text(path, saved)) {
                out.irqs_restored += 1;
            } else {
                out.irqs_unrestored += 1;
            }
        }
        // Pairs with the acquire loads of this record's readers.
        i.length.store(0, std::memory_order_release);
    }
}

std::vector<std::string> steering_lines(const SteeringOutcome& out, bool verbose) {
    std::vector<std::string> lines;
    if (out.error) lines.push_back(fmt::format("[RT] Could not steer interrupts or governors: {}", *out.error));
    if (out.dropped > 0 && verbose) {
        lines.push_back(fmt::format("[RT] Dropped the steering holds of {} ended process(es)", out.dropped));
    }
    for (const GovernorChange& g : out.governors) {
        if (g.put_back && g.error) {
            lines.push_back(fmt::format("[RT] Could not restore CPU {} governor '{}': {}", g.cpu, g.governor, *g.error));
        } else if (g.error) {
            lines.push_back(fmt::format("[RT] Could not set CPU {} governor: {} (continuing)", g.cpu, *g.error));
        } else if (verbose) {
            lines.push_back(fmt::format("[RT] CPU {} governor → {}", g.cpu, g.governor));
        }
    }
    if (out.irq_error && verbose) lines.push_back(fmt::format("[RT] Could not move IRQs: {}", *out.irq_error));
    if (out.irqs_moved > 0 && verbose) {
        lines.push_back(fmt::format("[RT] Moved {} IRQs off core(s) {}", out.irqs_moved, sys::format_cpu_list(out.steered_off)));
    }
    if (out.irqs_unrestored > 0) {
        lines.push_back(fmt::format("[RT] Could not restore {} of {} IRQ affinities", out.irqs_unrestored,
                                    out.irqs_unrestored + out.irqs_restored));
    } else if (out.irqs_restored > 0 && verbose) {
        lines.push_back(fmt::format("[RT] Restored {} IRQ affinities", out.irqs_restored));
    }
    return lines;
}

}  // namespace tavik

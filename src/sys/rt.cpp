/*
 * Wraps the Linux calls that prepare a process for real-time work (memory locking, timer slack,
 * SCHED_FIFO and SCHED_DEADLINE, CPU pinning, governors, interrupt routing) and probes what the
 * kernel and this process allow. Host files under HostPaths are written with write_host_text and
 * read with read_host_text, which return the OS error. read_text serves probes, where an
 * unreadable file only means no answer. move_irqs_off_cpus reads the online CPUs, lets
 * irq_affinity_mask check them and build the mask, then writes it to each IRQ's smp_affinity.
 */
#include "sys/rt.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sys/diag.hpp"
#include "sys/fd.hpp"
#include "sys/shm_layout.hpp"
#include "sys/syscall.hpp"

namespace tavik::sys::rt {

namespace {

// Nothing when the file cannot be opened or the read fails; an empty file gives an empty string.
std::optional<std::string> read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// The kernel's sched_attr record, first published version (48 bytes).
struct SchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
};
// Its address goes straight to the raw syscall, so these asserts pin the size and two offsets to
// the kernel's layout.
static_assert(sizeof(SchedAttr) == 48);
static_assert(offsetof(SchedAttr, sched_runtime) == 24);
static_assert(offsetof(SchedAttr, sched_period) == 40);

constexpr uint32_t kSchedDeadline = 6;
// SCHED_FLAG_RESET_ON_FORK: the kernel refuses fork() and new threads to a
// SCHED_DEADLINE thread without it; with it they start as SCHED_OTHER.
constexpr uint64_t kResetOnFork = 0x01;


bool is_rt_policy(int policy) {
    // A policy read back may carry the SCHED_RESET_ON_FORK bit; it is cleared so a FIFO thread
    // with that bit still counts as real-time.
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR || policy == static_cast<int>(kSchedDeadline);
}

}  // namespace

SysResult<void> lock_memory() {
    // MCL_FUTURE also locks mappings made after this call, such as shared memory mapped later.
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return {};
    int e = errno;
    if (e == EPERM) return err(SysError("mlockall requires CAP_IPC_LOCK or root", OsError{e}));
    return err(SysError("mlockall failed", OsError{e}));
}

SysResult<void> set_timer_slack(uint64_t ns) {
    if (::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ns), 0, 0, 0) == 0) return {};
    return err(SysError(fmt::format("prctl(PR_SET_TIMERSLACK, {}) failed", ns), OsError::last()));
}

SysResult<void> set_realtime_priority(int32_t priority) {
    sched_param param{};
    param.sched_priority = priority;
    if (::sched_setscheduler(0, SCHED_FIFO, &param) == 0) return {};
    int e = errno;
    if (e == EPERM) return err(SysError("SCHED_FIFO requires CAP_SYS_NICE or root", OsError{e}));
    return err(SysError(fmt::format("sched_setscheduler(SCHED_FIFO, {}) failed", priority), OsError{e}));
}

SysResult<void> set_deadline_scheduling(uint64_t runtime, uint64_t deadline, uint64_t period) {
    SchedAttr attr{};
    // The size field tells the kernel which version of the record it was given.
    attr.size = sizeof attr;
    attr.sched_policy = kSchedDeadline;
    attr.sched_flags = kResetOnFork;
    attr.sched_runtime = runtime;
    attr.sched_deadline = deadline;
    attr.sched_period = period;
    // Called through syscall with flags 0 and pid 0 (the calling thread); on failure errno picks
    // the message.
    if (::syscall(SYS_sched_setattr, 0, &attr, 0u) == 0) return {};
    int e = errno;
    switch (e) {
        case EPERM: return err(SysError("SCHED_DEADLINE requires CAP_SYS_NICE or root", OsError{e}));
        case EBUSY:
            return err(SysError(fmt::format("SCHED_DEADLINE admission rejected (CPU overcommitted): runtime={}ns "
                                            "deadline={}ns period={}ns",
                                            runtime, deadline, period),
                                e));
        case EINVAL:
            return err(SysError(fmt::format("SCHED_DEADLINE invalid parameters: runtime={}ns must be \u2264 "
                                            "deadline={}ns \u2264 period={}ns",
                                            runtime, deadline, period),
                                e));
        case ENOSYS: return err(SysError("SCHED_DEADLINE not supported by this kernel (requires Linux 3.14+)", e));
        default: return err(SysError("sched_setattr(SCHED_DEADLINE) failed", OsError{e}));
    }
}

// `cores` holds positions that process_cpu maps to CPU numbers; the first position whose CPU can
// be pinned wins and that CPU is returned. Positions with no CPU, or one at or above CPU_SETSIZE,
// are skipped. An empty list pins nothing and returns an empty optional.
SysResult<std::optional<size_t>> pin_to_cores(const CpuList& cores) {
    if (cores.empty()) return std::optional<size_t>();
    for (size_t position : cores) {
        const std::optional<size_t> cpu = process_cpu(position);
        if (!cpu || *cpu >= CPU_SETSIZE) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(*cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0) return cpu;
    }
    return err(SysError(fmt::format("Failed to pin to any of cores {}", format_cpu_list(cores))));
}

SysResult<void> set_cpu_governor(size_t cpu, std::string_view governor, const HostPaths& paths) {
    // CPU 3 writes to <cpu_dir>/cpu3/cpufreq/scaling_governor.
    auto path = paths.cpu_dir() / fmt::format("cpu{}", cpu) / "cpufreq/scaling_governor";
    auto written = write_host_text(path, governor);
    if (written) return {};
    return err(SysError(fmt::format("Failed to set CPU {} governor to '{}'", cpu, governor),
                        OsError{written.error().code()}));
}

// Reads in 4096-byte chunks until read returns 0, so a file whose size shows as 0 is still read in
// full.
SysResult<std::string> read_host_text(const std::filesystem::path& p) {
    auto fd = Fd::open(p, O_RDONLY);
    if (!fd) return err(std::move(fd).error());
    std::string out;
    char buf[4096];
    while (true) {
        auto n = call([&] { return ::read(fd->get(), buf, sizeof buf); });
        if (!n) return err(std::move(n).error());
        if (*n == 0) return out;
        out.append(buf, static_cast<size_t>(*n));
    }
}

SysResult<void> write_host_text(const std::filesystem::path& p, std::string_view text) {
    // No O_CREAT: a missing file is an error and is never created.
    auto fd = Fd::open(p, O_WRONLY | O_TRUNC);
    if (!fd) return err(std::move(fd).error());
    while (!text.empty()) {
        auto n = call([&] { return ::write(fd->get(), text.data(), text.size()); });
        if (!n) return err(std::move(n).error());
        text.remove_prefix(static_cast<size_t>(*n));
    }
    return {};
}

std::optional<std::string> detect_cpu_governor(const HostPaths& paths) {
    auto text = read_text(paths.cpu_dir() / "cpu0/cpufreq/scaling_governor");
    if (!text) return std::nullopt;
    return std::string(trim(*text));
}

// Checks in order that the online file was read, that it names CPUs, that this process sees all of
// them, that none is above 63 and that every CPU to clear is online. Online "0-7" with cpus {2, 3}
// gives 0xff with bits 2 and 3 cleared, 0xf3.
SysResult<uint64_t> irq_affinity_mask(const std::filesystem::path& online_path,
                                      const SysResult<std::string>& online_text, size_t visible,
                                      const CpuList& cpus) {
    constexpr const char* kGuess = "so the machine's CPU set is unknown; refusing to rewrite host IRQ affinity "
                                   "from a guess";
    if (!online_text) {
        return err(SysError(fmt::format("cannot read {} ({}), {}", online_path.string(),
                                        online_text.error().to_string(), kGuess),
                            online_text.error().code()));
    }
    std::string_view trimmed = trim(*online_text);
    CpuList online = parse_cpu_list(trimmed);
    if (online.empty()) {
        return err(SysError(fmt::format("{} holds {}, which names no CPUs, {}", online_path.string(), quote(trimmed),
                                        kGuess),
                            EINVAL));
    }
    if (visible < online.size()) {
        return err(SysError(fmt::format("this process sees {} of the machine's {} CPUs (cpuset or taskset), so it "
                                        "cannot compute a correct host-wide IRQ mask; refusing rather than "
                                        "rerouting interrupts for cores it cannot see",
                                        visible, online.size()),
                            EINVAL));
    }
    // `online` is not empty here, so max_element points at an element.
    size_t highest = *std::max_element(online.begin(), online.end());
    if (highest > 63) {
        return err(SysError(fmt::format("machine has CPUs up to index {}; a 64-bit affinity mask cannot name them "
                                        "and writing one would confine every interrupt to CPUs 0-63. Refusing; set "
                                        "IRQ affinity out of band.",
                                        highest),
                            EINVAL));
    }
    uint64_t mask = 0;
    for (size_t cpu : online) mask |= uint64_t{1} << cpu;
    for (size_t cpu : cpus) {
        if (std::find(online.begin(), online.end(), cpu) == online.end()) {
            return err(SysError(fmt::format("asked to clear CPU {}, which is not in the machine's online set {}", cpu,
                                            format_cpu_list(online)),
                                EINVAL));
        }
        mask &= ~(uint64_t{1} << cpu);
    }
    return mask;
}

SysResult<size_t> move_irqs_off_cpus(const CpuList& cpus, const HostPaths& paths) {
    const std::filesystem::path irq_dir = paths.proc / "irq";
    std::error_code ec;
    (void)std::filesystem::status(irq_dir, ec);
    // A host without /proc/irq, or one where it cannot be checked, moves nothing and returns 0
    // rather than failing.
    if (ec || !std::filesystem::exists(irq_dir, ec)) return size_t{0};

    const std::filesystem::path online_path = paths.cpu_dir() / "online";
    uint64_t mask = TAVIK_TRY(
        irq_affinity_mask(online_path, read_host_text(online_path), available_parallelism(paths), cpus));
    // A 0 mask would leave interrupts no CPU, so nothing is written when every online CPU is to be
    // cleared.
    if (mask == 0) return size_t{0};
    // smp_affinity takes bare hexadecimal: 0xf3 is written as "f3".
    const std::string text = fmt::format("{:x}", mask);

    std::filesystem::directory_iterator it(irq_dir, ec);
    if (ec) return err(SysError::from_os(OsError{ec.value()}));
    size_t written = 0;
    // increment(ec) ends the loop on error, which is then returned; an IRQ whose write fails is
    // only left out of the count.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto target = it->path() / "smp_affinity";
        std::error_code exists_ec;
        if (!std::filesystem::exists(target, exists_ec)) continue;
        if (write_host_text(target, text)) ++written;
    }
    if (ec) return err(SysError::from_os(OsError{ec.value()}));
    return written;
}

// Goes from cheap checks to a live probe: already real-time, root, a non-zero RLIMIT_RTPRIO, then
// switching this thread to SCHED_FIFO priority 1 and restoring the saved policy and priority.
bool can_set_rt_priority() {
    int policy = ::sched_getscheduler(0);
    if (policy >= 0 && is_rt_policy(policy)) return true;
    if (::geteuid() == 0) return true;
    rlimit lim{};
    if (::getrlimit(RLIMIT_RTPRIO, &lim) == 0 && lim.rlim_cur != 0) return true;
    // Without the current policy there is nothing to restore, so the live probe is not tried.
    if (policy < 0) return false;
    sched_param current{};
    if (::sched_getparam(0, &current) != 0) return false;
    sched_param fifo{};
    fifo.sched_priority = 1;
    if (::sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) return false;
    restore_scheduling(SavedScheduling{policy, current.sched_priority});
    return true;
}

// Failure is only logged, and the caller learns nothing of it.
void restore_scheduling(const SavedScheduling& saved) {
    sched_param param{};
    param.sched_priority = saved.priority;
    if (::sched_setscheduler(0, saved.policy, &param) != 0) {
        diag::log(diag::Level::Warning, "tavik_sys::rt",
                  "RT capability probe failed to restore scheduling policy {} priority {}: {}", saved.policy,
                  saved.priority, OsError::last().to_string());
    }
}

KernelCapabilities detect_capabilities(const HostPaths& paths) {
    KernelCapabilities caps;
    if (auto text = read_text(paths.proc / "version")) {
        std::string_view line(*text);
        line = line.substr(0, line.find('\n'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) caps.kernel_version = std::string(line);
    }
    // With /proc/version unreadable or empty, preempt_rt can only come from the sysfs realtime
    // file.
    if (caps.kernel_version.empty()) caps.kernel_version = "unknown";
    std::error_code ec;
    caps.preempt_rt = caps.kernel_version.find("PREEMPT_RT") != std::string::npos ||
                      caps.kernel_version.find("PREEMPT RT") != std::string::npos ||
                      std::filesystem::exists(paths.sys / "kernel/realtime", ec);
    // Clamped to at least 1, since these calls return -1 on error.
    caps.fifo_priority_max = std::max(::sched_get_priority_max(SCHED_FIFO), 1);
    caps.fifo_priority_min = std::max(::sched_get_priority_min(SCHED_FIFO), 1);
    rlimit lim{};
    // Locked memory counts as enough only when unlimited or above 1 GiB.
    caps.memlock_ok = ::getrlimit(RLIMIT_MEMLOCK, &lim) == 0 &&
                      (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 1'073'741'824ull);
    caps.cpu_count = available_parallelism(paths);
    caps.can_set_rt_priority = can_set_rt_priority();
    return caps;
}

namespace {
// A missing or unreadable file gives an empty list, read by callers as no such CPUs.
CpuList cpu_file(const HostPaths& paths, const char* name) {
    auto text = read_text(paths.cpu_dir() / name);
    return text ? parse_cpu_list(trim(*text)) : CpuList{};
}
}  // namespace

CpuList detect_isolated_cpus(const HostPaths& paths) { return cpu_file(paths, "isolated"); }

CpuList detect_nohz_full_cpus(const HostPaths& paths) { return cpu_file(paths, "nohz_full"); }

}  // namespace tavik::sys::rt

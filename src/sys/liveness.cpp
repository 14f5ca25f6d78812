#include "sys/liveness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "sys/current_pid.hpp"
#include "sys/fd.hpp"
#include "sys/syscall.hpp"

namespace tavik::sys {
namespace {

// The whole of the stat file at `path`, or none.
std::optional<std::string> read_stat_file(const std::string& path) {
    auto fd = Fd::open(path, O_RDONLY);
    if (!fd.ok()) return std::nullopt;
    std::string text;
    char buf[1024];
    // Bounded: a stat line is well below 64 KiB.
    while (text.size() < 65536) {
        auto n = call([&] { return ::read(fd->get(), buf, sizeof buf); });
        if (!n.ok()) return std::nullopt;
        if (*n == 0) break;
        text.append(buf, static_cast<size_t>(*n));
    }
    return text;
}

// The whole of /proc/<pid>/stat, or none.
std::optional<std::string> read_stat(pid_t pid) { return read_stat_file("/proc/" + std::to_string(pid) + "/stat"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Token `index` (1-based) of the text after the last ")".
std::optional<std::string_view> stat_token(std::string_view text, size_t index) {
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    size_t n = 0, i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_space(rest[i])) ++i;
        if (i >= rest.size()) break;
        size_t start = i;
        while (i < rest.size() && !is_space(rest[i])) ++i;
        if (++n == index) return rest.substr(start, i - start);
    }
    return std::nullopt;
}

}  // namespace

uint64_t stat_start_time(std::string_view stat_text) noexcept {
    auto tok = stat_token(stat_text, 20);
    if (!tok) return 0;
    std::string_view t = *tok;
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return 0;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
            return 0;
    }
    return v;
}

bool stat_is_zombie(std::string_view stat_text) noexcept {
    auto tok = stat_token(stat_text, 1);
    return tok && tok->size() == 1 && ((*tok)[0] == 'Z' || (*tok)[0] == 'X' || (*tok)[0] == 'x');
}

uint64_t pid_start_time(pid_t pid) noexcept {
    try {
        auto text = read_stat(pid);
        return text ? stat_start_time(*text) : 0;
    } catch (...) {
        return 0;
    }
}

bool is_zombie(pid_t pid) noexcept {
    try {
        auto text = read_stat(pid);
        return text && stat_is_zombie(*text);
    } catch (...) {
        return false;
    }
}

bool is_process_alive(pid_t pid, PermissionDenied eperm) noexcept { return is_process_alive(pid, 0, eperm); }

bool is_process_alive(pid_t pid, uint32_t stamp, PermissionDenied eperm) noexcept {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0) {
        if (errno != EPERM || eperm == PermissionDenied::CountsDead) return false;
    }
    try {
        // One reading of the process table answers both questions; a process
        // whose entry cannot be read is not a zombie.
        auto text = read_stat(pid);
        if (!text) return true;
        if (stat_is_zombie(*text)) return false;
        const uint64_t started = stat_start_time(*text);
        return stamp == 0 || started == 0 || start_stamp(started) == stamp;
    } catch (...) {
        return true;
    }
}

namespace {
// A fact about this process, read once per process: the token of the process
// that read it tells a fork() child (which may have its parent's pid, as pid 1
// of a pid namespace of its own) that it must read its own.
class OwnFact {
public:
    template <class Read>
    uint64_t get(Read read) noexcept {
        const uint64_t me = process_token();
        // Acquire pairs with the release store below: the value is the token's.
        if (token_.load(std::memory_order_acquire) == me) return value_.load(std::memory_order_relaxed);
        const uint64_t v = read();
        // Every thread of one process reads the same value.
        value_.store(v, std::memory_order_relaxed);
        token_.store(me, std::memory_order_release);
        return v;
    }

private:
    std::atomic<uint64_t> token_{0};
    std::atomic<uint64_t> value_{0};
};
}  // namespace

uint32_t own_pid_namespace() noexcept {
    static constinit OwnFact cached;
    return static_cast<uint32_t>(cached.get([] {
        struct stat st {};
        return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint32_t>(st.st_ino) : 0u;
    }));
}

uint64_t own_start_time() noexcept {
    // Read through /proc/self, which names this process whichever pid
    // namespace /proc was mounted for (a process of a namespace that uses
    // another's /proc has another pid there, and its own pid there may be
    // another process's, its parent's for pid 1 of a namespace its parent made).
    static constinit OwnFact cached;
    return cached.get([]() -> uint64_t {
        try {
            auto text = read_stat_file("/proc/self/stat");
            return text ? stat_start_time(*text) : 0;
        } catch (...) {
            return 0;
        }
    });
}

uint32_t own_start_stamp() noexcept { return start_stamp(own_start_time()); }

bool proc_shows_own_pids() noexcept {
    char link[32] = {};
    const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
    return n > 0 && std::string_view(link, static_cast<size_t>(n)) == std::to_string(current_pid());
}

}  // namespace tavik::sys

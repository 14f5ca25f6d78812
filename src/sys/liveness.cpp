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

// The whole of /proc/<pid>/stat, or none.
std::optional<std::string> read_stat(pid_t pid) {
    auto fd = Fd::open("/proc/" + std::to_string(pid) + "/stat", O_RDONLY);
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

uint32_t own_pid_namespace() noexcept {
    // As own_start_stamp: the pid in the high half.
    static std::atomic<uint64_t> cached{0};
    const auto pid = static_cast<uint32_t>(current_pid());
    uint64_t c = cached.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(c >> 32) != pid) {
        struct stat st {};
        const bool known = ::stat("/proc/self/ns/pid", &st) == 0;
        c = (uint64_t{pid} << 32) | (known ? static_cast<uint32_t>(st.st_ino) : 0u);
        cached.store(c, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(c);
}

uint32_t own_start_stamp() noexcept {
    // The pid in the high half tells a fork() child that it must read its own.
    static std::atomic<uint64_t> cached{0};
    const auto pid = static_cast<uint32_t>(current_pid());
    uint64_t c = cached.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(c >> 32) != pid) {
        c = (uint64_t{pid} << 32) | start_stamp(pid_start_time(static_cast<pid_t>(pid)));
        cached.store(c, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(c);
}

}  // namespace tavik::sys

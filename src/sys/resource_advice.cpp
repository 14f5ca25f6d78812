/*
 * Turns OS error codes caused by exhausted resources or missing permission into a sentence of
 * advice. resource_advice sends each code to a helper that reads the relevant limit now, through
 * getrlimit or statvfs on /dev/shm, and puts its current value into a sentence beginning "Common
 * cause: ". with_resource_advice appends that sentence to a message through with_advice.
 */
#include "sys/resource_advice.hpp"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

#include "sys/shm_layout.hpp"

namespace tavik::sys {
namespace {

// The soft limit of `resource`, nothing when unlimited or unreadable.
std::optional<uint64_t> soft_limit(int resource) noexcept {
    rlimit lim{};
    // An unlimited or unreadable limit gives nothing, which the callers print as "unlimited".
    if (::getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<uint64_t>(lim.rlim_cur);
}

// Divides by 2^20 and keeps one decimal: 1572864 bytes gives "1.5 MiB".
std::string mebibytes(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

std::string open_files_advice() {
    const auto n = soft_limit(RLIMIT_NOFILE);
    return fmt::format(
        "Common cause: this process has reached its limit of open files (ulimit -n: {}); every topic keeps at "
        "least one file open. Raise the limit, or close topics and pools the process no longer uses.",
        n ? std::to_string(*n) : std::string("unlimited"));
}

std::string memory_advice() {
    // The address-space limit is blamed only when one is set; without one, ENOMEM is put down to
    // machine memory or the mapping count.
    if (const auto as = soft_limit(RLIMIT_AS))
        return fmt::format(
            "Common cause: this process has reached its address-space limit (ulimit -v: {} KiB); every topic file "
            "and pool is mapped into it. Raise the limit (ulimit -v unlimited), or close topics and pools the "
            "process no longer uses.",
            *as / 1024);
    return "Common cause: the machine is out of memory, or the process has reached its count of memory mappings "
           "(vm.max_map_count).";
}

std::string room_advice() {
    // The file system /dev/shm is, whether or not the namespace directory exists yet.
    struct statvfs fs {};
    // When statvfs fails, the same advice is given without the free and total sizes.
    if (::statvfs(std::string(kShmRoot).c_str(), &fs) != 0)
        return "Common cause: /dev/shm is full. Run: tavik clean --shm to remove what ended programs left there, "
               "or give the machine or container a larger /dev/shm (docker run --shm-size).";
    // f_bavail and f_blocks count in f_frsize units, with f_bsize used only when f_frsize is 0;
    // 2048 free blocks of 4096 bytes show as "8.0 MiB".
    const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    return fmt::format(
        "Common cause: /dev/shm has too little room left ({} free of {}). Run: tavik clean --shm to remove what "
        "ended programs left there, or give the machine or container a larger /dev/shm (docker run --shm-size).",
        mebibytes(static_cast<uint64_t>(fs.f_bavail) * unit), mebibytes(static_cast<uint64_t>(fs.f_blocks) * unit));
}

std::string file_size_advice() {
    const auto n = soft_limit(RLIMIT_FSIZE);
    // RLIMIT_FSIZE is in bytes and is shown in KiB: a limit of 1048576 prints "1024 KiB".
    return fmt::format(
        "Common cause: this process's file-size limit (ulimit -f: {}) is below the size the file needs. Raise the "
        "limit.",
        n ? fmt::format("{} KiB", *n / 1024) : std::string("unlimited"));
}

std::string permission_advice() {
    return fmt::format(
        "Common cause: SHM permission denied: the namespace directory {} or a file in it belongs to another user or "
        "forbids this one. Use a namespace of your own (TAVIK_NAMESPACE), or remove the files as their owner "
        "(tavik clean --shm).",
        shm_base_dir().string());
}

}  // namespace

// Accepts the same eight codes resource_advice answers, so a code accepted here always has advice.
bool is_resource_error(int os_code) noexcept {
    switch (os_code) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
        case EACCES:
        case EPERM: return true;
        default: return false;
    }
}

std::optional<std::string> resource_advice(int os_code) {
    switch (os_code) {
        case EMFILE: return open_files_advice();
        case ENFILE:
            return "Common cause: the system's table of open files is full (fs.file-max). Close files in other "
                   "programs, or raise fs.file-max.";
        case ENOMEM: return memory_advice();
        case ENOSPC:
        case EDQUOT: return room_advice();
        case EFBIG: return file_size_advice();
        case EACCES:
        case EPERM: return permission_advice();
        default: return std::nullopt;
    }
}

std::string with_advice(std::string text, const std::string& advice) {
    if (advice.empty()) return text;
    // "open failed" with advice "Common cause: X" gives "open failed. Common cause: X"; text that
    // already ends in "." gets no second one.
    if (!text.ends_with('.')) text += '.';
    return text + ' ' + advice;
}

std::string with_resource_advice(std::string text, int os_code) {
    // An empty string stands for no advice, and with_advice then returns `text` unchanged.
    return with_advice(std::move(text), resource_advice(os_code).value_or(std::string()));
}

}  // namespace tavik::sys

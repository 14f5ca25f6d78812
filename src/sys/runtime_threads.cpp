#include "sys/runtime_threads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::sys {
namespace {

// The thread ids of the runtime threads entered. A fork() child has none of
// its parent's threads.
struct Entered final : ForkHook {
    Entered() { join_forks(); }
    void in_child() noexcept override { new (&tids) std::vector<pid_t>(); }

    ForkSafeMutex mutex;
    std::vector<pid_t> tids;
};

Entered& entered() {
    static constinit ProcessWide<Entered> e;  // never destroyed: threads may use it at exit
    return e.get();
}

// Whether the thread `tid` of this process still runs (neither a zombie nor
// dead): a thread group's first thread that ended before the others stays a
// zombie until they have. Nothing when /proc cannot say.
std::optional<bool> runs(const char* tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", tid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;  // ENOENT: it has just gone
    char text[512];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    // "tid (name) S ...": the name may hold anything, ')' included.
    const char* close = std::strrchr(text, ')');
    if (!close || close[1] != ' ' || close[2] == '\0') return std::nullopt;
    return close[2] != 'Z' && close[2] != 'X' && close[2] != 'x';
}

// The calling thread's id as /proc/self/task lists it. In a pid namespace
// whose /proc belongs to another (a container over the host's /proc),
// gettid() is the thread's number in its own namespace, which that list
// does not hold; /proc/thread-self names the thread by the list's number.
pid_t listed_tid() noexcept {
    char link[64];
    const ssize_t n = ::readlink("/proc/thread-self", link, sizeof link - 1);
    if (n > 0) {
        link[n] = '\0';
        const char* task = std::strstr(link, "/task/");
        char* end = nullptr;
        const long tid = task ? std::strtol(task + 6, &end, 10) : 0;
        if (tid > 0 && end && *end == '\0') return static_cast<pid_t>(tid);
    }
    return ::gettid();
}

}  // namespace

RuntimeThread::RuntimeThread() noexcept : tid_(listed_tid()) {
    try {
        Entered& e = entered();
        std::lock_guard lock(e.mutex);
        e.tids.push_back(tid_);
    } catch (...) {
        // Out of memory: the thread is taken for one of the program's, and
        // waits as it did.
    }
}

RuntimeThread::~RuntimeThread() {
    try {
        Entered& e = entered();
        std::lock_guard lock(e.mutex);
        std::erase(e.tids, tid_);
    } catch (...) {
    }
}

bool program_threads_ended() noexcept {
    try {
        std::vector<pid_t> ours;
        {
            Entered& e = entered();
            std::lock_guard lock(e.mutex);
            ours = e.tids;
        }
        DIR* dir = ::opendir("/proc/self/task");
        if (!dir) return false;
        bool ended = true;
        while (const dirent* d = ::readdir(dir)) {
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            const pid_t tid = static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10));
            if (std::find(ours.begin(), ours.end(), tid) != ours.end()) continue;
            const std::optional<bool> running = runs(d->d_name);
            if (running && !*running) continue;
            ended = false;  // one of the program's, or one /proc cannot tell about
            break;
        }
        ::closedir(dir);
        return ended;
    } catch (...) {
        return false;
    }
}

}  // namespace tavik::sys

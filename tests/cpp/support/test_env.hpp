// Helpers shared by the C++ tests: a private namespace per test process,
// child processes with a watchdog (also forked beside busy threads), a test
// of this executable run in a new
// process, a capture of internal diagnostics, a
// temporary directory and a whole-file reader.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sys/diag.hpp"

namespace tavik::test {

// The TAVIK_NAMESPACE of this test process (set by the test main).
std::string test_namespace();
// "/dev/shm/tavik_<namespace>".
std::string namespace_dir();
// A name unique within this process: prefix + counter + pid.
std::string unique_name(const std::string& prefix);

// Runs `body` in a forked child and returns its exit status (the body's return
// value), 128 + signal when it was killed, or -1 when the watchdog had to kill
// it after `timeout`.
int run_in_child(const std::function<int()>& body,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The two halves of run_in_child, for a test that runs several children at
// once: start_child forks the child (-1 when fork failed), wait_for_child
// answers as run_in_child does. Fork every child from one thread before any
// other thread of the test allocates: a child forked while another thread
// holds an allocator lock (ASan's has no fork handler) waits for it for ever.
pid_t start_child(const std::function<int()>& body);
int wait_for_child(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What became of the children of fork_beside_busy_threads.
struct ForkTally {
    int forks = 0;
    int hung = 0;    // killed by the watchdog
    int failed = 0;  // answered other than 0
};

// Starts `threads` threads, each calling `busy(i)` again and again, and forks
// `forks` times meanwhile (the first hung child ends the loop): each child
// answers `child()` (0: all is well) and is killed when it has not ended
// after `timeout`. The threads are stopped and joined before it returns.
ForkTally fork_beside_busy_threads(int threads, const std::function<void(int)>& busy, int forks,
                                   const std::function<int()>& child,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What fork_while_making answers when the thread never began making an
// object of that type (one made already, or none made by `make`).
inline constexpr int kNeverMaking = -4;

// Runs `make` on a thread of its own and forks while that thread is inside
// the making of a sys::ProcessWide object whose type name (as typeid gives
// it) contains `type`: the thread waits there, about to make the object,
// until the fork's prepare step has begun, and then makes it while the fork
// is under way (its construction waits for the fork list, which the forking
// thread holds through the fork). The child answers `child()`, killed after
// `timeout`; returns as run_in_child does, or kNeverMaking.
int fork_while_making(const std::string& type, const std::function<void()>& make, const std::function<int()>& child,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the test `test` of this executable in a new process with `env`
// ("NAME=value" entries) added and every other TAVIK_ variable removed,
// standard output to /dev/null and standard error to `stderr_path`. A
// TAVIK_NAMESPACE given in `env` is the new process's namespace (the caller
// owns it and removes it) unless `env` also sets TAVIK_TEST_SHARED_NAMESPACE
// to another value; without one the process gets its own. Returns its pid, or
// -1 when it could not be started.
pid_t spawn_self(const std::string& test, const std::vector<std::string>& env, const std::string& stderr_path);

// Waits for `pid` up to 30 s (then kills it); true when it exited with 0.
bool wait_ok(pid_t pid);

// A process brought to its open-files limit: the soft limit lowered to its
// highest open descriptor + 1 and every number still free below it taken,
// so that its next open fails with EMFILE. `reached` tells that it does (a
// process whose descriptors leave no gap below the highest takes none).
struct OpenFilesLimit {
    std::vector<int> taken;
    rlimit was{};
    bool reached = false;
    // Puts the limit back as it was and closes the numbers taken.
    void put_back() const;
};
OpenFilesLimit reach_open_files_limit();

// Exit status of run_in_private_shm when the system does not let the test
// mount a file system of its own (the caller skips).
inline constexpr int kPrivateShmRefused = 77;

// Runs `body` in a forked child whose /dev/shm is a fresh tmpfs of
// `size_bytes` bytes, mounted in a mount namespace of the child alone, so a
// full file system can be tested without filling the real one. Returns as
// run_in_child, or kPrivateShmRefused when the mount namespace or the mount is
// not permitted here.
int run_in_private_shm(uint64_t size_bytes, const std::function<int()>& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether a mapping of this process maps the file `path` names now.
bool mapped_here(const std::filesystem::path& path);

// Takes all of /dev/shm but `room` bytes with a file of its own,
// /dev/shm/filler (run it where /dev/shm is a private tmpfs); true when it
// had no more than that already, or the rest is taken.
bool fill_shm_but(uint64_t room);

// What run_as_pid_one and fork_pid_one answer when no pid namespace can be
// made here (the caller skips), and when the child they made is not pid 1.
inline constexpr int kNoPidNamespace = 78;
inline constexpr int kNotPidOne = 76;

// Runs `body` in a forked child that is pid 1 of a pid namespace of its own
// (as a container's program is); returns as run_in_child, or kNoPidNamespace.
int run_as_pid_one(const std::function<int()>& body,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Forks a child that is pid 1 of a new pid namespace, in which it answers
// `child()`: called by a process that is pid 1 of its own (run_as_pid_one),
// the child has its parent's pid, as the work a container's init sandboxes
// does. The caller's later threads and children stay in its own namespace.
// Returns as run_in_child, or kNoPidNamespace.
int fork_pid_one(const std::function<int()>& child, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The first half of fork_pid_one, for a test that runs the child beside
// others: forks the child, pid 1 of a new pid namespace, and returns its pid
// as the caller sees it (a child to wait for, stop or kill), 0 when no pid
// namespace can be made here, or -1 when fork failed. Pid 1 ignores the
// signals it sends itself: it is stopped from the caller's namespace.
pid_t start_pid_one(const std::function<int()>& child);

// Records every internal diagnostic while alive.
class DiagCapture {
public:
    struct Entry {
        diag::Level level;
        std::string target;
        std::string message;
    };
    DiagCapture();
    ~DiagCapture();
    std::vector<Entry> entries() const;
    bool contains(const std::string& needle) const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A fresh directory "<prefix>_XXXXXX" under the temporary directory (or
// under `parent` when given), made by mkdtemp (mode 0700), removed with
// everything in it when the object goes away (its own permissions restored
// first, for tests that take them away). Throws std::runtime_error when it
// cannot be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tavik_test", const std::filesystem::path& parent = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole content of a file, byte for byte ("" / empty when it cannot be
// read, a missing file included).
std::string read_file(const std::filesystem::path& path);
std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path);

// Threads of a test that are released and joined however the test leaves
// the scope, a failed ASSERT included, so that none is left joinable (which
// would abort the test binary) or waiting for a go-ahead that never comes.
// `release` runs once, before the joins: it gives threads that wait for the
// test their go-ahead.
class JoinedThreads {
public:
    explicit JoinedThreads(std::function<void()> release = {}) : release_(std::move(release)) {}
    ~JoinedThreads() { join_all(); }
    JoinedThreads(const JoinedThreads&) = delete;
    JoinedThreads& operator=(const JoinedThreads&) = delete;

    template <class F>
    std::thread& spawn(F&& body) {
        return threads_.emplace_back(std::forward<F>(body));
    }
    std::thread& operator[](size_t i) { return threads_.at(i); }
    size_t size() const { return threads_.size(); }
    // Releases (once) and joins every thread still joinable.
    void join_all() {
        if (auto release = std::exchange(release_, {})) release();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::function<void()> release_;
    std::vector<std::thread> threads_;
};

}  // namespace tavik::test

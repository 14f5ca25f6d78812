// Concurrent child processes for the topic tests: an anonymous shared
// mapping the children and the parent exchange flags through, and a set of
// forked children that are all waited for under one watchdog.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace tavik::test {

// One T in memory shared with forked children.
template <class T>
class Shared {
public:
    Shared() {
        mem_ = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem_ == MAP_FAILED) throw std::bad_alloc();
        new (mem_) T();
    }
    ~Shared() { ::munmap(mem_, sizeof(T)); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    T* operator->() { return static_cast<T*>(mem_); }
    T& operator*() { return *static_cast<T*>(mem_); }

private:
    void* mem_;
};

// Forked children running at the same time as the parent.
class Children {
public:
    ~Children() {
        for (pid_t p : pids_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }
    // Forks a child that runs `body` and exits with its result. The child
    // is of a process group of its own, which its parent (this test, in
    // another group of the session) keeps from being orphaned: where the
    // test's own group is orphaned (a job whose shell went), the kernel
    // would end a child the test stops by SIGHUP.
    void spawn(const std::function<int()>& body) {
        pid_t pid = ::fork();
        if (pid == 0) {
            (void)::setpgid(0, 0);
            int code = 99;
            try {
                code = body();
            } catch (...) {
            }
            ::_exit(code);
        }
        pids_.push_back(pid);
    }
    // Waits for every child; the exit codes, -1 for a child the watchdog
    // killed after `timeout`.
    std::vector<int> wait_all(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::vector<int> codes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (pid_t p : pids_) {
            int status = 0;
            for (;;) {
                if (::waitpid(p, &status, WNOHANG) == p) {
                    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                    break;
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(p, SIGKILL);
                    ::waitpid(p, &status, 0);
                    codes.push_back(-1);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        pids_.clear();
        return codes;
    }

private:
    std::vector<pid_t> pids_;
};

// Waits (bounded) until `flag` reaches `value`.
inline bool wait_for(const std::atomic<int>& flag, int value,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (flag.load() < value) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Waits (bounded) until `done` answers true.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Whether child `pid` stopped (SIGSTOP), within a generous bound; it stays a
// child to wait for.
inline bool came_to_a_stop(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    int status = 0;
    return wait_until([&] { return ::waitpid(pid, &status, WNOHANG | WUNTRACED) == pid; }, timeout) &&
           WIFSTOPPED(status);
}

}  // namespace tavik::test

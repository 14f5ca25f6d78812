#include "test_env.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace tavik::test {

std::string test_namespace() {
    const char* ns = std::getenv("TAVIK_NAMESPACE");
    return ns ? ns : "default";
}

std::string namespace_dir() { return "/dev/shm/tavik_" + test_namespace(); }

std::string unique_name(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    return prefix + "_" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "_" +
           std::to_string(::getpid());
}

int run_in_child(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    pid_t pid = ::fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -3;
}

DiagCapture::DiagCapture() {
    diag::set_sink([this](diag::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, std::string(target), std::string(message)});
    });
}

DiagCapture::~DiagCapture() { diag::set_sink({}); }

std::vector<DiagCapture::Entry> DiagCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

bool DiagCapture::contains(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if (e.message.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace tavik::test

// Test main: gives every test process a namespace of its own (before anything
// touches shared memory), whatever TAVIK_NAMESPACE the environment holds, and
// a temporary directory of its own, which is also its TMPDIR (crash reports)
// and its HOME (the JSON registry), keeps residency small, and removes both
// when the process ends.
//
// The one exception is a helper process a test starts to work in a namespace
// the test chose: it finds TAVIK_TEST_SHARED_NAMESPACE equal to its
// TAVIK_NAMESPACE and keeps that namespace, which the test owns. Every test
// process exports its own namespace that way, so a program it starts shares it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <string>

namespace {
bool g_own_namespace = false;
std::string g_dir;
std::string g_tmp_dir;
pid_t g_main_pid = 0;

void remove_namespace_dir() {
    // Forked children that return through main leave the parent's directories alone.
    if (!g_own_namespace || ::getpid() != g_main_pid) return;
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    if (!g_tmp_dir.empty()) std::filesystem::remove_all(g_tmp_dir, ec);
}

// A test that ends the process through std::terminate (an exception that
// escapes, a thread still joinable when destroyed) leaves nothing behind
// either; the default handler then reports and aborts as usual.
std::terminate_handler g_default_terminate = nullptr;
[[noreturn]] void remove_namespace_then_terminate() {
    remove_namespace_dir();
    if (g_default_terminate != nullptr) g_default_terminate();
    std::abort();
}

bool is_helper_of_a_test() {
    const char* ns = std::getenv("TAVIK_NAMESPACE");
    const char* shared = std::getenv("TAVIK_TEST_SHARED_NAMESPACE");
    return ns != nullptr && shared != nullptr && std::strcmp(ns, shared) == 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (!is_helper_of_a_test()) {
        std::random_device rd;
        std::string ns = "gtest_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
        ::setenv("TAVIK_NAMESPACE", ns.c_str(), 1);
        ::setenv("TAVIK_TEST_SHARED_NAMESPACE", ns.c_str(), 1);
        g_own_namespace = true;
        g_main_pid = ::getpid();
        g_dir = "/dev/shm/tavik_" + ns;
        std::string tmp = "/tmp/tavik_" + ns + "_XXXXXX";
        if (::mkdtemp(tmp.data()) != nullptr) {
            g_tmp_dir = tmp;
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::setenv("HOME", tmp.c_str(), 1);
        }
        std::atexit(remove_namespace_dir);
        g_default_terminate = std::set_terminate(remove_namespace_then_terminate);
    }
    ::setenv("TAVIK_SHM_PREFAULT_MAX_BYTES", "1048576", 0);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    remove_namespace_dir();
    return rc;
}

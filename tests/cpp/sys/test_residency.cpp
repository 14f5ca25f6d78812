/*
 * Tests that make the pages of anonymous shared mappings resident under a ResidencyPolicy. They
 * cover reading the policy from an environment lookup, prefaulting capped by max_bytes and widened
 * to whole pages, skipping when nothing is asked, and locking with mlock. Span gives each test a
 * fresh mapping with no page touched, and mincore reports which pages are in memory. The
 * refused-mlock cases run in forked children that drop the locked-memory limit and CAP_IPC_LOCK.
 * One of them re-executes this binary, so the process-wide policy is read from an environment that
 * asks for mlock.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "sys/residency.hpp"
#include "sys/shm_region.hpp"

namespace tavik::sys {
namespace {

// Read once. Every Span and every expectation counts whole pages of this size.
const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// An anonymous shared mapping of `pages` pages, none of them touched yet.
struct Span {
    explicit Span(size_t pages) : len(pages * kPage) {
        // The shared anonymous pages are not touched, so mincore reports none resident until
        // something faults them in.
        addr = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    }
    ~Span() { ::munmap(addr, len); }
    // Which pages are in memory.
    std::vector<bool> resident() const {
        // mincore fills one byte per page, and its low bit marks a page as resident. len is a
        // whole number of pages.
        std::vector<unsigned char> v(len / kPage);
        ::mincore(addr, len, v.data());
        std::vector<bool> out;
        for (auto c : v) out.push_back((c & 1) != 0);
        return out;
    }
    void* addr;
    size_t len;
};

ResidencyPolicy policy_from(std::map<std::string, std::string> env) {
    // Answers only from the given map, so no real environment variable reaches the test. An absent
    // name gives nullopt.
    return ResidencyPolicy::from_env([&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(ResidencyPolicy, ParsesTheEnvironmentWithDefaults) {
    auto p = policy_from({});
    // 67108864 is the 64 MiB default cap.
    EXPECT_EQ(p.max_bytes, 67108864u);
    EXPECT_TRUE(p.prefault);
    EXPECT_FALSE(p.mlock);

    // Accepted: a leading +, surrounding spaces, and the full uint64 range. A minus sign, a
    // suffix, an empty or lone sign, one past UINT64_MAX, an inner space and a non-ASCII byte all
    // fall back to the default.
    const std::pair<const char*, uint64_t> max_bytes[] = {
        {"+1024", 1024}, {" 77 ", 77}, {"0", 0}, {"18446744073709551615", UINT64_MAX},
        {"-1", 67108864}, {"12k", 67108864}, {"", 67108864}, {"+", 67108864}, {"-", 67108864},
        {"18446744073709551616", 67108864}, {"1 2", 67108864}, {"\xff", 67108864},
    };
    for (auto [text, expected] : max_bytes)
        EXPECT_EQ(policy_from({{"TAVIK_SHM_PREFAULT_MAX_BYTES", text}}).max_bytes, expected) << text;

    // Prefault stays on unless set to "off". Mlock stays off unless set to "on", ignoring case and
    // surrounding spaces. Other words keep the default.
    EXPECT_FALSE(policy_from({{"TAVIK_SHM_PREFAULT", "off"}}).prefault);
    EXPECT_TRUE(policy_from({{"TAVIK_SHM_PREFAULT", "maybe"}}).prefault);
    EXPECT_TRUE(policy_from({{"TAVIK_SHM_MLOCK", " ON "}}).mlock);
    EXPECT_FALSE(policy_from({{"TAVIK_SHM_MLOCK", "maybe"}}).mlock);
}

TEST(Residency, PrefaultPopulatesUpToMaxBytes) {
    Span span(4);
    ResidencyPolicy p;
    // A span of 4 pages is capped at 1, so only page 0 is faulted in.
    p.max_bytes = kPage;  // only the first page
    EXPECT_EQ(make_resident_with(p, span.addr, span.len), Residency::Resident);
    EXPECT_EQ(span.resident(), (std::vector<bool>{true, false, false, false}));

    // prefault_span alone is not capped by max_bytes.
    EXPECT_EQ(prefault_span_with(p, span.addr, span.len), Residency::Resident);
    EXPECT_EQ(span.resident(), (std::vector<bool>{true, true, true, true}));
}

TEST(Residency, UnalignedSpanCoversWholePages) {
    Span span(3);
    ResidencyPolicy p;
    // The last byte of page 0. Two bytes from here reach the first byte of page 1, so pages 0 and
    // 1 become resident and page 2 does not.
    auto* inside = static_cast<uint8_t*>(span.addr) + kPage - 1;
    EXPECT_EQ(make_resident_with(p, inside, 2), Residency::Resident);  // straddles pages 0 and 1
    EXPECT_EQ(span.resident(), (std::vector<bool>{true, true, false}));
}

TEST(Residency, NothingToDoIsSkipped) {
    Span span(2);
    ResidencyPolicy zero;
    zero.max_bytes = 0;
    // A cap of 0 skips the span even though mlock is asked.
    zero.mlock = true;
    EXPECT_EQ(make_resident_with(zero, span.addr, span.len), Residency::Skipped);
    ResidencyPolicy none;
    none.prefault = false;
    EXPECT_EQ(make_resident_with(none, span.addr, span.len), Residency::Skipped);
    EXPECT_EQ(prefault_span_with(none, span.addr, span.len), Residency::Skipped);
    ResidencyPolicy p;
    // A zero-length span is skipped under the default policy. None of these calls touched a page.
    EXPECT_EQ(make_resident_with(p, span.addr, 0), Residency::Skipped);
    EXPECT_EQ(span.resident(), (std::vector<bool>{false, false}));
}

TEST(Residency, MlockThatSucceedsLocksWithoutWarning) {
    Span span(2);
    ResidencyPolicy p;
    p.mlock = true;
    p.prefault = false;
    // Collects diagnostics so the test can check that a lock that works warns nothing.
    test::DiagCapture diag;
    EXPECT_EQ(make_resident_with(p, span.addr, span.len), Residency::Resident);
    EXPECT_TRUE(diag.entries().empty());
    ::munlock(span.addr, span.len);
}

// The address sanitizer replaces mlock with a no-op that reports success.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMlockIntercepted = true;
#else
constexpr bool kMlockIntercepted = false;
#endif

// Makes mlock fail in this (child) process: no locked memory allowed, and
// no CAP_IPC_LOCK to bypass the limit. Returns false if mlock still works.
bool refuse_mlock() {
    // A locked-memory limit of 0, soft and hard, makes unprivileged mlock fail. CAP_IPC_LOCK
    // bypasses that limit, so it is removed below.
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) return false;
    // Out of the bounding set too, so that a root exec does not get it back.
    if (::prctl(PR_CAPBSET_DROP, CAP_IPC_LOCK, 0, 0, 0) != 0) return false;
    // Version 3 capabilities use two 32-bit words. CAP_IPC_LOCK / 32 picks the word, and % 32
    // picks the bit cleared from the effective, permitted and inheritable sets.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) return false;
    const unsigned bit = 1u << (CAP_IPC_LOCK % 32);
    data[CAP_IPC_LOCK / 32].effective &= ~bit;
    data[CAP_IPC_LOCK / 32].permitted &= ~bit;
    data[CAP_IPC_LOCK / 32].inheritable &= ~bit;
    if (::syscall(SYS_capset, &hdr, data) != 0) return false;
    // A final probe: if mlock still succeeds, the caller learns the setup failed.
    Span probe(1);
    if (::mlock(probe.addr, probe.len) == 0) return false;
    return true;
}

TEST(Residency, RefusedMlockFallsBackToPrefaultAndWarnsOnce) {
    if (kMlockIntercepted) GTEST_SKIP() << "mlock cannot fail under the address sanitizer";
    // The dropped limit and capability stay in the child. Each return code marks the step that
    // failed, and 10 means mlock could not be made to fail.
    int rc = test::run_in_child([] {
        if (!refuse_mlock()) return 10;
        test::DiagCapture diag;
        ResidencyPolicy p;
        p.mlock = true;
        Span a(2), b(2);
        // With mlock refused, the span is still prefaulted, so both pages are resident.
        if (make_resident_with(p, a.addr, a.len) != Residency::Resident) return 2;
        if (a.resident() != std::vector<bool>{true, true}) return 3;
        // A second refused span must not add a warning: one entry in all, naming the first span's
        // 2 pages in bytes.
        if (make_resident_with(p, b.addr, b.len) != Residency::Resident) return 4;
        auto entries = diag.entries();
        if (entries.size() != 1 || entries[0].level != diag::Level::Warning) return 5;
        const std::string start = "TAVIK_SHM_MLOCK is set but mlock() of " + std::to_string(2 * kPage) +
                                  " bytes of shared memory failed: ";
        if (!entries[0].message.starts_with(start)) return 6;
        if (entries[0].message.find("(os error ") == std::string::npos) return 7;
        if (entries[0].message.find("or grant CAP_IPC_LOCK.") == std::string::npos) return 8;
        p.prefault = false;
        // With mlock refused and prefault off, nothing is done: Skipped.
        if (make_resident_with(p, a.addr, a.len) != Residency::Skipped) return 9;
        return 0;
    });
    ASSERT_NE(rc, 10) << "could not make mlock fail in the child";
    EXPECT_EQ(rc, 0);
}

// Regions of a process whose environment asks for mlock that the OS refuses:
// run in a fresh process image so the policy is read from that environment.
TEST(Residency, RegionsStillWorkWhenTheirMlockIsRefused) {
    if (kMlockIntercepted) GTEST_SKIP() << "mlock cannot fail under the address sanitizer";
    // execv replaces the child with this binary, filtered to ResidencyRefusedMlock, so
    // residency_policy() is read from the environment set here. The dropped limit and capability
    // survive the exec. Return 11 is reached only if execv fails.
    int rc = test::run_in_child([] {
        if (!refuse_mlock()) return 10;
        ::setenv("TAVIK_SHM_MLOCK", "on", 1);
        ::setenv("TAVIK_SYS_TEST_REFUSED_MLOCK", "1", 1);
        const char* argv[] = {"sys_test_residency", "--gtest_filter=ResidencyRefusedMlock.*", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        return 11;
    });
    ASSERT_NE(rc, 10) << "could not make mlock fail in the child";
    EXPECT_EQ(rc, 0);
}

TEST(ResidencyRefusedMlock, RegionsAreCreatedAndPrefaulted) {
    // Runs only in the re-executed child, where the parent set this marker.
    if (std::getenv("TAVIK_SYS_TEST_REFUSED_MLOCK") == nullptr) GTEST_SKIP() << "runs in a child process";
    ASSERT_TRUE(residency_policy().mlock);
    {
        Span probe(1);
        ASSERT_NE(::mlock(probe.addr, probe.len), 0) << "mlock works in this process";
    }
    test::DiagCapture diag;
    auto a = ShmRegion::create(test::unique_name("mlock"), 4 * kPage);
    // Two regions both ask for mlock. Together with the growth below, they must give a single
    // warning.
    auto b = ShmRegion::create(test::unique_name("mlock"), 4 * kPage);
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<unsigned char> pages(4);
    ASSERT_EQ(::mincore(a->data(), 4 * kPage, pages.data()), 0);
    for (auto c : pages) EXPECT_TRUE(c & 1);
    ASSERT_TRUE(a->grow_unchecked(8 * kPage).ok());
    EXPECT_EQ(diag.entries().size(), 1u);
    EXPECT_TRUE(diag.contains("TAVIK_SHM_MLOCK is set but mlock()"));
}

}  // namespace
}  // namespace tavik::sys

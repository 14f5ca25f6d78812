// What a program is told to do about an OS error that stopped a topic or pool
// from opening, mapping or sizing its file: the limit or the resource that
// ran out, read when the error is reported.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "support/test_env.hpp"
#include "sys/resource_advice.hpp"
#include "sys/shm_layout.hpp"

namespace tavik::sys {
namespace {

struct AdviceCase {
    const char* name;
    int os_code;
    bool resource;
    const char* starts;  // nullptr: no advice
};

class ResourceAdvice : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(ResourceAdvice, NamesWhatRanOut) {
    const AdviceCase& c = GetParam();
    EXPECT_EQ(is_resource_error(c.os_code), c.resource);
    const auto advice = resource_advice(c.os_code);
    if (c.starts == nullptr) {
        EXPECT_FALSE(advice.has_value());
        return;
    }
    ASSERT_TRUE(advice.has_value());
    EXPECT_EQ(advice->rfind(c.starts, 0), 0u) << *advice;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ResourceAdvice,
    ::testing::Values(
        AdviceCase{"open_files", EMFILE, true, "Common cause: this process has reached its limit of open files"},
        AdviceCase{"system_files", ENFILE, true, "Common cause: the system's table of open files is full"},
        AdviceCase{"memory", ENOMEM, true, "Common cause: "},
        AdviceCase{"room", ENOSPC, true, "Common cause: /dev/shm "},
        AdviceCase{"quota", EDQUOT, true, "Common cause: /dev/shm "},
        AdviceCase{"file_size", EFBIG, true, "Common cause: this process's file-size limit (ulimit -f: "},
        AdviceCase{"access", EACCES, true, "Common cause: SHM permission denied: the namespace directory "},
        AdviceCase{"permission", EPERM, true, "Common cause: SHM permission denied: the namespace directory "},
        AdviceCase{"refused_link", ELOOP, false, nullptr}, AdviceCase{"bad_input", EINVAL, false, nullptr},
        AdviceCase{"missing", ENOENT, false, nullptr}, AdviceCase{"none", 0, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The limits are read when the advice is given: a child lowers its own.
TEST(ResourceAdvice, GivesTheLimitsAsTheyAreNow) {
    const int rc = test::run_in_child([] {
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1;
        files.rlim_cur = 100;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 1;
        const std::string open = resource_advice(EMFILE).value_or("");
        if (open.find("(ulimit -n: 100)") == std::string::npos) return 2;
#if !defined(__SANITIZE_ADDRESS__)
        // (The address sanitizer's shadow memory lies far beyond such a limit.)
        const rlimit space{3ull << 30, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &space) != 0) return 1;
        const std::string memory = resource_advice(ENOMEM).value_or("");
        if (memory.find("address-space limit (ulimit -v: 3145728 KiB)") == std::string::npos) return 3;
#endif
        const std::string access = resource_advice(EACCES).value_or("");
        if (access.find(shm_base_dir().string()) == std::string::npos) return 4;
        const std::string room = resource_advice(ENOSPC).value_or("");
        return room.find(" free of ") != std::string::npos && room.find("Run: tavik clean --shm") != std::string::npos
                   ? 0
                   : 5;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tavik::sys

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sys/liveness.hpp"

namespace tavik::sys {
namespace {

// A stat line whose fields 3 and 22 are `state` and `start`.
std::string stat_line(const std::string& comm, const std::string& state, const std::string& start) {
    std::string line = fmt::format("123 ({}) {}", comm, state);
    for (int field = 4; field <= 21; ++field) line += fmt::format(" {}", field);
    return line + fmt::format(" {} 23 24 25\n", start);
}

TEST(Liveness, StatParsingReadsAfterTheLastParenthesis) {
    struct Case {
        std::string comm, state, start;
        uint64_t start_time;
        bool zombie;
    };
    const Case cases[] = {
        {"bash", "S", "4567", 4567, false},
        {"evil) Z 1 2", "R", "99", 99, false},  // a ") " inside the name
        {"z", "Z", "+12", 12, true},
        {"x", "X", "18446744073709551615", UINT64_MAX, true},
        {"x", "x", "18446744073709551616", 0, true},
        {"x", "Zz", "-5", 0, false},
        {"x", "S", "+", 0, false},
        {"x", "S", "12a", 0, false},
    };
    for (const auto& c : cases) {
        auto line = stat_line(c.comm, c.state, c.start);
        EXPECT_EQ(stat_start_time(line), c.start_time) << line;
        EXPECT_EQ(stat_is_zombie(line), c.zombie) << line;
    }
    EXPECT_EQ(stat_start_time("123 (x) S 4 5"), 0u);  // too few fields
    EXPECT_EQ(stat_start_time("no parenthesis at all"), 0u);
    EXPECT_FALSE(stat_is_zombie("123 (x)"));
}

TEST(Liveness, LiveProcessHasAStartTimeAndIsNoZombie) {
    EXPECT_GT(pid_start_time(::getpid()), 0u);
    EXPECT_FALSE(is_zombie(::getpid()));
    EXPECT_TRUE(is_process_alive(::getpid(), PermissionDenied::CountsDead));
    EXPECT_FALSE(is_process_alive(0, PermissionDenied::CountsAlive));
    EXPECT_FALSE(is_process_alive(-4, PermissionDenied::CountsAlive));
}

// A process is judged by its pid and, when the caller knows it, its start
// stamp: the same pid with another stamp is a later process, and the one
// named has ended. A fork() child reads its own stamp.
TEST(Liveness, AStartStampTellsTheProcessFromALaterOneWithItsPid) {
    const uint32_t mine = own_start_stamp();
    EXPECT_EQ(mine, start_stamp(pid_start_time(::getpid())));
    struct Case {
        const char* name;
        uint32_t stamp;
        bool alive;
    };
    const Case cases[] = {{"its own stamp", mine, true}, {"no stamp", 0, true}, {"another stamp", mine + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_process_alive(::getpid(), c.stamp, PermissionDenied::CountsDead), c.alive);
    }
    pid_t child = ::fork();
    if (child == 0) ::_exit(own_start_stamp() == start_stamp(pid_start_time(::getpid())) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(is_process_alive(child, 0, PermissionDenied::CountsAlive));
}

TEST(Liveness, CommandNameWithParenthesisStillGivesField22) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        ::prctl(PR_SET_NAME, "a) Z 9 b");
        char c;
        (void)::read(go[0], &c, 1);
        ::_exit(0);
    }
    // Wait until the child has renamed itself (bounded).
    std::string comm;
    for (int i = 0; i < 1000 && comm.find(')') == std::string::npos; ++i) {
        FILE* f = ::fopen(("/proc/" + std::to_string(child) + "/comm").c_str(), "r");
        char buf[64] = {};
        if (f) {
            (void)::fgets(buf, sizeof buf, f);
            ::fclose(f);
        }
        comm = buf;
        ::usleep(1000);
    }
    ASSERT_NE(comm.find(')'), std::string::npos);
    const uint64_t start = pid_start_time(child);
    EXPECT_GE(start, pid_start_time(::getpid()));
    EXPECT_GT(start, 0u);
    EXPECT_FALSE(is_zombie(child));

    ::close(go[1]);  // lets the child exit; it stays a zombie until reaped
    for (int i = 0; i < 2000 && !is_zombie(child); ++i) ::usleep(1000);
    EXPECT_TRUE(is_zombie(child));
    EXPECT_FALSE(is_process_alive(child, PermissionDenied::CountsAlive));
    ::waitpid(child, nullptr, 0);

    // Vanished: no start time, not a zombie, not alive.
    EXPECT_EQ(pid_start_time(child), 0u);
    EXPECT_FALSE(is_zombie(child));
    EXPECT_FALSE(is_process_alive(child, PermissionDenied::CountsAlive));
    ::close(go[0]);
}

TEST(Liveness, PermissionDeniedProbeCountsAsTheCallerSays) {
    // A process of another user, probed by an unprivileged child.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t other = ::fork();
    if (other == 0) {
        ::close(go[1]);
        if (::setuid(4242) != 0) ::_exit(1);
        char c;
        (void)::read(go[0], &c, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    pid_t prober = ::fork();
    if (prober == 0) {
        if (::setuid(4343) != 0) ::_exit(1);
        bool alive = is_process_alive(other, PermissionDenied::CountsAlive);
        bool dead = !is_process_alive(other, PermissionDenied::CountsDead);
        ::_exit(alive && dead ? 0 : 2);
    }
    int status = 0;
    ::waitpid(prober, &status, 0);
    ::close(go[1]);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavik::sys

// Opening a file that exists takes no room: a topic file, a fan-out region
// and a pool that one program made are opened by others in a /dev/shm with
// no room for a second copy of what the file reserves. The situations: the
// file was there already and /dev/shm is full; another program made it while
// the opener was making its own (the opener's reservation then finds no
// room); several programs open it at once; the program making it is stopped
// while it holds the room. Each case runs in a child whose /dev/shm is a
// small private tmpfs; its programs are forked from there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "memory/tensor_pool.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "sys/held_file.hpp"
#include "sys/shm_layout.hpp"
#include "test_messages.hpp"
#include "topic/fanout_region.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::Note;

constexpr uint64_t KiB = 1024;
constexpr uint32_t kPoolId = 0x5ea11;

struct Kind {
    const char* name;
    // Room for one file of the kind and not for two: what the making of one
    // reserves is more than half of it.
    uint64_t room_for_one;
    fs::path (*path)();
    // Opens the file, made where none is, and keeps it while the pointer
    // lives; nothing (and the error on standard error) when it could not.
    std::shared_ptr<void> (*open)();
};

// The text of the last error an open met in this process.
std::string g_failure;

template <class T>
std::shared_ptr<void> kept(TResult<T> r, const char* kind) {
    if (r.ok()) return std::make_shared<T>(std::move(r).value());
    g_failure = r.error().to_string();
    fprintf(stderr, "%s: %s\n", kind, g_failure.c_str());
    return nullptr;
}

const Kind kKinds[] = {
    // 16 slots of 8200 bytes and the header: 132 KiB.
    {"TopicFile", 200 * KiB, [] { return sys::topic_shm_path("grid"); },
     [] { return kept(Topic<Note>::with_capacity("grid", 16), "topic"); }},
    // The control block: two pages.
    {"FanoutRegion", 12 * KiB, [] { return sys::topic_shm_path("grid_fanout"); },
     [] { return kept(ShmFanoutRing::open("grid", sizeof(Note), false, 16), "fan-out region"); }},
    // The header and the table of 1024 slots: 206 KiB.
    {"Pool", 300 * KiB, [] { return TensorPool::file_path(kPoolId); },
     [] { return kept(TensorPool::create(kPoolId, TensorPoolConfig{1 << 20, 1024, 64}), "pool"); }},
    // 1024 slots of 8200 bytes: 8.2 MiB, whose reservation takes the kernel
    // long enough that makers failing together meet again when they retry.
    {"LargeTopicFile", 12 * 1024 * KiB, [] { return sys::topic_shm_path("grid"); },
     [] { return kept(Topic<Note>::with_capacity("grid", 1024), "topic"); }},
};

// A private /dev/shm with room for the kind's file and what the case fills.
uint64_t shm_size(const Kind& kind) { return std::max<uint64_t>(2048 * KiB, kind.room_for_one + 1024 * KiB); }

enum class Situation { ThereInAFullShm, MadeMeanwhile, OpenedByFourAtOnce };

const char* situation_name(Situation s) {
    switch (s) {
        case Situation::ThereInAFullShm: return "ThereInAFullShm";
        case Situation::MadeMeanwhile: return "MadeMeanwhile";
        case Situation::OpenedByFourAtOnce: return "OpenedByFourAtOnce";
    }
    return "";
}

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }
void PrintTo(Situation s, std::ostream* os) { *os << situation_name(s); }

// The steps the programs of a case pass through, in memory they share.
struct Steps {
    std::atomic<int> made{0};     // the first program made the file
    std::atomic<int> making{0};   // the opener is making its own
    std::atomic<int> start{0};    // the programs that open at once may
    std::atomic<int> opened{0};   // programs that opened the file, or failed to
    std::atomic<int> end{0};      // every program may let go
    std::atomic<int> maker{0};    // the pid of a maker that stops itself
    std::atomic<int> held{0};     // another maker holds its file, and the room, before naming it
    std::atomic<int> go_on{0};    // that maker may name its file
    std::atomic<int> let_go{0};   // the holder of a file without a name may close it
    std::atomic<int> closed{0};   // it has
};
Steps* g_steps = nullptr;

// At the opener's first step of its making, the other program makes the
// file and the opener goes on only once it is made.
void let_the_other_make_it(sys::MakingStep step, const fs::path&) noexcept {
    if (step != sys::MakingStep::Created || g_steps->making.load() != 0) return;
    g_steps->making.store(1);
    (void)test::wait_for(g_steps->made, 1);
}

// Opens the file, tells it, and keeps it until the case ends. 0, or why not.
int open_and_hold(const Kind& kind, Steps& steps) {
    std::shared_ptr<void> opened = kind.open();
    const int failure = !opened ? 10 : !test::mapped_here(kind.path()) ? 11 : 0;
    steps.opened.fetch_add(1);
    if (failure != 0) return failure;
    return test::wait_for(steps.end, 1) ? 0 : 12;
}

// 0 once the last program to let go removed the file and no file of a
// making is left; 4 or 5 otherwise.
int nothing_left(const Kind& kind) {
    if (fs::exists(kind.path())) return 4;
    for (const char* dir : {"topics", "tensors"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(sys::shm_base_dir() / dir, ec))
            if (sys::is_temporary_name(e.path().filename().string())) return 5;
    }
    return 0;
}

class OpeningInASmallShm : public ::testing::TestWithParam<std::tuple<Kind, Situation>> {};

TEST_P(OpeningInASmallShm, TakesNoRoomForASecondCopy) {
    const auto& [kind, situation] = GetParam();
    const int rc = test::run_in_private_shm(shm_size(kind), [&kind, situation] {
        test::Shared<Steps> steps;
        g_steps = &*steps;
        test::Children programs;
        int opening = 1;  // programs that open the file beside its maker
        switch (situation) {
            case Situation::ThereInAFullShm:
                programs.spawn([&] {
                    std::shared_ptr<void> made = kind.open();
                    if (!made) return 20;
                    steps->made.store(1);
                    return test::wait_for(steps->end, 1) ? 0 : 21;
                });
                if (!test::wait_for(steps->made, 1)) return 1;
                if (!test::fill_shm_but(0)) return 2;
                opening = 2;
                for (int i = 0; i < opening; ++i) programs.spawn([&] { return open_and_hold(kind, *steps); });
                break;
            case Situation::MadeMeanwhile:
                if (!test::fill_shm_but(kind.room_for_one)) return 2;
                programs.spawn([&] {
                    if (!test::wait_for(steps->making, 1)) return 30;
                    std::shared_ptr<void> made = kind.open();
                    if (!made) return 31;
                    steps->made.store(1);
                    return test::wait_for(steps->end, 1) ? 0 : 32;
                });
                programs.spawn([&] {
                    sys::making_step_hook.store(let_the_other_make_it);
                    return open_and_hold(kind, *steps);
                });
                break;
            case Situation::OpenedByFourAtOnce:
                if (!test::fill_shm_but(kind.room_for_one)) return 2;
                opening = 4;
                for (int i = 0; i < opening; ++i) {
                    programs.spawn([&] {
                        if (!test::wait_for(steps->start, 1)) return 40;
                        return open_and_hold(kind, *steps);
                    });
                }
                steps->start.store(1);
                break;
        }
        // Every opener holds the one file at once (or failed).
        const bool all = test::wait_for(steps->opened, opening, std::chrono::seconds(20));
        steps->end.store(1);
        for (int code : programs.wait_all()) {
            if (code != 0) return code;
        }
        if (!all) return 3;
        return nothing_left(kind);
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

// The maker stops itself once it holds its first file and the room for it.
void stop_once_held(sys::MakingStep step, const fs::path&) noexcept {
    static std::atomic<bool> stopped{false};
    if (step != sys::MakingStep::Held || stopped.exchange(true)) return;
    g_steps->maker.store(static_cast<int>(::getpid()));
    ::raise(SIGSTOP);
}

class StoppedMakerInASmallShm : public ::testing::TestWithParam<Kind> {};

// A program stopped (Ctrl+Z) while it makes the file holds the room for it:
// another that opens the file meanwhile waits for it only a while, then
// fails saying what held the room; the maker, let go on, makes the file.
TEST_P(StoppedMakerInASmallShm, HoldsTheRoomAndTheOpenerSaysSo) {
    const Kind& kind = GetParam();
    const int rc = test::run_in_private_shm(shm_size(kind), [&kind] {
        test::Shared<Steps> steps;
        g_steps = &*steps;
        if (!test::fill_shm_but(kind.room_for_one)) return 2;
        test::Children programs;
        programs.spawn([&] {
            sys::making_step_hook.store(stop_once_held);
            return open_and_hold(kind, *steps);
        });
        if (!test::wait_for(steps->maker, 1) || !test::came_to_a_stop(steps->maker.load())) return 3;
        const bool opened = kind.open() != nullptr;
        ::kill(steps->maker.load(), SIGCONT);
        const bool made = test::wait_for(steps->opened, 1, std::chrono::seconds(20));
        steps->end.store(1);
        for (int code : programs.wait_all()) {
            if (code != 0) return code;
        }
        if (opened || !made) return 6;
        const std::string held = fmt::format(
            "; for the 2 s this program waited for room, another program making a file in {} held the room "
            "(stopped?)",
            kind.path().parent_path().string());
        if (g_failure.find("No space left on device (os error 28)" + held) == std::string::npos) {
            fprintf(stderr, "the opener failed with: %s\n", g_failure.c_str());
            return 7;
        }
        return nothing_left(kind);
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

// The other maker holds its file, and the room for it, unnamed until told.
void hold_until_told(sys::MakingStep step, const fs::path&) noexcept {
    if (step != sys::MakingStep::Held || g_steps->held.exchange(1) != 0) return;
    (void)test::wait_for(g_steps->go_on, 1, std::chrono::seconds(20));
}

// The maker stops itself once it found the room short and the file unnamed.
void stop_when_room_short(sys::MakingStep step, const fs::path&) noexcept {
    static std::atomic<bool> stopped{false};
    if (step != sys::MakingStep::RoomShort || stopped.exchange(true)) return;
    g_steps->maker.store(static_cast<int>(::getpid()));
    ::raise(SIGSTOP);
}

class MakerStoppedWhileOthersComeAndGo : public ::testing::TestWithParam<Kind> {};

// A program stopped (Ctrl+Z) as it found the room short while another made
// the file, stopped for longer than a maker waits for room, while that other
// program named the file, used it and let it go: going on, it looks at the
// room as it is now, finds it there and makes the file.
TEST_P(MakerStoppedWhileOthersComeAndGo, MakesTheFileOnceTheRoomIsBack) {
    const Kind& kind = GetParam();
    const int rc = test::run_in_private_shm(shm_size(kind), [&kind] {
        test::Shared<Steps> steps;
        g_steps = &*steps;
        if (!test::fill_shm_but(kind.room_for_one)) return 2;
        test::Children other;
        test::Children maker;
        other.spawn([&] {
            sys::making_step_hook.store(hold_until_told);
            std::shared_ptr<void> made = kind.open();
            if (!made) return 20;
            steps->made.store(1);
            return test::wait_for(steps->end, 1) ? 0 : 21;
        });
        if (!test::wait_for(steps->held, 1)) return 3;
        maker.spawn([&] {
            sys::making_step_hook.store(stop_when_room_short);
            return open_and_hold(kind, *steps);
        });
        if (!test::wait_for(steps->maker, 1) || !test::came_to_a_stop(steps->maker.load())) return 4;
        steps->go_on.store(1);
        if (!test::wait_for(steps->made, 1)) return 5;
        steps->end.store(1);
        for (int code : other.wait_all()) {
            if (code != 0) return code;
        }
        if (fs::exists(kind.path())) return 6;
        // The stop lasts past the 2 s a maker waits for room from its look.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ::kill(steps->maker.load(), SIGCONT);
        for (int code : maker.wait_all()) {
            if (code != 0) {
                fprintf(stderr, "the stopped maker failed with: %s\n", g_failure.c_str());
                return code;
            }
        }
        return nothing_left(kind);
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

// At its second look at the room, the maker lets the other program close the
// file whose room it found taken, and goes on once it has.
void let_go_at_the_second_look(sys::MakingStep step, const fs::path&) noexcept {
    static std::atomic<int> looks{0};
    if (step != sys::MakingStep::RoomShort || looks.fetch_add(1) != 1) return;
    g_steps->let_go.store(1);
    (void)test::wait_for(g_steps->closed, 1, std::chrono::seconds(20));
}

// When the holder of a file whose name went closes it: at the maker's second
// look at the room, or well after its first looks (a loaded machine).
enum class Closed { AtTheSecondLook, Late };

void PrintTo(Closed c, std::ostream* os) { *os << (c == Closed::Late ? "Late" : "AtTheSecondLook"); }

class MakerBesideAFileLetGo : public ::testing::TestWithParam<std::tuple<Kind, Closed>> {};

// A file's last holder lets it go: its name goes first, its pages as its
// last descriptor closes. A maker that finds the room short in between, no
// maker under way and no file named, looks again a while, and on while files
// without a name take the room it needs: the room comes back and it makes
// the file.
TEST_P(MakerBesideAFileLetGo, MakesTheFileOnceItsRoomComesBack) {
    const auto& [kind, closed] = GetParam();
    const int rc = test::run_in_private_shm(shm_size(kind), [&kind, closed] {
        test::Shared<Steps> steps;
        g_steps = &*steps;
        if (!test::fill_shm_but(kind.room_for_one)) return 2;
        // All the room left, in a file whose name is gone already.
        const fs::path going = "/dev/shm/going";
        const int fd = ::open(going.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        struct statvfs st {};
        if (fd < 0 || ::fstatvfs(fd, &st) != 0) return 3;
        if (::posix_fallocate(fd, 0, static_cast<off_t>(st.f_bavail * st.f_frsize)) != 0) return 4;
        (void)::unlink(going.c_str());
        test::Children maker;
        maker.spawn([&] {
            ::close(fd);  // the holder's alone
            if (closed == Closed::AtTheSecondLook) sys::making_step_hook.store(let_go_at_the_second_look);
            return open_and_hold(kind, *steps);
        });
        const bool asked = closed == Closed::Late || test::wait_for(steps->let_go, 1, std::chrono::seconds(20));
        if (closed == Closed::Late) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(fd);
        steps->closed.store(1);
        const bool opened = test::wait_for(steps->opened, 1, std::chrono::seconds(20));
        steps->end.store(1);
        for (int code : maker.wait_all()) {
            if (code != 0) {
                fprintf(stderr, "the maker failed with: %s\n", g_failure.c_str());
                return code;
            }
        }
        if (!asked || !opened) return 5;
        return nothing_left(kind);
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

class OpenerBesideAStoppedLastHolder : public ::testing::TestWithParam<Kind> {};

// A program stopped (Ctrl+Z) as the last holder of a file, while it holds it
// alone to remove it, keeps it from every opener for as long as it stays
// stopped: an opener waits for it only a while, then fails saying so, the
// file as it was; once that program goes on and removes it, the file is made
// afresh.
TEST_P(OpenerBesideAStoppedLastHolder, FailsSayingSoAndOpensOnceItWent) {
    const Kind& kind = GetParam();
    const int rc = test::run_in_private_shm(shm_size(kind), [&kind] {
        test::Shared<Steps> steps;
        g_steps = &*steps;
        test::Children maker;
        maker.spawn([&] {
            // Made, then left by a program that ended without letting go.
            const std::shared_ptr<void> made = kind.open();
            if (!made) return 20;
            ::_exit(0);
        });
        for (int code : maker.wait_all()) {
            if (code != 0) return code;
        }
        if (!fs::exists(kind.path())) return 2;
        test::Children holder;
        holder.spawn([&] {
            const int fd = ::open(kind.path().c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 30;
            steps->maker.store(static_cast<int>(::getpid()));
            ::raise(SIGSTOP);
            // Going on: the name goes, then the file with the descriptor.
            (void)::unlink(kind.path().c_str());
            return 0;
        });
        if (!test::wait_for(steps->maker, 1) || !test::came_to_a_stop(steps->maker.load())) return 3;
        const auto start = std::chrono::steady_clock::now();
        const bool opened = kind.open() != nullptr;
        const auto waited = std::chrono::steady_clock::now() - start;
        const bool kept = fs::exists(kind.path());
        ::kill(steps->maker.load(), SIGCONT);
        for (int code : holder.wait_all()) {
            if (code != 0) return code;
        }
        if (opened || !kept) return 4;
        if (waited < std::chrono::seconds(2) || waited > std::chrono::seconds(20)) return 5;
        const std::string said = fmt::format("another program held {} alone for 2 s as it let it go (stopped?)",
                                             kind.path().string());
        if (g_failure.find(said) == std::string::npos) {
            fprintf(stderr, "the opener failed with: %s\n", g_failure.c_str());
            return 6;
        }
        if (!kind.open()) return 7;
        return nothing_left(kind);
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenerBesideAStoppedLastHolder, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    KindsAndCloses, MakerBesideAFileLetGo,
    ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::Values(Closed::AtTheSecondLook, Closed::Late)),
    [](const ::testing::TestParamInfo<std::tuple<Kind, Closed>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Closed::Late ? "_ClosedLate" : "_ClosedAtTheSecondLook");
    });

INSTANTIATE_TEST_SUITE_P(Kinds, MakerStoppedWhileOthersComeAndGo, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Kinds, StoppedMakerInASmallShm, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    KindsAndSituations, OpeningInASmallShm,
    ::testing::Combine(::testing::ValuesIn(kKinds),
                       ::testing::Values(Situation::ThereInAFullShm, Situation::MadeMeanwhile,
                                         Situation::OpenedByFourAtOnce)),
    [](const ::testing::TestParamInfo<std::tuple<Kind, Situation>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + situation_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace tavik

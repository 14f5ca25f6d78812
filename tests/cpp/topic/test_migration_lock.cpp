// The migration lock of a topic header, held by another process: a live
// holder keeps it however long it holds it, one that was killed loses it at
// once, and one that cannot be judged (of another pid namespace, or an
// earlier runtime's, which names nobody) keeps it for a bound and then loses
// it, its late give-back leaving the next holder's lock alone.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "open_topic.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "test_messages.hpp"
#include "topic/migration.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::CmdVel16;

// What a holder process and the test tell each other.
struct Board {
    std::atomic<int> ready{0};    // 1: it holds the lock; 2: no pid namespace could be made; 3: it failed
    std::atomic<pid_t> pid{0};    // the holder's pid here
    std::atomic<int> release{0};  // 1: give the lock back
    std::atomic<int> gave_back{0};
};

// How a holder takes the lock.
enum class Taking : uint8_t {
    AsThisRuntime,     // as a slot growth does
    AsEarlierRuntime,  // the byte alone, naming nobody
};

// A process that takes the migration lock of `h`, in this process's pid
// namespace or in one of its own (a container that shares /dev/shm, where it
// is pid 1), and holds it until it is told to give it back.
class LockHolder {
public:
    LockHolder(TopicHeader& h, bool own_namespace, Taking taking) {
        child_ = ::fork();
        if (child_ != 0) return;
        if (own_namespace && ::unshare(CLONE_NEWPID) != 0) {
            board_->ready.store(2);
            ::_exit(0);
        }
        const pid_t holder = ::fork();
        if (holder == 0) {
            BackendMigrator migrator(h);
            uint8_t free = 0;
            const bool held = taking == Taking::AsThisRuntime ? migrator.lock_for_change()
                                                              : h.migration_lock.compare_exchange_strong(free, 1);
            // Its pid here is known before it says it holds the lock (a pid
            // of 0 would make signal() reach the test's whole process group).
            for (int i = 0; i < 30'000 && board_->pid.load() == 0; ++i) ::usleep(1000);
            board_->ready.store(held && board_->pid.load() != 0 ? 1 : 3);
            if (!held || !test::wait_for(board_->release, 1, 60s)) ::_exit(1);
            if (taking == Taking::AsThisRuntime) {
                migrator.commit_and_unlock();
            } else {
                h.migration_lock.store(0);
            }
            board_->gave_back.store(1);
            ::_exit(0);
        }
        board_->pid.store(holder);
        ::waitpid(holder, nullptr, 0);
        ::_exit(0);
    }
    ~LockHolder() {
        if (const pid_t p = board_->pid.load(); p > 0) {
            ::kill(p, SIGKILL);
            ::kill(p, SIGCONT);
        }
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // 1 once it holds the lock (see Board::ready).
    int ready() {
        test::wait_for(board_->ready, 1, 30s);
        return board_->ready.load();
    }
    void signal(int sig) {
        if (const pid_t p = board_->pid.load(); p > 0) ::kill(p, sig);
    }
    // Killed with SIGKILL, and gone.
    void kill() {
        signal(SIGKILL);
        ::waitpid(child_, nullptr, 0);
        board_->pid.store(0);
    }
    // Tells it to give the lock back; true once it has.
    bool give_back() {
        board_->release.store(1);
        return test::wait_for(board_->gave_back, 1, 30s);
    }

private:
    test::Shared<Board> board_;
    pid_t child_ = -1;
};

// What the holder is.
enum class Holder : uint8_t {
    Lives,             // alive, in this pid namespace
    Killed,            // killed with SIGKILL while it held the lock
    LivesElsewhere,    // alive, in a pid namespace of its own
    StoppedElsewhere,  // stopped with SIGSTOP, in a pid namespace of its own
    EarlierLives,      // alive, an earlier runtime's holder (it names nobody)
    EarlierKilled,     // the same, killed with SIGKILL while it held the lock
};

// Who wants the lock while it is held.
enum class Wanter : uint8_t {
    Growth,        // a slot growth (BackendMigrator::lock_for_change)
    Registration,  // a first send, whose participant claim migrates the mode
    Reader,        // a serialized read that finds the slots unsettled
};

struct Case {
    const char* name;
    Holder holder;
    Wanter wanter;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Whether `wanter` took the lock (and gave it back), trying until `until`.
bool wants(Wanter wanter, Topic<CmdVel16>& topic, std::chrono::steady_clock::time_point until) {
    TopicHeader& h = topic.ring().header();
    for (;;) {
        switch (wanter) {
            case Wanter::Growth: {
                BackendMigrator migrator(h);
                if (migrator.lock_for_change()) {
                    migrator.commit_and_unlock();
                    return true;
                }
                break;
            }
            case Wanter::Registration:
                // Its claim runs the migration check once.
                topic.send(CmdVel16{1, 2});
                return h.migration_lock.load() == 0 && h.backend_mode.load() == kModeSpscShm;
            case Wanter::Reader:
                topic.ring().note_unsettled_slots();
                if (h.migration_lock.load() == 0) return true;
                break;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100us);
    }
}

class HeldMigrationLock : public ::testing::TestWithParam<Case> {};

// A holder that lives keeps the lock however long it holds it (a migration's
// pause, a slot growth on a loaded machine): whoever wants it meanwhile waits
// a bounded time and goes without, and takes it once it is given back. One
// killed while it held it loses it at once.
TEST_P(HeldMigrationLock, IsTakenOverOnlyFromAHolderThatEnded) {
    const Case& c = GetParam();
    auto topic = test::open_topic<CmdVel16>(test::unique_name("miglock"), 8);
    TopicHeader& h = topic.ring().header();
    const bool elsewhere = c.holder == Holder::LivesElsewhere || c.holder == Holder::StoppedElsewhere;
    const bool earlier = c.holder == Holder::EarlierLives || c.holder == Holder::EarlierKilled;
    LockHolder holder(h, elsewhere, earlier ? Taking::AsEarlierRuntime : Taking::AsThisRuntime);
    const int ready = holder.ready();
    if (ready == 2) GTEST_SKIP() << "no pid namespace can be made here";
    ASSERT_EQ(ready, 1);
    ASSERT_EQ(h.migration_lock.load(), 1);
    const auto now = std::chrono::steady_clock::now();

    switch (c.holder) {
        case Holder::Lives:
        case Holder::LivesElsewhere:
        case Holder::EarlierLives:
            // Held longer than any wait of the wanter (a reader's included).
            EXPECT_FALSE(wants(c.wanter, topic, now + (c.wanter == Wanter::Reader ? 1500ms : 0ms)));
            EXPECT_EQ(h.migration_lock.load(), 1);
            ASSERT_TRUE(holder.give_back());
            EXPECT_TRUE(wants(c.wanter, topic, std::chrono::steady_clock::now() + 30s));
            break;
        case Holder::Killed:
            holder.kill();
            EXPECT_TRUE(wants(c.wanter, topic, now + 30s));
            break;
        case Holder::StoppedElsewhere:
        case Holder::EarlierKilled: {
            // Nothing here tells whether it lives: it keeps the lock for a
            // bound, then loses it; a holder that comes back and gives it back
            // late leaves the new holder's lock alone.
            if (c.holder == Holder::StoppedElsewhere) holder.signal(SIGSTOP);
            if (c.holder == Holder::EarlierKilled) holder.kill();
            BackendMigrator migrator(h);
            EXPECT_FALSE(migrator.lock_for_change());
            const auto until = std::chrono::steady_clock::now() + 30s;
            bool taken = false;
            while (!(taken = migrator.lock_for_change()) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(taken);
            if (c.holder == Holder::StoppedElsewhere) {
                holder.signal(SIGCONT);
                ASSERT_TRUE(holder.give_back());
            }
            EXPECT_EQ(h.migration_lock.load(), 1);
            migrator.commit_and_unlock();
            EXPECT_EQ(h.migration_lock.load(), 0);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldMigrationLock,
    ::testing::Values(Case{"a live holder, a slot growth", Holder::Lives, Wanter::Growth},
                      Case{"a live holder, a registration", Holder::Lives, Wanter::Registration},
                      Case{"a live holder, a reader", Holder::Lives, Wanter::Reader},
                      Case{"a killed holder, a slot growth", Holder::Killed, Wanter::Growth},
                      Case{"a killed holder, a registration", Holder::Killed, Wanter::Registration},
                      Case{"a killed holder, a reader", Holder::Killed, Wanter::Reader},
                      Case{"a live holder of another pid namespace, a slot growth", Holder::LivesElsewhere,
                           Wanter::Growth},
                      Case{"a stopped holder of another pid namespace, a slot growth", Holder::StoppedElsewhere,
                           Wanter::Growth},
                      Case{"a live holder of an earlier runtime, a slot growth", Holder::EarlierLives,
                           Wanter::Growth},
                      Case{"a killed holder of an earlier runtime, a slot growth", Holder::EarlierKilled,
                           Wanter::Growth}));

}  // namespace
}  // namespace tavik

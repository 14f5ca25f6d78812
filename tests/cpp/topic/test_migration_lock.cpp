// The migration lock of a topic header, held by another process: a holder
// that gives it back keeps it meanwhile, one that was killed loses it at
// once, and one that does not give it back (stopped or hung, of this pid
// namespace or another, or an earlier runtime's, which names nobody) keeps it
// for a bound and then loses it, with a line naming it; once it resumes it
// commits nothing, and its late give-back leaves the next holder's lock
// alone.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "header_fixture.hpp"
#include "open_topic.hpp"
#include "topic/migration_lock.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "sys/liveness.hpp"
#include "test_messages.hpp"
#include "topic/migration.hpp"
#include "topic/local_state.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::CmdVel16;
using test::Note;

// What a holder process and the test tell each other.
struct Board {
    std::atomic<int> ready{0};    // 1: it holds the lock; 2: no pid namespace could be made; 3: it failed
    std::atomic<pid_t> pid{0};    // the holder's pid here
    std::atomic<int> release{0};  // 1: give the lock back
    std::atomic<int> gave_back{0};
    // What its commit as it gave the lock back gave: the new epoch, 0 when
    // its lock had been taken over.
    std::atomic<uint64_t> committed{~uint64_t{0}};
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
                board_->committed.store(migrator.commit_and_unlock());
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
    uint64_t committed() { return board_->committed.load(); }
    pid_t pid() { return board_->pid.load(); }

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
    Hung,              // alive, in this pid namespace, and never gives it back in time
    Stopped,           // stopped with SIGSTOP, in this pid namespace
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

// A holder that gives the lock back keeps it meanwhile (a migration's pause,
// a slot growth on a loaded machine): whoever wants it meanwhile waits a
// bounded time and goes without, and takes it once it is given back. One
// killed while it held it loses it at once; one that does not give it back
// loses it after a bound.
TEST_P(HeldMigrationLock, IsKeptOnlyByAHolderThatMoves) {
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
        case Holder::EarlierKilled:
        case Holder::Hung:
        case Holder::Stopped: {
            // It keeps the lock for a bound, then loses it with a line naming
            // it; a holder that comes back and gives it back late commits
            // nothing and leaves the new holder's lock alone.
            if (c.holder == Holder::StoppedElsewhere || c.holder == Holder::Stopped) holder.signal(SIGSTOP);
            if (c.holder == Holder::EarlierKilled) holder.kill();
            const pid_t pid = holder.pid();
            const uint64_t epoch = h.epoch.load();
            BackendMigrator migrator(h);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(migrator.lock_for_change("held"));
            const auto until = std::chrono::steady_clock::now() + 30s;
            bool taken = false;
            while (!(taken = migrator.lock_for_change("held")) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            const std::string said = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(taken);
            // The one that took it over committed: every handle reads the
            // header anew.
            EXPECT_EQ(h.epoch.load(), epoch + 1);
            EXPECT_NE(said.find("topic 'held': "), std::string::npos) << said;
            if (c.holder == Holder::EarlierKilled) {
                EXPECT_NE(said.find("a holder that names no process"), std::string::npos) << said;
            } else if (c.holder == Holder::StoppedElsewhere) {
                EXPECT_NE(said.find("of another pid namespace"), std::string::npos) << said;
            } else {
                EXPECT_NE(said.find(fmt::format("process {} of this pid namespace", pid)), std::string::npos) << said;
            }
            if (c.holder != Holder::EarlierKilled) {
                if (c.holder != Holder::Hung) holder.signal(SIGCONT);
                ASSERT_TRUE(holder.give_back());
                EXPECT_EQ(holder.committed(), 0u);
                EXPECT_EQ(h.epoch.load(), epoch + 1);
            }
            EXPECT_EQ(h.migration_lock.load(), 1);
            EXPECT_EQ(migrator.commit_and_unlock(), epoch + 2);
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
                           Wanter::Growth},
                      Case{"a hung holder, a slot growth", Holder::Hung, Wanter::Growth},
                      Case{"a stopped holder, a slot growth", Holder::Stopped, Wanter::Growth}));

// A serialized topic whose migration lock a participant of this pid
// namespace holds while it is stopped: its subscriber receives nothing while
// the holding lasts, then the holding is passed over and the messages waiting
// arrive, in order, each once; the holder, resumed, commits nothing.
TEST(HeldMigrationLock, ASerializedTopicGoesOnOnceAStoppedHolderIsPassedOver) {
    const std::string name = test::unique_name("miglock_serde");
    std::optional<Topic<Note>> sub;
    std::thread([&] {
        sub.emplace(test::open_topic<Note>(name, 8));
        ASSERT_TRUE(sub->ring().ensure_role(false).ok());
    }).join();
    ASSERT_TRUE(sub.has_value());
    auto pub = test::open_topic<Note>(name, 8);
    pub.send(Note{"before"});
    ASSERT_EQ(sub->recv().value_or(Note{}).text, "before");

    TopicHeader& h = pub.ring().header();
    LockHolder holder(h, false, Taking::AsThisRuntime);
    ASSERT_EQ(holder.ready(), 1);
    holder.signal(SIGSTOP);
    for (int i = 0; i < 3; ++i) pub.send(Note{std::to_string(i)});
    testing::internal::CaptureStderr();
    std::vector<std::string> got;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        if (auto m = sub->recv()) got.push_back(m->text);
        std::this_thread::sleep_for(1ms);
    }
    // Nothing while the holding lasts (far below its bound).
    EXPECT_TRUE(got.empty() || std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kStalledHoldMs));
    while (got.size() < 3 && std::chrono::steady_clock::now() - start < 30s) {
        if (auto m = sub->recv()) {
            got.push_back(m->text);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(sub->missed_count(), 0u);
    EXPECT_NE(said.find(fmt::format("topic '{}': process {} of this pid namespace held its migration lock", name,
                                    holder.pid())),
              std::string::npos)
        << said;
    const uint64_t epoch = h.epoch.load();
    holder.signal(SIGCONT);
    ASSERT_TRUE(holder.give_back());
    EXPECT_EQ(holder.committed(), 0u);
    EXPECT_EQ(h.epoch.load(), epoch);
    EXPECT_EQ(h.migration_lock.load(), 0);
    pub.send(Note{"after"});
    EXPECT_EQ(sub->recv().value_or(Note{}).text, "after");
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A topic of plain values whose migration lock a process that never moves
// holds (a stopped holder, or a header that names a sleeping process): two
// subscribers join, the topic stays in its old mode while the holding
// lasts, and once it has been seen held for the lease the lock is taken
// over with a line naming the holder, the epoch moves and the topic takes
// the broadcast mode; every message arrives, whole and in order.
enum class Stuck : uint8_t { Forged, Stopped };
struct PlainCase {
    const char* name;
    Stuck stuck;
    bool keeps_newest;  // a ring that keeps its newest values (pool-backed topics)
};

struct PlainRun {
    std::string topic;
    pid_t holder = 0;
    uint64_t epoch_before = 0;
    uint64_t epoch_after = 0;
    uint8_t mode_after = 0;
    uint8_t lock_after = 1;
    std::vector<int> got[2];
};

TEST(HeldMigrationLock, APlainTopicMovesOnOnceItsHolderIsPassedOver) {
    const PlainCase cases[] = {
        {"forged", Stuck::Forged, false},
        {"stopped", Stuck::Stopped, false},
        {"stopped_newest", Stuck::Stopped, true},
    };
    constexpr size_t kCases = std::size(cases);
    constexpr int kSent = 40;
    test::Shared<std::array<Board, kCases>> boards;
    test::Children holders;
    std::array<PlainRun, kCases> runs;
    std::array<std::optional<Topic<CmdVel16>>, kCases> pubs, firsts;
    for (size_t k = 0; k < kCases; ++k) {
        const PlainCase& c = cases[k];
        PlainRun& run = runs[k];
        run.topic = test::unique_name(std::string("miglock_plain_") + c.name);
        test::take_part(pubs[k], run.topic, true, 16, std::nullopt, c.keeps_newest);
        test::take_part(firsts[k], run.topic, false, 16, std::nullopt, c.keeps_newest);
        TopicHeader& h = pubs[k]->ring().header();
        Board& board = (*boards)[k];
        holders.spawn([&]() -> int {
            board.pid.store(::getpid());
            if (c.stuck == Stuck::Forged) {
                board.ready.store(1);
                for (;;) ::pause();  // named by the header, never moves
            }
            BackendMigrator migrator(h);
            board.ready.store(migrator.lock_for_change() ? 1 : 3);
            for (;;) ::raise(SIGSTOP);  // killed by the test
        });
        ASSERT_TRUE(test::wait_for(board.ready, 1, 30s));
        ASSERT_EQ(board.ready.load(), 1);
        run.holder = board.pid.load();
        if (c.stuck == Stuck::Forged) {
            h.migration_lock.store(1);
            h.migration_lock_holder.store((uint64_t{h.migration_lock_fence.load()} << 32) |
                                          static_cast<uint32_t>(run.holder));
            h.migration_lock_holder_pid_ns.store(sys::own_pid_namespace());
        }
        run.epoch_before = h.epoch.load();
    }

    testing::internal::CaptureStderr();
    std::vector<std::thread> drivers;
    for (size_t k = 0; k < kCases; ++k) {
        drivers.emplace_back([&, k] {
            PlainRun& run = runs[k];
            TopicHeader& h = pubs[k]->ring().header();
            std::optional<Topic<CmdVel16>> second;
            test::take_part(second, run.topic, false, 16, std::nullopt, cases[k].keeps_newest);
            Topic<CmdVel16>* subs[2] = {&*firsts[k], &*second};
            const auto start = std::chrono::steady_clock::now();
            int sent = 0;
            while (std::chrono::steady_clock::now() - start < 12s) {
                if (sent < kSent) pubs[k]->send(CmdVel16{static_cast<double>(sent), -static_cast<double>(sent)});
                ++sent;
                for (int s = 0; s < 2; ++s) {
                    while (auto m = subs[s]->recv()) {
                        run.got[s].push_back(m->angular == -m->linear ? static_cast<int>(m->linear) : -1);
                    }
                }
                if (h.backend_mode.load() == kModePodShm && sent >= kSent &&
                    run.got[0].size() + run.got[1].size() >= 2 * kSent)
                    break;
                std::this_thread::sleep_for(2ms);
            }
            run.epoch_after = h.epoch.load();
            run.mode_after = h.backend_mode.load();
            run.lock_after = h.migration_lock.load();
        });
    }
    for (auto& d : drivers) d.join();
    const std::string said = testing::internal::GetCapturedStderr();
    holders.wait_all(0ms);

    for (size_t k = 0; k < kCases; ++k) {
        SCOPED_TRACE(cases[k].name);
        const PlainRun& run = runs[k];
        EXPECT_EQ(run.mode_after, kModePodShm);
        EXPECT_EQ(run.lock_after, 0);
        EXPECT_GT(run.epoch_after, run.epoch_before);
        EXPECT_NE(said.find(fmt::format("topic '{}': process {} of this pid namespace held its migration lock for",
                                        run.topic, run.holder)),
                  std::string::npos)
            << said;
        for (const auto& got : run.got) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), kSent - 1);
            for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
            EXPECT_GE(got.front(), 0);
        }
    }
}

// A publisher's first send, whose claim calls for another mode, while a
// program stopped as it holds the migration lock keeps it: it waits for no
// holder (a wait sleeps between its looks at the lock, so the joiner's
// thread makes no voluntary switch of the processor) and places its message
// in the topic's mode, whose send routine serves every publisher; the mode
// follows once the lock is given back, and the message arrives.
// Message `k` of the joined types, and the number a received one carries.
template <class T>
T numbered(int k) {
    if constexpr (std::is_same_v<T, Note>) {
        return Note{std::to_string(k)};
    } else {
        return CmdVel16{double(k), 0};
    }
}
int number_of(const Note& m) { return std::stoi(m.text); }
int number_of(const CmdVel16& m) { return static_cast<int>(m.linear); }

template <class T>
class JoiningPublisher : public ::testing::Test {};
using JoinedTypes = ::testing::Types<CmdVel16, Note>;
TYPED_TEST_SUITE(JoiningPublisher, JoinedTypes);

TYPED_TEST(JoiningPublisher, SendsAtOnceWhileAStoppedProgramHoldsTheMigrationLock) {
    using T = TypeParam;
    const std::string name = test::unique_name("miglock_join");
    std::optional<Topic<T>> sub, first, joiner;
    test::take_part(sub, name, false);
    test::take_part(first, name, true);
    first->send(numbered<T>(0));
    TopicHeader& h = first->ring().header();
    ASSERT_EQ(h.backend_mode.load(), kModeSpscShm);
    LockHolder holder(h, false, Taking::AsThisRuntime);
    ASSERT_EQ(holder.ready(), 1);
    holder.signal(SIGSTOP);

    long switches = -1;
    std::thread([&] {
        joiner.emplace(test::open_topic<T>(name, 16));
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        joiner->send(numbered<T>(1));
        ::getrusage(RUSAGE_THREAD, &after);
        switches = after.ru_nvcsw - before.ru_nvcsw;
    }).join();
    EXPECT_LT(switches, 20);
    EXPECT_EQ(joiner->ring().metrics().send_failures.load(), 0u);
    EXPECT_EQ(h.migration_lock.load(), 1);
    EXPECT_EQ(h.backend_mode.load(), kModeSpscShm);

    holder.signal(SIGCONT);
    ASSERT_TRUE(holder.give_back());
    EXPECT_NE(holder.committed(), 0u);
    EXPECT_EQ(h.backend_mode.load(), kModeMpscShm);
    std::vector<int> got;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (got.size() < 2 && std::chrono::steady_clock::now() < until) {
        if (auto m = sub->recv()) {
            got.push_back(number_of(*m));
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1}));
    EXPECT_EQ(sub->missed_count(), 0u);
}

// A subscriber that joins a topic in its single-consumer mode while a
// program stopped inside a change of the ring (which nobody takes over while
// it lives) holds the migration lock cannot move the topic to the mode of
// several subscribers: it reads beside the topic's consumer and takes
// nothing from it (what it reads frees no place the consumer has not read,
// and takes no message's room from it). Once the holder gives the lock back
// without a commit (nothing it did moved the mode), the joiner moves the
// topic to the mode of several subscribers. Each time, the consumer reads
// later than the joiner as the publisher places what the ring has room for
// (try_send refuses the rest); each subscriber receives every message placed
// after it joined, none counted as missed. (While the lock is held, a topic
// of a serialized class is not read at all.)
// A program, stopped as it changes the ring of topic `name` under its
// migration lock (a holding nobody takes over while it lives), that gives
// the lock back once told to, with or without a commit.
template <class T>
class StoppedRingChange {
public:
    explicit StoppedRingChange(const std::string& name) {
        children_.spawn([this, name]() -> int {
            auto t = test::open_topic<T>(name, 16);
            BackendMigrator migrator(t.ring().header());
            board_->pid.store(::getpid());
            const bool held =
                migrator.lock_for_change() && migrator.change_ring(t.ring().region().path(), t.ring().region().fd());
            board_->ready.store(held ? 1 : 3);
            while (board_->release.load() == 0) ::raise(SIGSTOP);
            if (board_->release.load() == 2) {
                board_->committed.store(migrator.commit_and_unlock());
            } else {
                migrator.unlock();
            }
            board_->gave_back.store(1);
            return 0;
        });
    }
    // Once it holds the lock and has stopped.
    bool stopped() {
        int status = 0;
        return test::wait_for(board_->ready, 1, 30s) && board_->ready.load() == 1 &&
               ::waitpid(board_->pid.load(), &status, WUNTRACED) == board_->pid.load();
    }
    // Resumed, it gives the lock back (having committed the mode the counts
    // call for, when `commit`) and ends.
    bool give_back(bool commit = false) {
        board_->release.store(commit ? 2 : 1);
        ::kill(board_->pid.load(), SIGCONT);
        return test::wait_for(board_->gave_back, 1, 30s) && children_.wait_all(30s) == std::vector<int>{0};
    }

private:
    test::Shared<Board> board_;
    test::Children children_;
};

// A topic of 16 slots whose subscriber `first` has read the publisher's
// message `zero`, a program stopped as it changes its ring (`holder`), and a
// subscriber that joined meanwhile (`joiner`). `ready` once all are there.
template <class T>
struct JoinedWhileHeld {
    std::optional<Topic<T>> first, pub, joiner;
    std::optional<StoppedRingChange<T>> holder;
    bool ready = false;
    JoinedWhileHeld(const std::string& name, const T& zero) {
        test::take_part(first, name, false);
        test::take_part(pub, name, true);
        if (!pub->try_send(zero) || !first->recv() || pub->ring().header().backend_mode.load() != kModeSpscShm)
            return;
        holder.emplace(name);
        if (!holder->stopped()) return;
        test::take_part(joiner, name, false);
        ready = true;
    }
    TopicHeader& header() { return pub->ring().header(); }
};

template <class T>
class JoiningSubscriber : public ::testing::Test {};
TYPED_TEST_SUITE(JoiningSubscriber, JoinedTypes);

TYPED_TEST(JoiningSubscriber, TakesNothingFromTheConsumerWhileAStoppedProgramHoldsTheLock) {
    using T = TypeParam;
    JoinedWhileHeld<T> t(test::unique_name("miglock_joining_sub"), numbered<T>(0));
    ASSERT_TRUE(t.ready);
    auto& [first, pub, joiner, holder, ready] = t;
    TopicHeader& h = t.header();
    EXPECT_EQ(h.backend_mode.load(), kModeSpscShm);
    std::vector<int> placed, got_first, got_joiner;
    auto drain = [&](Topic<T>& t, std::vector<int>& got) {
        while (auto m = t.recv()) got.push_back(number_of(*m));
    };
    // 24 messages: the joiner reads after the ninth, the consumer after the
    // `first_reads`th (never: 0), both at the end.
    int next = 1;
    auto send_and_read = [&](int first_reads) {
        for (int i = 1; i <= 24; ++i, ++next) {
            if (pub->try_send(numbered<T>(next))) placed.push_back(next);
            if (i == 9) drain(*joiner, got_joiner);
            if (i == first_reads) drain(*first, got_first);
        }
        drain(*first, got_first);
        drain(*joiner, got_joiner);
    };
    send_and_read(0);
    EXPECT_EQ(h.migration_lock.load(), 1);
    ASSERT_TRUE(holder->give_back());
    EXPECT_EQ(h.backend_mode.load(), kModeSpscShm);
    // The modes of several subscribers never wait for room: the consumer
    // keeps up with the ring's capacity (16).
    send_and_read(13);

    const uint8_t several = std::is_same_v<T, Note> ? kModeFanoutShm : kModePodShm;
    EXPECT_EQ(normalise_mode(h.backend_mode.load()), several);
    EXPECT_GE(placed.size(), 16u);
    EXPECT_EQ(got_first, placed);
    EXPECT_EQ(first->missed_count(), 0u);
    // The joiner also gets what the ring held from where the consumer stood.
    EXPECT_EQ(std::vector<int>(std::find(got_joiner.begin(), got_joiner.end(), 1), got_joiner.end()), placed);
    EXPECT_EQ(joiner->missed_count(), 0u);
}

// A joiner that reads beside the consumer and has read less than it, when
// the holder resumes and commits the mode of several subscribers: it goes on
// from its own position, not from where the consumer freed the ring, and
// receives every message the ring still holds, none counted as missed.
TEST(JoiningSubscriberBehindTheConsumer, GoesOnFromItsOwnPositionInTheModeCommitted) {
    JoinedWhileHeld<CmdVel16> t(test::unique_name("miglock_joiner_behind"), CmdVel16{0, 0});
    ASSERT_TRUE(t.ready);
    auto& [first, pub, joiner, holder, ready] = t;
    std::vector<int> placed, got_first, got_joiner;
    for (int i = 1; i <= 12; ++i) {
        if (pub->try_send(CmdVel16{double(i), 0})) placed.push_back(i);
    }
    ASSERT_EQ(placed.size(), 12u);
    while (auto m = first->recv()) got_first.push_back(static_cast<int>(m->linear));
    ASSERT_GE(pub->ring().header().tail.load(), 8u);  // the consumer freed what it read
    ASSERT_TRUE(holder->give_back(true));
    EXPECT_EQ(pub->ring().header().backend_mode.load(), kModePodShm);
    while (auto m = joiner->recv()) got_joiner.push_back(static_cast<int>(m->linear));
    EXPECT_EQ(got_first, placed);
    placed.insert(placed.begin(), 0);  // the joiner also gets what the ring held
    EXPECT_EQ(got_joiner, placed);
    EXPECT_EQ(joiner->missed_count(), 0u);
}

// A joiner that reads beside the consumer becomes the topic's consumer once
// that one has gone (its place taken back as its handle ends), while the
// holder still holds the lock: it frees the places it reads, so the ring
// never fills for a publisher whose messages it keeps up with.
TEST(JoiningSubscriberBesideTheConsumer, BecomesTheConsumerOnceTheOtherHasGone) {
    JoinedWhileHeld<CmdVel16> t(test::unique_name("miglock_joiner_alone"), CmdVel16{0, 0});
    ASSERT_TRUE(t.ready);
    auto& [first, pub, joiner, holder, ready] = t;
    ASSERT_TRUE(joiner->ring().reads_beside());
    first.reset();  // its thread has ended: its place is taken back at once
    ASSERT_EQ(pub->ring().header().subscriber_count.load(), 1u);
    std::vector<int> got;
    int refused = 0;
    for (int i = 1; i <= 64; ++i) {
        if (!pub->try_send(CmdVel16{double(i), 0})) ++refused;
        if (i % 4 == 0) {
            while (auto m = joiner->recv()) got.push_back(static_cast<int>(m->linear));
        }
    }
    EXPECT_FALSE(joiner->ring().reads_beside());
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(got.size(), 65u);  // and message 0, which the ring held
    EXPECT_EQ(joiner->missed_count(), 0u);
    EXPECT_EQ(pub->ring().header().migration_lock.load(), 1);
}

// Messages above 4096 bytes once encoded (spilled to the topic's pool)
// placed while such a program holds the lock, beside a joiner that could not
// move the mode: once the lock is given back without a commit, the consumer
// reads them first, and the joiner still receives each after it (a
// consumer takes no spilled message over while another subscriber may come
// to it).
TEST(JoiningSubscriberOfASerializedTopic, StillGetsTheSpilledMessagesTheConsumerReadFirst) {
    JoinedWhileHeld<Note> t(test::unique_name("miglock_joining_spilled"), Note{"0"});
    ASSERT_TRUE(t.ready);
    auto& [first, pub, joiner, holder, ready] = t;
    const std::string spilled(5000, 'x');
    std::vector<int> placed;
    for (int i = 1; i <= 8; ++i) {
        if (pub->try_send(Note{std::to_string(i) + spilled})) placed.push_back(i);
    }
    ASSERT_EQ(placed.size(), 8u);
    ASSERT_TRUE(holder->give_back());
    // Each message received whole, by its number.
    auto whole_number = [&](const Note& m) {
        const int n = number_of(m);
        return m.text == std::to_string(n) + spilled || m.text == "0" ? n : -1;
    };
    std::vector<int> got_first, got_joiner;
    while (auto m = first->recv()) got_first.push_back(whole_number(*m));
    while (auto m = joiner->recv()) got_joiner.push_back(whole_number(*m));
    EXPECT_EQ(got_first, placed);
    EXPECT_EQ(first->missed_count(), 0u);
    placed.insert(placed.begin(), 0);  // the joiner also gets what the ring held
    EXPECT_EQ(got_joiner, placed);
    EXPECT_EQ(joiner->missed_count(), 0u);
}

// A commit that leaves the broadcast mode raises the ring's tail to where
// every live subscriber reads, as the claim lines of their slots say, and
// no further than the head; one that cannot tell where a subscriber reads,
// or that leaves another mode, leaves the tail where it is.
struct TailAtCommit {
    const char* what;
    uint8_t mode_left;
    uint32_t publishers;
    std::vector<uint64_t> readings;  // each subscriber's word: position + 1, 0 when not said
    uint64_t tail_after;
};

void PrintTo(const TailAtCommit& c, std::ostream* os) { *os << c.what; }

class CommitLeavingBroadcast : public ::testing::TestWithParam<TailAtCommit> {};

TEST_P(CommitLeavingBroadcast, RaisesTheTailToWhereTheLiveSubscribersRead) {
    const TailAtCommit& c = GetParam();
    test::SharedHeader h;
    h->init(16, 8, true, 64, 64, "CmdVel", 0);
    h->backend_mode.store(c.mode_left);
    h->head.store(200);
    const auto claim = [&](uint8_t slot, uint8_t role) {
        h->participants[slot].pid.store(static_cast<uint32_t>(::getpid()));
        h->participants[slot].roles.store(role);
        h->participants[slot].state.store(kParticipantActive);
        h->role_counter(role).fetch_add(1);
    };
    for (uint8_t i = 0; i < c.publishers; ++i) claim(i, kRolePublisher);
    for (size_t k = 0; k < c.readings.size(); ++k) {
        const auto slot = static_cast<uint8_t>(c.publishers + k);
        claim(slot, kRoleSubscriber);
        claim_lines(*h)[slot].reading.store(c.readings[k]);
    }
    const uint64_t holding = try_take_migration_lock(*h);
    ASSERT_NE(holding, 0u);
    EXPECT_NE(commit_under_migration_lock(*h, holding, h->epoch.load()), 0u);
    EXPECT_NE(h->backend_mode.load(), c.mode_left);
    EXPECT_EQ(h->tail.load(), c.tail_after);
    EXPECT_EQ(h->head.load(), 200u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommitLeavingBroadcast,
    ::testing::Values(TailAtCommit{"the subscriber reads at 190", kModePodShm, 1, {191}, 190},
                      TailAtCommit{"the subscriber has not said", kModePodShm, 1, {0}, 0},
                      TailAtCommit{"no subscriber", kModePodShm, 1, {}, 0},
                      TailAtCommit{"a word past the head", kModePodShm, 1, {1000}, 200},
                      TailAtCommit{"a single consumer's mode left", kModeSpscShm, 2, {191}, 0}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace tavik

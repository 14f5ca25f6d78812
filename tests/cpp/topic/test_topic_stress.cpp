// Topics across real processes under load: forked publishers and
// subscribers on one topic file, each child under a watchdog. Every message a
// subscriber sees must be whole and in order per publisher, never seen twice,
// and every loss must show in the counts.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_env.hpp"
#include "topic/dispatch.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

uint64_t check_word(uint32_t publisher, uint64_t seq, uint64_t k) {
    return (seq * 0x9E3779B97F4A7C15ULL) ^ (uint64_t{publisher} << 48) ^ (k * 0xBF58476D1CE4E5B9ULL);
}

// 32 bytes: co-located slots.
struct SmallStamp {
    uint32_t publisher = 0;
    uint32_t pad = 0;
    uint64_t seq = 0;
    uint64_t check[2] = {};
    static constexpr std::string_view kTypePath = "tavik::test::SmallStamp";
    static constexpr size_t kChecks = 2;
};
// 368 bytes: split slots.
struct LargeStamp {
    uint32_t publisher = 0;
    uint32_t pad = 0;
    uint64_t seq = 0;
    uint64_t check[44] = {};
    static constexpr std::string_view kTypePath = "tavik::test::LargeStamp";
    static constexpr size_t kChecks = 44;
};
static_assert(sizeof(LargeStamp) == 368);

template <class M>
M stamp(uint32_t publisher, uint64_t seq) {
    M m;
    m.publisher = publisher;
    m.seq = seq;
    for (size_t k = 0; k < M::kChecks; ++k) m.check[k] = check_word(publisher, seq, k);
    return m;
}
template <class M>
bool whole(const M& m) {
    for (size_t k = 0; k < M::kChecks; ++k)
        if (m.check[k] != check_word(m.publisher, m.seq, k)) return false;
    return true;
}

constexpr int kMaxPublishers = 4;
constexpr int kMaxSubscribers = 4;

// What the children share with the parent (anonymous shared memory).
struct Board {
    std::atomic<int> ready{0};
    std::atomic<int> go{0};
    struct Result {
        std::atomic<uint64_t> received{0};
        std::atomic<uint64_t> missed{0};
        std::atomic<uint64_t> torn{0};
        std::atomic<uint64_t> out_of_order{0};  // also catches duplicates
        std::atomic<uint64_t> first_seq{UINT64_MAX};
        std::atomic<uint64_t> last_seq{0};
        std::atomic<uint32_t> mode{0};
    } subs[kMaxSubscribers];
    std::atomic<uint64_t> progress{0};  // messages the first subscriber has seen
    std::atomic<int> finished{0};       // subscribers done receiving
};

// A subscriber done receiving keeps its place until the other `n` are done
// too (bounded): the topic's mode follows its subscribers, so none changes it
// under the others while they receive.
void stay_until_all_finished(Board& b, int n) {
    b.finished.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (b.finished.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

class SharedBoard {
public:
    SharedBoard() {
        mem_ = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem_ == MAP_FAILED) throw std::bad_alloc();
        new (mem_) Board();
    }
    ~SharedBoard() { ::munmap(mem_, sizeof(Board)); }
    Board* operator->() { return static_cast<Board*>(mem_); }
    Board& operator*() { return *static_cast<Board*>(mem_); }

private:
    void* mem_;
};

template <class M>
Topic<M> open_or_die(const std::string& name, uint32_t capacity) {
    auto t = Topic<M>::with_capacity(name, capacity);
    if (!t.ok()) ::_exit(70);
    return std::move(t).value();
}

// Waits (bounded) until `n` participants are ready, then for the start.
bool rendezvous(Board& b, int n) {
    b.ready.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (b.go.load() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    (void)n;
    return true;
}

// Sends seq 0..count-1, retrying a full ring (bounded).
template <class M>
int publish(Topic<M>& t, uint32_t id, uint64_t count) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (uint64_t s = 0; s < count; ++s) {
        M m = stamp<M>(id, s);
        int spins = 0;
        while (!t.try_send(m)) {
            if (++spins % 64 == 0) {
                if (std::chrono::steady_clock::now() > deadline) return 71;
                ::sched_yield();
            }
        }
    }
    return 0;
}

// Receives until `total` positions were received or counted missed, or the
// ring stayed quiet for 3 s. The mode noted is the topic's as the first
// message from `mode_from` on came (the topic changes its mode as
// participants come and go).
template <class M>
void subscribe(Topic<M>& t, Board::Result& out, uint64_t total, std::atomic<uint64_t>* progress,
               uint64_t mode_from = 0) {
    uint64_t next[kMaxPublishers] = {};
    uint64_t received = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (received + t.missed_count() < total) {
        auto m = t.recv();
        if (!m) {
            if (std::chrono::steady_clock::now() - quiet_since > 3s) break;
            ::sched_yield();
            continue;
        }
        quiet_since = std::chrono::steady_clock::now();
        ++received;
        if (progress) progress->store(received);
        if (!whole(*m) || m->publisher >= kMaxPublishers) {
            out.torn.fetch_add(1);
            continue;
        }
        if (m->seq < next[m->publisher]) out.out_of_order.fetch_add(1);
        next[m->publisher] = m->seq + 1;
        if (out.first_seq.load() == UINT64_MAX) out.first_seq.store(m->seq);
        out.last_seq.store(m->seq);
        if (out.mode.load() == 0 && m->seq >= mode_from) out.mode.store(t.ring().header().backend_mode.load());
    }
    out.received.store(received);
    out.missed.store(t.missed_count());
}

struct StressCase {
    const char* name;
    int publishers;
    int subscribers;
    uint8_t mode;
    bool lossless;  // single-consumer modes: nothing may be lost
};

template <class M>
void run_stress(const StressCase& c, uint64_t per_publisher, uint32_t capacity) {
    const std::string name = test::unique_name(c.name);
    SharedBoard board;
    const int participants = c.publishers + c.subscribers;
    const uint64_t total = per_publisher * static_cast<uint64_t>(c.publishers);
    std::vector<std::thread> launchers;
    std::vector<int> status(participants, -100);
    for (int i = 0; i < participants; ++i) {
        launchers.emplace_back([&, i] {
            status[i] = test::run_in_child(
                [&, i]() -> int {
                    auto t = open_or_die<M>(name, capacity);
                    const bool publisher = i < c.publishers;
                    if (!t.ring().ensure_role(publisher).ok()) return 72;
                    if (!rendezvous(*board, participants)) return 73;
                    if (publisher) return publish(t, static_cast<uint32_t>(i), per_publisher);
                    // The mode as the first message comes, every participant
                    // there (a publisher cannot have sent all it sends yet).
                    subscribe(t, board->subs[i - c.publishers], total, nullptr);
                    stay_until_all_finished(*board, c.subscribers);
                    return 0;
                },
                30s);
        });
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (board->ready.load() < participants && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    board->go.store(1);
    for (auto& l : launchers) l.join();

    for (int i = 0; i < participants; ++i) EXPECT_EQ(status[i], 0) << c.name << " child " << i;
    for (int s = 0; s < c.subscribers; ++s) {
        auto& r = board->subs[s];
        SCOPED_TRACE(::testing::Message() << c.name << " subscriber " << s);
        EXPECT_EQ(r.torn.load(), 0u);
        EXPECT_EQ(r.out_of_order.load(), 0u);
        EXPECT_EQ(r.received.load() + r.missed.load(), total);
        EXPECT_EQ(r.mode.load(), c.mode);
        if (c.lossless) {
            EXPECT_EQ(r.received.load(), total);
            EXPECT_EQ(r.missed.load(), 0u);
        }
    }
}

class TopicStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(TopicStress, SmallValuesAcrossProcesses) { run_stress<SmallStamp>(GetParam(), 20'000, 256); }
TEST_P(TopicStress, LargeValuesAcrossProcesses) { run_stress<LargeStamp>(GetParam(), 5'000, 64); }

INSTANTIATE_TEST_SUITE_P(Modes, TopicStress,
                         ::testing::Values(StressCase{"spsc", 1, 1, kModeSpscShm, true},
                                           StressCase{"mpsc", 3, 1, kModeMpscShm, true},
                                           StressCase{"broadcast", 2, 2, kModePodShm, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A subscriber in a third process joins a running SpscShm topic: the topic
// migrates to PodShm and neither subscriber loses or repeats a message.
TEST(TopicJoin, ThirdProcessMigratesTheModeWithoutLoss) {
    const std::string name = test::unique_name("join");
    constexpr uint64_t kCount = 30'000;
    constexpr uint32_t kCapacity = 1 << 16;  // no lapping possible
    SharedBoard board;
    int status[3] = {-100, -100, -100};
    std::thread producer([&] {
        status[0] = test::run_in_child(
            [&]() -> int {
                auto t = open_or_die<SmallStamp>(name, kCapacity);
                if (!t.ring().ensure_role(true).ok()) return 72;
                board->ready.fetch_add(1);
                while (board->ready.load() < 2) std::this_thread::yield();
                // The second half waits for the third process to join.
                auto deadline = std::chrono::steady_clock::now() + 20s;
                for (uint64_t s = 0; s < kCount; ++s) {
                    if (s == kCount / 2) {
                        while (board->go.load() == 0)
                            if (std::chrono::steady_clock::now() > deadline) return 74;
                    }
                    while (!t.try_send(stamp<SmallStamp>(0, s)))
                        if (std::chrono::steady_clock::now() > deadline) return 71;
                }
                return 0;
            },
            30s);
    });
    std::thread first([&] {
        status[1] = test::run_in_child(
            [&]() -> int {
                auto t = open_or_die<SmallStamp>(name, kCapacity);
                if (!t.ring().ensure_role(false).ok()) return 72;
                board->ready.fetch_add(1);
                // The mode as the second half comes, the joiner there.
                subscribe(t, board->subs[0], kCount, &board->progress, kCount / 2);
                stay_until_all_finished(*board, 2);
                return 0;
            },
            30s);
    });
    std::thread joiner([&] {
        status[2] = test::run_in_child(
            [&]() -> int {
                auto deadline = std::chrono::steady_clock::now() + 10s;
                while (board->progress.load() < 2'000) {
                    if (std::chrono::steady_clock::now() > deadline) return 74;
                    std::this_thread::yield();
                }
                auto t = open_or_die<SmallStamp>(name, kCapacity);
                if (!t.ring().ensure_role(false).ok()) return 72;
                Board::Result& out = board->subs[1];
                // The mode it moved the topic to, the three of them there.
                out.mode.store(t.ring().header().backend_mode.load());
                board->go.store(1);
                // Receives from wherever it joined up to the last message.
                uint64_t expected = UINT64_MAX;
                uint64_t received = 0;
                auto quiet_since = std::chrono::steady_clock::now();
                while (expected != kCount) {
                    auto m = t.recv();
                    if (!m) {
                        if (std::chrono::steady_clock::now() - quiet_since > 3s) break;
                        ::sched_yield();
                        continue;
                    }
                    quiet_since = std::chrono::steady_clock::now();
                    ++received;
                    if (!whole(*m)) out.torn.fetch_add(1);
                    if (expected != UINT64_MAX && m->seq != expected) out.out_of_order.fetch_add(1);
                    if (expected == UINT64_MAX) out.first_seq.store(m->seq);
                    expected = m->seq + 1;
                    out.last_seq.store(m->seq);
                }
                out.received.store(received);
                out.missed.store(t.missed_count());
                stay_until_all_finished(*board, 2);
                return 0;
            },
            30s);
    });
    producer.join();
    first.join();
    joiner.join();
    for (int s : status) EXPECT_EQ(s, 0);

    auto& a = board->subs[0];
    EXPECT_EQ(a.received.load(), kCount);
    EXPECT_EQ(a.missed.load(), 0u);
    EXPECT_EQ(a.torn.load(), 0u);
    EXPECT_EQ(a.out_of_order.load(), 0u);
    EXPECT_EQ(a.mode.load(), kModePodShm);

    auto& b = board->subs[1];
    EXPECT_EQ(b.torn.load(), 0u);
    EXPECT_EQ(b.out_of_order.load(), 0u);  // a contiguous run, nothing twice
    EXPECT_EQ(b.missed.load(), 0u);
    EXPECT_EQ(b.last_seq.load(), kCount - 1);
    EXPECT_EQ(b.received.load(), kCount - b.first_seq.load());
    EXPECT_EQ(b.mode.load(), kModePodShm);
}

// A producer that claimed a slot and died before it marked it: the consumer
// lets the hole go once it finds that producer ended (whether or not a live
// publisher remains), counts nothing (no message was placed there) and goes
// on.
TEST(TopicJoin, KilledProducersClaimIsEscapedAfterItsLease) {
    struct Case {
        const char* what;
        bool consumer_also_publishes;
    };
    const Case cases[] = {{"no producer left", false}, {"a live publisher remains", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = test::unique_name("escape");
        auto sub = Topic<SmallStamp>::with_capacity(name, 8).value();
        sub.ring().header().lease_ms.store(200);
        if (c.consumer_also_publishes) {
            ASSERT_TRUE(sub.ring().ensure_role(true).ok());
        }
        ASSERT_FALSE(sub.recv().has_value());

        // Sends seq 0, claims the next position and dies holding the claim.
        int dead = test::run_in_child([&]() -> int {
            auto t = open_or_die<SmallStamp>(name, 8);
            if (!t.try_send(stamp<SmallStamp>(1, 0))) return 75;
            auto& head = t.ring().header().head;
            uint64_t h = head.load();
            if (!head.compare_exchange_strong(h, h + 1)) return 76;
            ::_exit(0);
        });
        ASSERT_EQ(dead, 0);
        int after = test::run_in_child([&]() -> int {
            auto t = open_or_die<SmallStamp>(name, 8);
            return t.try_send(stamp<SmallStamp>(2, 2)) ? 0 : 77;
        });
        ASSERT_EQ(after, 0);

        std::vector<uint64_t> seen;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            if (auto m = sub.recv()) {
                EXPECT_TRUE(whole(*m));
                seen.push_back(m->seq);
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
        EXPECT_EQ(seen, (std::vector<uint64_t>{0, 2}));
        EXPECT_EQ(sub.missed_count(), 0u);
    }
}

}  // namespace
}  // namespace tavik

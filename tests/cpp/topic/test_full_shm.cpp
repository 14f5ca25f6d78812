// A full /dev/shm: every topic ring, pool region and log ring is reserved
// when it is created or handed out, so running out of shared memory is an
// ordinary error and never a SIGBUS at the first touch of a page. Each case
// runs in a child whose /dev/shm is a small private tmpfs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log_buffer.hpp"
#include "memory/pool_registry.hpp"
#include "memory/tensor_pool.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "sys/file_space.hpp"
#include "sys/shm_layout.hpp"
#include "test_messages.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using test::CmdVel16;
using test::Note;

constexpr uint64_t KiB = 1024;

// Runs `body` with a private /dev/shm of `bytes`; skips where mounting is not
// permitted. The child's exit status must be 0: a SIGBUS would show as 135.
void expect_in_small_shm(uint64_t bytes, const std::function<int()>& body) {
    const int rc = test::run_in_private_shm(bytes, body);
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

bool mentions_no_space(const TavikError& e) {
    return e.to_string().find("No space left on device") != std::string::npos;
}

TEST(FullShm, TopicLargerThanTheFileSystemIsRefusedAtCreation) {
    expect_in_small_shm(256 * KiB, [] {
        // 1024 slots of 8200 bytes: about 8 MiB.
        auto t = Topic<Note>::with_capacity("big_ring", 1024);
        if (t.ok()) return 1;
        if (!mentions_no_space(t.error())) return 2;
        // Nothing of the refused ring stays behind.
        return std::filesystem::exists(sys::topic_shm_path("big_ring")) ? 3 : 0;
    });
}

TEST(FullShm, TopicsAreCreatedUntilSpaceRunsOutAndEachCreatedOneWorks) {
    expect_in_small_shm(512 * KiB, [] {
        std::vector<Topic<CmdVel16>> topics;
        for (int i = 0; i < 64; ++i) {
            // 4096 co-located slots: 256 KiB + 1664 bytes each.
            auto t = Topic<CmdVel16>::with_capacity("status_" + std::to_string(i), 4096);
            if (!t.ok()) {
                if (!mentions_no_space(t.error())) return 1;
                break;
            }
            topics.push_back(std::move(t).value());
        }
        if (topics.empty() || topics.size() == 64) return 2;
        // Every created ring is backed: writing each of its slots is safe.
        for (auto& t : topics)
            for (int i = 0; i < 4096; ++i) t.send(CmdVel16{double(i), 0});
        return 0;
    });
}

TEST(FullShm, SpillThatCannotBeBackedFailsCleanlyAndSmallMessagesStillFlow) {
    expect_in_small_shm(384 * KiB, [] {
        auto pub = Topic<Note>::with_capacity("grid", 4);
        auto sub = Topic<Note>::with_capacity("grid", 4);
        if (!pub.ok() || !sub.ok()) return 1;
        // Its spill region needs more than is left, and so would a larger slot.
        pub->send(Note{std::string(300 * KiB, 'g')});
        if (pub->ring().metrics().send_failures.load() == 0) return 2;
        pub->send(Note{"small"});
        for (int i = 0; i < 4; ++i) {
            if (auto got = sub->recv()) return got->text == "small" ? 0 : 3;
        }
        return 4;
    });
}

// A /dev/shm mounted without a size (size=0: no limit) tells no room at all
// (its blocks read 0): nothing is refused there for want of room. A message
// that spills (its pool's region reserved) and one that grows the slots
// both arrive.
TEST(FullShm, AFileSystemWithoutASizeRefusesNothing) {
    expect_in_small_shm(0, [] {
        struct statvfs st {};
        if (::statvfs("/dev/shm", &st) != 0 || st.f_blocks != 0) return 1;
        auto pub = Topic<Note>::with_capacity("grid", 4);
        auto sub = Topic<Note>::with_capacity("grid", 4);
        if (!pub.ok() || !sub.ok()) return 2;
        for (const size_t bytes : {size_t{300 * KiB}, size_t{20 * KiB}}) {
            pub->send(Note{std::string(bytes, 'g')});
            auto got = sub->recv();
            if (!got || got->text.size() != bytes) return 3;
        }
        return pub->ring().metrics().send_failures.load() == 0 ? 0 : 4;
    });
}

// Opens each subscriber of `topic` (capacity 16) on a thread of its own and
// receives once: two of them put the topic in fan-out mode.
void subscribe_on_threads_of_their_own(const std::string& topic,
                                       std::initializer_list<std::optional<Topic<Note>>*> subs) {
    for (auto* sub : subs) {
        std::thread t([&] {
            sub->emplace(std::move(Topic<Note>::with_capacity(topic, 16).value()));
            (void)(*sub)->recv();
        });
        t.join();
    }
}

// A fan-out topic with room for one of its two channels: the subscriber of
// that channel gets each message once, in order; every message the other
// does not get is counted once in the publisher's dropped count; a try_send
// reports the message placed (for the one) and counts it too. Once room is
// freed, the refused channel is tried again after a second.
TEST(FullShm, AFanOutTopicWithoutRoomForAChannelPlacesEachMessageOnceAndCountsTheRest) {
    expect_in_small_shm(2048 * KiB, [] {
        std::optional<Topic<Note>> a, b;
        subscribe_on_threads_of_their_own("cams", {&a, &b});
        auto pub = Topic<Note>::with_capacity("cams", 16);
        if (!pub.ok()) return 1;
        const uint64_t channel = 16 * 8200 + 128;
        if (!test::fill_shm_but(channel + channel / 2)) return 2;
        for (int k = 0; k < 6; ++k) pub->send(Note{std::to_string(k)});
        if (!pub->try_send(Note{"6"})) return 3;
        if (pub->ring().local().backend_mode != kModeFanoutShm) return 4;
        if (pub->ring().metrics().send_failures.load() != 7) return 5;
        std::vector<std::string> got_a, got_b;
        for (int i = 0; i < 20; ++i) {
            if (auto m = a->recv()) got_a.push_back(m->text);
            if (auto m = b->recv()) got_b.push_back(m->text);
        }
        // Subscriber endpoint 0's channel is the one written first.
        if (got_a != std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"} || !got_b.empty()) return 6;
        if (a->missed_count() != 0 || b->missed_count() != 0) return 7;
        // Room again: after the second, the next message reaches both.
        ::unlink("/dev/shm/filler");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        pub->send(Note{"7"});
        if (pub->ring().metrics().send_failures.load() != 7) return 8;
        auto last_a = a->recv();
        auto last_b = b->recv();
        return last_a && last_a->text == "7" && last_b && last_b->text == "7" ? 0 : 9;
    });
}

// A subscriber's receive takes no room for a channel its publisher has not
// written: the publisher, refused its channels while /dev/shm was full, has
// its endpoint; room for one channel is freed; both subscribers receive; the
// publisher's next send, a second on, still finds that room and places the
// message in the channel of subscriber endpoint 0.
TEST(FullShm, ASubscriberReceivingBeforeItsChannelWasWrittenLeavesTheRoomToItsPublisher) {
    expect_in_small_shm(2048 * KiB, [] {
        std::optional<Topic<Note>> a, b;
        subscribe_on_threads_of_their_own("cams", {&a, &b});
        auto pub = Topic<Note>::with_capacity("cams", 16);
        if (!pub.ok()) return 1;
        const uint64_t channel = 16 * 8200 + 128;
        if (!test::fill_shm_but(channel / 2)) return 2;
        pub->send(Note{"0"});
        if (pub->ring().local().backend_mode != kModeFanoutShm) return 3;
        if (pub->ring().metrics().send_failures.load() != 2) return 4;
        ::unlink("/dev/shm/filler");
        if (!test::fill_shm_but(channel + channel / 2)) return 5;
        if (a->recv() || b->recv()) return 6;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        pub->send(Note{"1"});
        if (pub->ring().metrics().send_failures.load() != 3) return 7;
        auto got = a->recv();
        return got && got->text == "1" && !b->recv() && a->missed_count() == 0 && b->missed_count() == 0 ? 0 : 8;
    });
}

// A topic that grows into more room than /dev/shm has left is refused
// before it takes any of it: the room stays free all along, never taken for
// a moment (as a reservation that fails midway takes it), so a neighbour's
// writes meanwhile succeed. Its slots for a message its pool cannot take, a
// fan-out channel, and its pool's room for a spilled message; each tried
// kTries times (a reservation that fails midway holds the room a millisecond
// or so: one of them is seen).
constexpr uint64_t kRoomLeft = 6 << 20;
constexpr int kTries = 8;

// What a case makes before /dev/shm is filled, in the child that runs it.
struct Made {
    std::optional<Topic<Note>> publisher;
    std::vector<Topic<Note>> subscribers;
    std::shared_ptr<TensorPool> pool;
    std::optional<Tensor> held;
};

struct NoRoomCase {
    const char* name;
    std::function<void(Made&)> prepare;
    // The growths; true when they were refused as they should be.
    std::function<bool(Made&)> grow;
};

class FullShmGrowth : public ::testing::TestWithParam<NoRoomCase> {};

TEST_P(FullShmGrowth, IsRefusedBeforeItTakesAnyRoom) {
    const NoRoomCase& c = GetParam();
    expect_in_small_shm(32 << 20, [&c] {
        Made made;
        c.prepare(made);
        if (!test::fill_shm_but(kRoomLeft)) return 1;
        std::atomic<bool> done{false};
        std::atomic<uint64_t> least{UINT64_MAX};
        std::thread watch([&] {
            while (!done.load()) {
                struct statvfs st {};
                const uint64_t free_bytes = ::statvfs("/dev/shm", &st) == 0 ? uint64_t{st.f_bavail} * st.f_frsize : 0;
                least.store(std::min(least.load(), free_bytes));
            }
        });
        while (least.load() == UINT64_MAX) std::this_thread::yield();  // watching from before the growth
        const bool refused = c.grow(made);
        done.store(true);
        watch.join();
        if (!refused) return 2;
        // A page of cursors may be taken, never the room itself.
        return least.load() + (64 << 10) >= kRoomLeft ? 0 : 3;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FullShmGrowth,
    ::testing::Values(
        // Messages of 3 MiB whose pool has no free slot: 4 slots of 4 MiB.
        NoRoomCase{"Slots",
                   [](Made& m) {
                       m.pool = *TensorPool::create(pool_id_for_name("grid"), TensorPoolConfig{1 << 20, 1, 64});
                       m.held = *m.pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
                       m.publisher.emplace(std::move(Topic<Note>::with_capacity("grid", 4).value()));
                   },
                   [](Made& m) {
                       for (int k = 0; k < kTries; ++k) m.publisher->send(Note{std::string(3 << 20, 'g')});
                       return m.publisher->ring().metrics().send_failures.load() == kTries &&
                              m.publisher->ring().local().slot_size == 8192;
                   }},
        // Subscribers on threads of their own: a channel of 1024 slots
        // (8 MiB) to each.
        NoRoomCase{"FanoutChannels",
                   [](Made& m) {
                       m.subscribers.reserve(kTries);
                       for (int k = 0; k < kTries; ++k) {
                           std::thread t([&] {
                               m.subscribers.push_back(std::move(Topic<Note>::with_capacity("cams", 1024).value()));
                               (void)m.subscribers.back().recv();
                           });
                           t.join();
                       }
                       m.publisher.emplace(std::move(Topic<Note>::with_capacity("cams", 1024).value()));
                   },
                   [](Made& m) {
                       m.publisher->send(Note{"0"});
                       return m.publisher->ring().local().backend_mode == kModeFanoutShm &&
                              m.publisher->ring().metrics().send_failures.load() == kTries;
                   }},
        NoRoomCase{"PoolRegions", [](Made& m) { m.pool = *TensorPool::create(77, TensorPoolConfig{64 << 20, 16, 64}); },
                   [](Made& m) {
                       for (int k = 0; k < kTries; ++k) {
                           auto big = m.pool->alloc({16 << 20}, TensorDtype::UInt8, Device::cpu());
                           if (big.ok() || big.error().to_string().find("No space left on device") == std::string::npos)
                               return false;
                       }
                       return true;
                   }}),
    [](const ::testing::TestParamInfo<NoRoomCase>& info) { return std::string(info.param.name); });

TEST(FullShm, PoolAllocationBeyondTheFreeSpaceIsAnAllocationFailure) {
    expect_in_small_shm(256 * KiB, [] {
        auto pool = TensorPool::create(77, TensorPoolConfig{64 << 20, 16, 64});
        if (!pool.ok()) return 1;
        auto big = (*pool)->alloc({1 << 20}, TensorDtype::UInt8, Device::cpu());
        if (big.ok()) return 2;
        if (big.error().to_string().find("No space left on device") == std::string::npos) return 3;
        // The slot went back, and what fits is handed out and writable.
        auto small = (*pool)->alloc({64 * KiB}, TensorDtype::UInt8, Device::cpu());
        if (!small.ok()) return 4;
        auto bytes = (*pool)->data_slice_mut(*small);
        if (!bytes.ok()) return 5;
        std::fill(bytes->begin(), bytes->end(), uint8_t{7});
        (*pool)->release_ref(*small);
        return (*pool)->stats().allocated_slots == 0 ? 0 : 6;
    });
}

TEST(FullShm, PoolWhoseHeaderCannotBeBackedIsNotCreated) {
    expect_in_small_shm(32 * KiB, [] {
        // 1024 slot records need 57 KiB of header and table.
        auto pool = TensorPool::create(78, TensorPoolConfig{1 << 20, 1024, 64});
        if (pool.ok()) return 1;
        if (pool.error().to_string().find("No space left on device") == std::string::npos) return 2;
        return 0;
    });
}

// /dev/shm fills up at the Nth reservation of a program that sends through
// topics of every kind, for each N in turn: that reservation, and every one
// after it, fails where it needs a page that is not there yet. Whatever step
// met it, the program does not die: each step does its work, or raises, or
// counts what it could not place (a message neither received nor counted
// anywhere is a fault), and every ring file (a topic's ring, a log ring)
// ends with all of its pages reserved, whatever growth was refused, so that
// no write into it can meet a page that is not there. A run of reservations
// of one size in a row (the cursor pages of a subscriber's fan-out
// channels, one per publisher endpoint) is failed at its first.
struct Reservations {
    static constexpr int kMost = 512;
    int count = 0;
    uint64_t sizes[kMost] = {};
};
Reservations* g_reservations = nullptr;
int g_fail_at = 0;  // 0: none

int fill_at_the_nth(int, uint64_t, uint64_t len) noexcept {
    const int n = ++g_reservations->count;
    if (n <= Reservations::kMost) g_reservations->sizes[n - 1] = len;
    if (n == g_fail_at) (void)test::fill_shm_but(0);
    return 0;
}

// Steps of the program that did not do their work and did not say so, and
// the number that did their work whole.
struct Silent {
    std::vector<std::string> steps;
    int whole = 0;
    void note(const std::string& step) { steps.push_back(step); }
};

// Sends `m` to `subs`: each that has joined the topic (a subscriber whose
// first receive could not have what joining needs joins at a later one, and
// is owed only what is sent after) receives it, or the publisher counts it,
// or the subscriber counts it as missed.
template <class T>
void placed_or_counted(const char* step, Topic<T>& pub, std::vector<Topic<T>*> subs, const T& m, Silent& silent) {
    const uint64_t failed = pub.ring().metrics().send_failures.load();
    std::vector<uint64_t> missed;
    std::vector<bool> joined;
    for (auto* sub : subs) {
        missed.push_back(sub->missed_count());
        if (!sub->ring().local().is_subscriber()) (void)sub->recv();
        joined.push_back(sub->ring().local().is_subscriber());
    }
    pub.send(m);
    uint64_t unreached = 0;
    int received = 0;
    for (size_t i = 0; i < subs.size(); ++i) {
        const bool got = subs[i]->recv().has_value();
        received += got ? 1 : 0;
        if (!got && joined[i] && subs[i]->missed_count() == missed[i]) ++unreached;
    }
    if (unreached > pub.ring().metrics().send_failures.load() - failed) silent.note(step);
    if (received == static_cast<int>(subs.size())) ++silent.whole;
}

// The program. Threads of its own hold the subscribers of a fan-out topic.
void send_through_every_kind(Silent& silent) {
    const uint64_t page = sys::page_size();
    // A log ring, and an entry written into it.
    auto logs = SharedLogBuffer::open_at_with_capacity(sys::shm_base_dir() / "step_logs", 64);
    if (logs.ok()) {
        (*logs)->push(LogEntry{"t", 1, "node", LogType::Info, std::nullopt, "entry", 0, 0});
        ++silent.whole;
    }
    // Plain values.
    auto pub = Topic<CmdVel16>::with_capacity("plain", 64);
    auto sub = Topic<CmdVel16>::with_capacity("plain", 64);
    if (pub.ok() && sub.ok()) {
        (void)sub->recv();
        placed_or_counted("plain", *pub, {&*sub}, CmdVel16{1, 2}, silent);
    }
    // Serialized: inline, spilled to the topic's pool, and a later opener
    // that asks for a larger ring than the file has.
    auto notes = Topic<Note>::with_capacity("notes", 16);
    auto reader = Topic<Note>::with_capacity("notes", 16);
    if (notes.ok() && reader.ok()) {
        (void)reader->recv();
        placed_or_counted("inline", *notes, {&*reader}, Note{"small"}, silent);
        placed_or_counted("spilled", *notes, {&*reader}, Note{std::string(20000, 's')}, silent);
        auto wider = Topic<Note>::with_capacity("notes", 1024);
        if (wider.ok()) placed_or_counted("wider", *wider, {&*reader}, Note{"wide"}, silent);
    }
    // Slots that grow: the topic's pool has one slot, taken.
    std::shared_ptr<TensorPool> full_pool;
    std::optional<Tensor> taken;
    if (auto p = TensorPool::create(pool_id_for_name("grows"), TensorPoolConfig{1 << 20, 1, 64}); p.ok()) {
        full_pool = *p;
        if (auto t = full_pool->alloc({64}, TensorDtype::UInt8, Device::cpu()); t.ok()) taken.emplace(std::move(*t));
    }
    auto grows = Topic<Note>::with_capacity("grows", 16);
    auto grown = Topic<Note>::with_capacity("grows", 16);
    if (grows.ok() && grown.ok() && taken) {
        (void)grown->recv();
        placed_or_counted("growth", *grows, {&*grown}, Note{std::string(20000, 'g')}, silent);
    }
    // Fan-out: two subscribers on threads of their own; a small message and
    // one its pool cannot take, for which each channel grows.
    std::vector<Topic<Note>> fans;
    fans.reserve(2);
    for (int i = 0; i < 2; ++i) {
        std::thread t([&] {
            if (auto f = Topic<Note>::with_capacity("grows", 16); f.ok()) {
                (void)f->recv();
                fans.push_back(std::move(*f));
            }
        });
        t.join();
    }
    if (grows.ok() && fans.size() == 2) {
        placed_or_counted("fan-out", *grows, {&fans[0], &fans[1]}, Note{"fan"}, silent);
        placed_or_counted("channel growth", *grows, {&fans[0], &fans[1]}, Note{std::string(60000, 'c')}, silent);
    }
    // A pool's region, written.
    if (auto pool = TensorPool::create(77, TensorPoolConfig{8 << 20, 16, 64}); pool.ok()) {
        if (auto t = (*pool)->alloc({4 * page}, TensorDtype::UInt8, Device::cpu()); t.ok()) {
            if (auto bytes = (*pool)->data_slice_mut(*t); bytes.ok()) {
                std::fill(bytes->begin(), bytes->end(), uint8_t{1});
                ++silent.whole;
            }
            (*pool)->release_ref(*t);
        }
    }
}

// Ring files (a topic's, a log ring) whose pages are not all reserved.
std::vector<std::string> rings_not_reserved() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sys::shm_base_dir(), ec)) {
        const std::string name = e.path().filename().string();
        const std::string dir = e.path().parent_path().filename().string();
        const bool ring = (dir == "topics" && !name.ends_with(".meta") && !name.ends_with("_fanout")) ||
                          name == "step_logs";
        struct stat st {};
        if (!ring || ::lstat(e.path().c_str(), &st) != 0) continue;
        const uint64_t pages = (static_cast<uint64_t>(st.st_size) + 4095) / 4096 * 4096;
        if (static_cast<uint64_t>(st.st_blocks) * 512 < pages) out.push_back(name);
    }
    return out;
}

// The program, with /dev/shm filled at reservation `fail_at` (0: never): 0
// when no step was silent and every ring file has its pages; with no
// reservation failed, every step must have done its work whole.
int every_kind_filled_at(int fail_at) {
    g_fail_at = fail_at;
    // Its topics' pools, small: the spilled message's, and one of a single
    // slot, taken, for the topic whose slots grow.
    auto spills = TensorPool::create(pool_id_for_name("notes"), TensorPoolConfig{1 << 20, 4, 64});
    if (!spills.ok()) return 3;
    sys::reservation_hook.store(fill_at_the_nth);
    Silent silent;
    send_through_every_kind(silent);
    sys::reservation_hook.store(nullptr);
    for (const auto& step : silent.steps)
        fprintf(stderr, "filled at reservation %d: %s: silent\n", fail_at, step.c_str());
    const std::vector<std::string> rings = rings_not_reserved();
    for (const auto& ring : rings)
        fprintf(stderr, "filled at reservation %d: %s has pages not reserved\n", fail_at, ring.c_str());
    if (!silent.steps.empty() || !rings.empty()) return 1;
    return fail_at == 0 && silent.whole != 9 ? 2 : 0;
}

TEST(FullShm, EveryStepRaisesOrCountsWhateverReservationFindsNoRoom) {
    test::Shared<Reservations> made;
    g_reservations = &*made;
    const int whole = test::run_in_private_shm(16 << 20, [] { return every_kind_filled_at(0); });
    if (whole == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    ASSERT_EQ(whole, 0);
    const int count = std::min(made->count, Reservations::kMost);
    ASSERT_GT(count, 10) << "the program made fewer reservations than it should";
    std::vector<uint64_t> sizes(made->sizes, made->sizes + count);
    for (int n = 1; n <= count; ++n) {
        if (n > 1 && sizes[n - 1] == sizes[n - 2]) continue;
        made->count = 0;
        EXPECT_EQ(test::run_in_private_shm(16 << 20, [n] { return every_kind_filled_at(n); }), 0)
            << "with /dev/shm filled at reservation " << n;
    }
}

}  // namespace
}  // namespace tavik

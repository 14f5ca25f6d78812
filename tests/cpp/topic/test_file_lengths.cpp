// A topic file's length only grows, and only with its new pages reserved, in
// one step: an opener or a growth held at its step on the file while another
// program grows it shortens nothing, and a program that asks more of the file
// than it has (an opener of a larger capacity) neither takes room for it nor
// leaves the file longer. Each case runs in a child whose /dev/shm is a
// private tmpfs, with room to spare or filled to the last page once the
// held program is stopped; its programs are forked from there. The held
// program stops itself (SIGSTOP) at its first reservation on the topic's
// file (only one that would lengthen it, where it says so), and goes on once
// the others have done what the case does meanwhile.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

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

namespace fs = std::filesystem;
using test::Note;

constexpr uint64_t MiB = 1 << 20;
constexpr const char* kTopic = "grid";
// A message no 8 KiB slot holds and the topic's pool cannot take: the slots
// grow to 1 MiB for it (16 of them: a file of 16.8 MB).
constexpr size_t kLarge = 700'000;
// One that slots of 32 KiB hold.
constexpr size_t kMedium = 20'000;

// What the programs of a case tell each other, in memory they share.
struct Steps {
    std::atomic<int> held{0};     // the pid of the held program, once it stopped itself
    std::atomic<int> stepped{0};  // the held program did what it was held in (1: well, 2: it failed)
    std::atomic<int> end{0};      // every program may end
};
Steps* g_steps = nullptr;

// Where the held program stops: at its first reservation on the topic file,
// or at its first one that would lengthen it.
bool g_only_lengthening = false;

int stop_at_the_topic_file(int fd, uint64_t offset, uint64_t len) noexcept {
    struct stat file {}, topic {};
    if (g_steps->held.load() != 0 || ::fstat(fd, &file) != 0 ||
        ::stat(sys::topic_shm_path(kTopic).c_str(), &topic) != 0 || file.st_ino != topic.st_ino)
        return 0;
    if (g_only_lengthening && offset + len <= static_cast<uint64_t>(file.st_size)) return 0;
    g_steps->held.store(static_cast<int>(::getpid()));
    ::raise(SIGSTOP);
    return 0;
}

std::string text_of(char fill, size_t bytes) { return std::string(bytes, fill); }

uint64_t file_length() {
    struct stat st {};
    return ::stat(sys::topic_shm_path(kTopic).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The topic's programs before the held one comes: its pool, given one slot
// and that slot taken, so that a large message makes the slots grow; its
// publisher; and a subscriber, joined.
struct World {
    std::shared_ptr<TensorPool> pool;
    std::optional<Tensor> held_slot;
    std::optional<Topic<Note>> publisher;
    std::optional<Topic<Note>> subscriber;
};

// What the held program does: opens the topic with a larger capacity than
// its file has, or sends a message its slots must grow for.
enum class Held { OpenerOfALargerCapacity, Grower };
// What the others do while it is held.
enum class Meanwhile { GrowTheSlots, Nothing };
enum class Room { Roomy, Full };

struct Case {
    const char* name;
    Held held;
    Meanwhile meanwhile;
};

const Case kCases[] = {
    // An opener that read the file's length; a growth meanwhile.
    {"OpenerBesideAGrowth", Held::OpenerOfALargerCapacity, Meanwhile::GrowTheSlots},
    // Two growths: the held one for smaller slots.
    {"TwoGrowths", Held::Grower, Meanwhile::GrowTheSlots},
    // An opener of a larger capacity alone.
    {"OpenerOfALargerCapacity", Held::OpenerOfALargerCapacity, Meanwhile::Nothing},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The held program: 0 once it did its step well and every program may end.
int held_program(Held held) {
    g_only_lengthening = held == Held::Grower;
    sys::reservation_hook.store(stop_at_the_topic_file);
    bool well = false;
    if (held == Held::OpenerOfALargerCapacity) {
        auto opened = Topic<Note>::with_capacity(kTopic, 1024);
        if (!opened.ok()) fprintf(stderr, "the held opener: %s\n", opened.error().to_string().c_str());
        well = opened.ok();
        g_steps->stepped.store(well ? 1 : 2);
        return test::wait_for(g_steps->end, 1, std::chrono::seconds(60)) && well ? 0 : 10;
    }
    auto grower = Topic<Note>::with_capacity(kTopic, 16);
    if (!grower.ok()) return 11;
    grower->send(Note{text_of('m', kMedium)});
    well = grower->ring().metrics().send_failures.load() == 0;
    g_steps->stepped.store(well ? 1 : 2);
    return test::wait_for(g_steps->end, 1, std::chrono::seconds(60)) && well ? 0 : 12;
}

// Every message the subscriber can still receive, in order, each whole: the
// texts' first bytes and lengths.
std::string received_all(Topic<Note>& subscriber) {
    std::string seen;
    while (auto got = subscriber.recv()) {
        const char first = got->text.empty() ? '?' : got->text[0];
        const bool whole = got->text == text_of(first, got->text.size());
        seen += whole ? first : '!';
    }
    return seen;
}

class HeldAtItsStepOnTheFile : public ::testing::TestWithParam<std::tuple<Case, Room>> {};

TEST_P(HeldAtItsStepOnTheFile, ShortensNothingAndTakesNoRoomItDoesNotNeed) {
    const auto& [c, room] = GetParam();
    const int rc = test::run_in_private_shm(48 * MiB, [c = c, room = room]() -> int {
        test::Shared<Steps> steps;
        g_steps = &*steps;
        World w;
        auto pool = TensorPool::create(pool_id_for_name(kTopic), TensorPoolConfig{MiB, 1, 64});
        if (!pool.ok()) return 1;
        w.pool = *pool;
        w.held_slot = *w.pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
        w.publisher.emplace(std::move(Topic<Note>::with_capacity(kTopic, 16).value()));
        w.subscriber.emplace(std::move(Topic<Note>::with_capacity(kTopic, 16).value()));
        if (w.subscriber->recv()) return 2;  // joined
        const uint64_t made = file_length();

        test::Children programs;
        programs.spawn([held = c.held] { return held_program(held); });
        if (!test::wait_until([&] { return steps->held.load() != 0; }) || !test::came_to_a_stop(steps->held.load()))
            return 3;
        std::string sent;
        if (c.meanwhile == Meanwhile::GrowTheSlots) {
            w.publisher->send(Note{text_of('a', kLarge)});
            if (w.publisher->ring().local().slot_size != MiB) return 4;
            sent += 'a';
        }
        const uint64_t grown = file_length();
        if (room == Room::Full && !test::fill_shm_but(0)) return 5;
        ::kill(steps->held.load(), SIGCONT);
        if (!test::wait_until([&] { return steps->stepped.load() != 0; }, std::chrono::seconds(30))) return 6;
        // The held program's message, where it sent one.
        if (c.held == Held::Grower) sent += 'm';
        // The ring's slots written again, past where a shortened file would
        // end, up to its 16 messages.
        const size_t size = c.meanwhile == Meanwhile::GrowTheSlots ? kLarge : 100;
        for (char fill = 'b'; fill < 'b' + 14; ++fill) {
            w.publisher->send(Note{text_of(fill, size)});
            sent += fill;
        }
        const std::string got = received_all(*w.subscriber);
        const uint64_t after = file_length();
        // Another program opens the topic as it is now.
        test::Children later;
        later.spawn([] { return Topic<Note>::with_capacity(kTopic, 16).ok() ? 0 : 1; });
        const int opened_later = later.wait_all()[0];
        steps->end.store(1);
        for (int code : programs.wait_all()) {
            if (code != 0) return code;
        }
        if (w.publisher->ring().metrics().send_failures.load() != 0) return 7;
        if (got != sent || w.subscriber->missed_count() != 0) {
            fprintf(stderr, "sent %s, received %s (%llu missed)\n", sent.c_str(), got.c_str(),
                    static_cast<unsigned long long>(w.subscriber->missed_count()));
            return 8;
        }
        // The file as long as its growths made it: never shorter, and no
        // longer for an opener that asked more of it.
        if (after != grown || (c.meanwhile == Meanwhile::Nothing && grown != made)) {
            fprintf(stderr, "the file was %llu bytes, then %llu, and is %llu\n", static_cast<unsigned long long>(made),
                    static_cast<unsigned long long>(grown), static_cast<unsigned long long>(after));
            return 9;
        }
        return opened_later;
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(
    CasesAndRoom, HeldAtItsStepOnTheFile,
    ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(Room::Roomy, Room::Full)),
    [](const ::testing::TestParamInfo<std::tuple<Case, Room>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Room::Full ? "_InAFullShm" : "_InARoomyShm");
    });

}  // namespace
}  // namespace tavik

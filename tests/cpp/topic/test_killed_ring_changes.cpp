// A slot growth killed inside its change of the ring (the holding others
// wait for while its holder lives): the next participant takes the holding
// over once the holder has ended, even while a fork() child the holder made
// inside the holding lives, and a growth killed before it moved the slots
// delivers no message read through the stride it published and never used,
// nor keeps the pool room of a spilled message it left unread; one killed
// inside its move of the slots is finished by the participant that takes it
// over. A publisher that only sends takes such a holding over as a receive
// does, whichever call it sends with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "memory/pool_registry.hpp"
#include "open_topic.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "test_messages.hpp"
#include "topic/geometry.hpp"
#include "topic/migration_lock.hpp"
#include "topic/slot_growth.hpp"
#include "topic/stop_point.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::Note;

// What the growing process and the test tell each other.
struct Board {
    std::atomic<int> ready{0};    // 1: set up (3: it failed)
    std::atomic<int> go{0};       // 1: grow
    std::atomic<int> inside{0};   // 1: at its stop point (and its fork child is up)
    std::atomic<int> leave{0};    // 1: the fork child may end
    std::atomic<pid_t> grower{0};
    std::atomic<pid_t> child{0};  // its fork child
};

Board* g_board = nullptr;
StopPoint g_at = StopPoint::GrowthSlotSize;
bool g_fork = false;

// At the stop point: makes a fork() child that lives on (a program forking
// without exec while another of its threads grows the slots), then waits
// there to be killed; or is killed at once.
void at_stop(StopPoint p) noexcept {
    if (p != g_at) return;
    if (!g_fork) ::raise(SIGKILL);
    const pid_t pid = ::fork();
    if (pid == 0) {
        g_board->child.store(::getpid());
        test::wait_for(g_board->leave, 1, 30s);
        ::_exit(0);
    }
    while (g_board->child.load() == 0) std::this_thread::sleep_for(100us);
    g_board->inside.store(1);
    for (;;) ::pause();
}

// A process that grows the slots of the serialized topic `name` for messages
// of `needed` bytes and is killed at `at` (see at_stop).
void spawn_grower(test::Children& children, Board& board, const std::string& name, StopPoint at, bool fork_child,
                  uint64_t needed) {
    children.spawn([&board, name, at, fork_child, needed] {
        g_board = &board;
        board.grower.store(::getpid());
        g_at = at;
        g_fork = fork_child;
        Topic<Note> grower = test::open_topic<Note>(name, 4);
        if (!grower.ring().ensure_role(true).ok()) {
            board.ready.store(3);
            return 3;
        }
        board.ready.store(1);
        if (!test::wait_for(board.go, 1, 30s)) return 4;
        set_stop_hook(at_stop);
        (void)auto_grow_slot_size(grower.ring(), needed);
        return 5;  // never reached: killed at its stop point
    });
}

// Lets the grower grow once it is set up.
void start(Board& board) {
    ASSERT_TRUE(test::wait_for(board.ready, 1, 30s));
    ASSERT_EQ(board.ready.load(), 1);
    board.go.store(1);
}

// A message sent now is the next one received.
void expect_passes(Topic<Note>& pub, Topic<Note>& sub, const std::string& text) {
    EXPECT_TRUE(pub.try_send(Note{text}));
    std::optional<Note> got;
    for (int tries = 0; tries < 1000 && !got; ++tries) {
        got = sub.recv();
        if (!got) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, text);
}

TEST(KilledRingChange, IsTakenOverWhileAForkChildOfItsHolderLives) {
    const std::string name = test::unique_name("ring_change_fork_child");
    std::optional<Topic<Note>> pub, sub;
    test::take_part(pub, name, true, 4, uint64_t{64});
    test::take_part(sub, name, false, 4, uint64_t{64});
    test::Shared<Board> board;
    // The fork child ends with the test, whatever its outcome.
    struct EndChild {
        Board& board;
        ~EndChild() {
            board.leave.store(1);
            if (const pid_t child = board.child.load(); child > 0) ::kill(child, SIGKILL);
        }
    } end_child{*board};
    test::Children children;
    spawn_grower(children, *board, name, StopPoint::GrowthSlotSize, true, 100);
    start(*board);
    ASSERT_TRUE(test::wait_for(board->inside, 1, 30s));
    // The holder ends; the child it forked inside its holding lives on.
    ::kill(board->grower.load(), SIGKILL);
    ASSERT_EQ(children.wait_all(30s), std::vector<int>{128 + SIGKILL});
    const pid_t child = board->child.load();
    ASSERT_EQ(::kill(child, 0), 0);

    const auto grown = auto_grow_slot_size(pub->ring(), 200);
    ASSERT_TRUE(grown.ok()) << grown.error().to_string();
    EXPECT_TRUE(*grown);
    EXPECT_GT(pub->ring().header().slot_size.load(), 200u);
    EXPECT_EQ(::kill(child, 0), 0);  // it still lived through the growth

    expect_passes(*pub, *sub, std::string(180, 'g'));
}

// The texts `sub` receives until 20 of its receives found nothing.
std::vector<std::string> read_until_quiet(Topic<Note>& sub) {
    std::vector<std::string> got;
    for (int empty = 0; empty < 20;) {
        if (auto m = sub.recv()) {
            got.push_back(m->text);
        } else {
            ++empty;
            std::this_thread::sleep_for(1ms);
        }
    }
    return got;
}

// How a publisher sends: send() (placed when its sent count grows),
// try_send(), or send_blocking() with a short timeout.
enum class SendCall { Send, TrySend, SendBlocking };

bool send_by(Topic<Note>& pub, SendCall call, const Note& m) {
    switch (call) {
        case SendCall::Send: {
            const uint64_t before = pub.ring().local().messages_sent;
            pub.send(m);
            return pub.ring().local().messages_sent > before;
        }
        case SendCall::TrySend: return pub.try_send(m);
        case SendCall::SendBlocking: return pub.send_blocking(m, 10ms) == ops::BlockingSend::Sent;
    }
    return false;
}

using StepAndCall = std::tuple<StopPoint, SendCall>;
class KilledGrowthMetBySends : public ::testing::TestWithParam<StepAndCall> {};

// A growth killed at any step of its change of the ring left the slots
// unsettled, which every serialized send refuses; a publisher whose
// subscriber does not read meanwhile (no receive judges the holding) takes
// the holding over itself as its sends go on, and places its message. The
// subscriber then receives it, and what the ring held before is received or
// counted as missed.
TEST_P(KilledGrowthMetBySends, ArePlacedOnceTheGrowerIsTakenOver) {
    const auto [at, call] = GetParam();
    const std::string name = test::unique_name("ring_change_killed_sends");
    std::optional<Topic<Note>> pub, sub;
    test::take_part(pub, name, true, 4, uint64_t{64});
    test::take_part(sub, name, false, 4, uint64_t{64});
    ASSERT_FALSE(sub->recv().has_value());
    for (const char* text : {"before 0", "before 1"}) ASSERT_TRUE(pub->try_send(Note{text}));

    test::Shared<Board> board;
    test::Children children;
    spawn_grower(children, *board, name, at, false, 100);
    start(*board);
    ASSERT_EQ(children.wait_all(30s), std::vector<int>{128 + SIGKILL});
    TopicHeader& h = pub->ring().header();
    ASSERT_EQ(h.migration_lock.load(), 1);

    // Only sends, for a while far beyond any judgement of the holder.
    const Note after{"after the growth"};
    bool placed = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!placed && std::chrono::steady_clock::now() < until) {
        placed = send_by(*pub, call, after);
        if (!placed) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(placed) << "the sends never placed a message while the killed grower's holding stood";
    EXPECT_EQ(h.migration_lock.load(), 0);
    EXPECT_EQ(h.growth_from_slot_size.load(), 0u);

    const std::vector<std::string> got = read_until_quiet(*sub);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), after.text);
    EXPECT_EQ(got.size() + sub->missed_count(), 3u);
    expect_passes(*pub, *sub, "goes on");
}

std::string step_and_call_name(const ::testing::TestParamInfo<StepAndCall>& info) {
    const StopPoint at = std::get<0>(info.param);
    const std::string step = at == StopPoint::GrowthSlotSize         ? "SlotSize"
                             : at == StopPoint::GrowthWaitForWriters ? "WaitForWriters"
                             : at == StopPoint::GrowthMoveSlots      ? "MoveSlots"
                                                                     : "SlotMoved";
    static const char* const calls[] = {"Send", "TrySend", "SendBlocking"};
    return step + calls[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledGrowthMetBySends,
                         ::testing::Combine(::testing::Values(StopPoint::GrowthSlotSize, StopPoint::GrowthWaitForWriters,
                                                              StopPoint::GrowthMoveSlots, StopPoint::GrowthSlotMoved),
                                            ::testing::Values(SendCall::Send, SendCall::TrySend,
                                                              SendCall::SendBlocking)),
                         step_and_call_name);

// The text of a message whose slot, read with the stride the growth
// published, is taken for the slot of position `at`: there, eight bytes that
// read as its published sequence word, a length, and the encoding of
// `forged` (the encoding of a Note is a u64 length and the bytes).
std::string planted_text(size_t offset, uint64_t at, const std::string& forged, size_t size) {
    std::string text(size, 'p');
    const uint64_t word = at + 1;
    const uint64_t encoded = 8 + forged.size();
    const uint64_t count = forged.size();
    std::memcpy(text.data() + offset, &word, 8);
    std::memcpy(text.data() + offset + 8, &encoded, 8);
    std::memcpy(text.data() + offset + 16, &count, 8);
    std::memcpy(text.data() + offset + 24, forged.data(), forged.size());
    return text;
}

TEST(KilledRingChange, GrowthKilledBeforeItMovedTheSlotsDeliversNoWrongMessage) {
    // Four slots of 96 bytes, grown to 256: the slot of position 1 then
    // starts 64 bytes into the slot of position 2 (whose text starts 24
    // bytes into it, after the sequence word, the length and the text's
    // count), at its text's byte 40.
    const std::string name = test::unique_name("ring_change_killed_move");
    std::optional<Topic<Note>> pub, sub;
    test::take_part(pub, name, true, 4, uint64_t{96});
    test::take_part(sub, name, false, 4, uint64_t{96});
    expect_passes(*pub, *sub, "read 0");
    const std::vector<std::string> sent = {"sent 1", planted_text(40, 1, "FORGED", 70), "sent 3"};
    for (const std::string& s : sent) ASSERT_TRUE(pub->try_send(Note{s}));

    test::Shared<Board> board;
    test::Children children;
    spawn_grower(children, *board, name, StopPoint::GrowthMoveSlots, false, 100);
    start(*board);
    const std::vector<int> codes = children.wait_all(30s);
    ASSERT_EQ(codes, std::vector<int>{128 + SIGKILL});
    TopicHeader& h = pub->ring().header();
    ASSERT_EQ(h.slot_size.load(), 256u);  // published, nothing moved
    ASSERT_EQ(h.migration_lock.load(), 1);

    EXPECT_TRUE(free_abandoned_migration_lock(h, name, pub->ring().region().fd()));
    const std::vector<std::string> got = read_until_quiet(*sub);
    // Nothing but what was sent, in the order sent, and what was passed over
    // is counted missed.
    size_t next = 0;
    for (const std::string& text : got) {
        while (next < sent.size() && sent[next] != text) ++next;
        ASSERT_LT(next, sent.size()) << "a message nobody sent: " << text.substr(0, 16);
        ++next;
    }
    EXPECT_EQ(got.size() + sub->missed_count(), sent.size());

    // The topic goes on with the grown slots.
    expect_passes(*pub, *sub, std::string(200, 'l'));
}

// A growth killed before it moved every slot (none, or only the highest)
// left the other slots, and the unread spill records in them, where the old
// stride put them; the participant that takes the change over finishes the
// move, so every record lies where the new stride finds it. Once the topic
// has gone on through every slot, the pool holds none of them: each
// record's reference was given back by whoever took its position. Four
// slots of 64 bytes grow to 256 (only one old slot in four lies where the
// new stride reads a slot), of 128 bytes to 256 (one in two).
struct KilledGrowth {
    const char* name;
    StopPoint at;
    uint64_t slot;
};

class KilledGrowthSpills : public ::testing::TestWithParam<KilledGrowth> {};

TEST_P(KilledGrowthSpills, KeepNoRoomInThePool) {
    const KilledGrowth& c = GetParam();
    const std::string name = test::unique_name("ring_change_killed_spills");
    std::optional<Topic<Note>> pub, sub;
    test::take_part(pub, name, true, 4, c.slot);
    test::take_part(sub, name, false, 4, c.slot);
    auto pool = get_or_create_pool(name);
    ASSERT_TRUE(pool.ok()) << pool.error().to_string();
    for (char ch : std::string("abcd")) ASSERT_TRUE(pub->try_send(Note{std::string(5000, ch)}));
    ASSERT_EQ((*pool)->stats().allocated_slots, 4u);  // one spilled message per slot, unread

    test::Shared<Board> board;
    test::Children children;
    spawn_grower(children, *board, name, c.at, false, 100);
    start(*board);
    ASSERT_EQ(children.wait_all(30s), std::vector<int>{128 + SIGKILL});
    TopicHeader& h = pub->ring().header();
    ASSERT_EQ(h.slot_size.load(), 256u);  // published, not every slot moved
    ASSERT_TRUE(free_abandoned_migration_lock(h, name, pub->ring().region().fd()));
    EXPECT_EQ(h.growth_from_slot_size.load(), 0u);

    for (int empty = 0; empty < 20;) {
        if (!sub->recv()) {
            ++empty;
            std::this_thread::sleep_for(1ms);
        }
    }
    // The topic goes on through every slot twice, each message read.
    for (int i = 0; i < 8; ++i) expect_passes(*pub, *sub, std::string(5000, static_cast<char>('e' + i)));
    EXPECT_EQ((*pool)->stats().allocated_slots, 0u) << "spilled messages nobody will read still hold pool slots";
    // Nor does the reclaim of an exhausted pool take any back while their
    // sender lives: none is left to take.
    (*pool)->reclaim_unreferenced(true);
    EXPECT_EQ((*pool)->stats().allocated_slots, 0u) << "their room is lost for as long as their sender lives";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledGrowthSpills,
    ::testing::Values(KilledGrowth{"NothingMovedFrom64", StopPoint::GrowthMoveSlots, 64},
                      KilledGrowth{"NothingMovedFrom128", StopPoint::GrowthMoveSlots, 128},
                      KilledGrowth{"HighestMovedFrom64", StopPoint::GrowthSlotMoved, 64},
                      KilledGrowth{"HighestMovedFrom128", StopPoint::GrowthSlotMoved, 128}),
    [](const ::testing::TestParamInfo<KilledGrowth>& info) { return std::string(info.param.name); });

// A growth to slots below twice the old size moves each slot in pieces, and
// one killed after any of them is finished by the participant that takes
// the growth over: every slot then holds, under the new stride, the bytes it
// held under the old. Slots of 64 bytes to 96 (two pieces for the slot that
// moves least), of 1024 to 1088 (sixteen), and of 100, not a multiple of
// eight, to 164.
struct SlotMove {
    const char* name;
    uint32_t from;
    uint32_t to;
    uint32_t capacity;
};

class InterruptedSlotMove : public ::testing::TestWithParam<SlotMove> {};

std::atomic<int>* g_pieces_left = nullptr;

// Kills the process once it has moved as many pieces as it was given.
void kill_after_pieces(StopPoint p) noexcept {
    if (p == StopPoint::GrowthSlotMoved && g_pieces_left->fetch_sub(1) == 1) ::raise(SIGKILL);
}

TEST_P(InterruptedSlotMove, IsFinishedByWhoeverTakesTheGrowthOver) {
    const SlotMove& m = GetParam();
    const uint64_t bytes = uint64_t{m.capacity} * m.to;
    auto byte_of = [](uint64_t slot, uint64_t at) { return static_cast<uint8_t>(slot * 37 + at * 11 + at / 251); };
    const RingGeometry g{m.capacity, m.capacity - 1, m.to, kLayoutSerialized, 0};
    bool finished = false;
    for (int pieces = 1; !finished; ++pieces) {
        SCOPED_TRACE(fmt::format("killed after {} pieces", pieces));
        test::Shared<TopicHeader> header;
        test::Shared<std::atomic<int>> left;
        void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        auto* slots = static_cast<uint8_t*>(mem);
        for (uint64_t i = 0; i < m.capacity; ++i)
            for (uint64_t j = 0; j < m.from; ++j) slots[i * m.from + j] = byte_of(i, j);
        // Published and not moved yet: the note names the end of the old
        // slots (a move below twice the old size notes the lowest byte moved).
        header->slot_size.store(m.to);
        header->growth_from_slot_size.store(m.from);
        header->growth_moved_down_to.store(m.capacity * m.from);
        left->store(pieces);
        const int rc = test::run_in_child([&] {
            g_pieces_left = &*left;
            set_stop_hook(kill_after_pieces);
            finish_interrupted_growth(*header, g, slots);
            return 0;
        });
        finished = rc == 0;
        if (!finished) {
            ASSERT_EQ(rc, 128 + SIGKILL);
            finish_interrupted_growth(*header, g, slots);
        }
        EXPECT_EQ(header->growth_from_slot_size.load(), 0u);
        uint64_t wrong = 0;
        for (uint64_t i = 0; i < m.capacity; ++i)
            for (uint64_t j = 0; j < m.from; ++j) wrong += slots[i * m.to + j] != byte_of(i, j);
        ::munmap(mem, bytes);
        ASSERT_EQ(wrong, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, InterruptedSlotMove,
                         ::testing::Values(SlotMove{"From64To96", 64, 96, 8}, SlotMove{"From1024To1088", 1024, 1088, 8},
                                           SlotMove{"From100To164", 100, 164, 4}),
                         [](const ::testing::TestParamInfo<SlotMove>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik

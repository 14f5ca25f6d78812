// Each message a send placed reaches each subscriber that keeps up, or is
// counted once in that subscriber's missed_count(): never both, never
// neither, whatever step of a send, a receive, a join or a holding of the
// migration lock a participant is held at (SIGSTOP past the lease, then
// SIGCONT) or killed at (SIGKILL). A position let go before its writer
// marked it is not counted: its writer sends again, or ends.
//
// One table: for each mode (one subscriber of plain and of serialized
// values, several of plain and of pool-backed values, several of serialized
// values in fan-out), each role (a sender; a subscriber that reads; one that
// joins, whose join moves a topic of one subscriber to the mode of several;
// one that leaves, whose leave moves it back, as the migration's holder; a
// participant that takes a killed holder's holding over, changes the ring's
// slots or resets planted cursors; two senders stopped one after the other
// at one ring slot; a sender whose handle also receives) and each stop point
// of that role, held or killed there. A sender held or killed at its point
// is also met by readers that the other sender laps meanwhile (each stopped
// past the lease a few times); and the sender that also receives is lapped
// itself (held past the lease between two of its operations), then leaves,
// comes back with a new handle, or ends by an exception. A sender lapping
// readers while held or killed at its point runs in this pid namespace, and
// in another one too, whose death the others cannot see: its place is
// judged by its lease alone. And a handle that sends and receives alone, as
// a node that publishes and listens on one topic does, while another
// participant passes through: in its own process, a fork child, another
// program or another pid namespace, it opens a subscriber where the mode
// has several and a publisher, sends more than a ring, and lets both go, at
// once or after it was held at its point, or is killed there; the handle
// then receives, before a receive finds nothing, every message waiting, and
// counts each one it lost.
// Each row runs on a topic of its own (capacity 16, a lease of 200 ms), in
// processes of its own: two publishers send numbered messages every 2 ms,
// the subscribers read as they come, and once the participant was resumed
// or killed and the publishers are done, every subscriber checks what it
// got: whole, once, in each publisher's order, of those a send placed, and
// received + missed = placed since it joined. The rows of a mode run at
// once. (A fan-out topic's publishers write their channels: two of them
// stopped at one ring slot of such a topic are a case of test_fanout.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "open_topic.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "test_messages.hpp"
#include "topic/dispatch_pod.hpp"
#include "topic/migration.hpp"
#include "topic/migration_lock.hpp"
#include "topic/pool_topic.hpp"
#include "topic/stop_point.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::CmdVel16;
using test::Note;

enum class Mode : uint8_t { SingleConsumer, SingleConsumerSerialized, Broadcast, PoolBacked, Fanout };
enum class Role : uint8_t {
    Sender,   // the first publisher
    Reader,   // the first subscriber
    Joiner,   // a subscriber that joins while the publishers send
    Leaver,   // the second subscriber, which leaves: it moves the topic to one subscriber's mode
    Taker,    // a subscriber that takes over the holding of a killed holder
    Grower,   // the first publisher, whose message needs larger slots
    Resetter,  // a subscriber that resets cursors another program planted
    // The first publisher stopped inside its copy into a ring slot, then the
    // second stopped at its point, as it took a position of that same slot
    // a lap or more later: the subscribers pass that position over while the
    // first still holds the slot.
    Senders,
    // The second publisher, whose one handle also receives (with one
    // subscriber, it is the topic's subscriber): held between two of its
    // operations past the lease while the first one sends (writing over the
    // oldest it had not read), it sends and receives on, then goes as its
    // fate says.
    Both,
    // The first publisher, which passes through while the second, whose one
    // handle also receives, is the topic's only other participant and does
    // nothing: it subscribes too where the mode has several subscribers,
    // sends kPassed messages, and lets both handles go.
    Passer
};
// What becomes of the participant held at its point: resumed, or killed.
// Two senders stopped one after the other: both resumed, the second first
// (Stopped) or the first first (StoppedInOrder); the second killed and the
// first resumed (Killed); the first killed and the second resumed
// (FirstKilled). A sender resumed or killed after its subscribers were each
// stopped past the lease twice while it stayed held (or dead), the
// other sender lapping them (StoppedWhileLapped, KilledWhileLapped). A
// sender that also receives, once it was lapped: it drops its handle and
// sends and receives no more (Left), opens a new one and goes on with it
// (Rejoined), or ends by an exception that drops its handle (Raised). A
// participant that passes through is resumed and lets its handles go (Left),
// or is killed (Killed).
enum class Fate : uint8_t {
    Stopped,
    Killed,
    StoppedInOrder,
    FirstKilled,
    StoppedWhileLapped,
    KilledWhileLapped,
    Left,
    Rejoined,
    Raised
};

// Where the participant a row holds or kills runs: a fork child of the row,
// pid 1 of a pid namespace of its own, another program (this executable
// started again), or (one that passes through) the process of the handle
// it passes.
enum class Where : uint8_t { Child, PidNamespace, Program, InProcess };

struct Row {
    Mode mode;
    Role role;
    StopPoint at;
    Fate fate;
    Where where = Where::Child;
};

const char* mode_name(Mode m) {
    switch (m) {
        case Mode::SingleConsumer: return "SingleConsumer";
        case Mode::SingleConsumerSerialized: return "SingleConsumerSerialized";
        case Mode::Broadcast: return "Broadcast";
        case Mode::PoolBacked: return "PoolBacked";
        case Mode::Fanout: return "Fanout";
    }
    return "?";
}
const char* role_name(Role r) {
    switch (r) {
        case Role::Sender: return "Sender";
        case Role::Reader: return "Reader";
        case Role::Joiner: return "Joiner";
        case Role::Leaver: return "Leaver";
        case Role::Taker: return "Taker";
        case Role::Grower: return "Grower";
        case Role::Resetter: return "Resetter";
        case Role::Senders: return "Senders";
        case Role::Both: return "Both";
        case Role::Passer: return "Passer";
    }
    return "?";
}
// A participant held between two of its operations (at no step of a send
// or a receive): the sender that also receives, as it comes to its next
// send.
constexpr auto kBetweenOperations = static_cast<StopPoint>(255);

const char* point_name(StopPoint p) {
    if (p == kBetweenOperations) return "BetweenOperations";
    switch (p) {
        case StopPoint::NameHolding: return "NameHolding";
        case StopPoint::TakeOverExitHead: return "TakeOverExitHead";
        case StopPoint::TakeOverChangeTime: return "TakeOverChangeTime";
        case StopPoint::CommitExitHead: return "CommitExitHead";
        case StopPoint::CommitMode: return "CommitMode";
        case StopPoint::CommitChangeTime: return "CommitChangeTime";
        case StopPoint::CommitEpoch: return "CommitEpoch";
        case StopPoint::ReleaseName: return "ReleaseName";
        case StopPoint::ReleaseByte: return "ReleaseByte";
        case StopPoint::EnterCommitting: return "EnterCommitting";
        case StopPoint::GrowthSlotSize: return "GrowthSlotSize";
        case StopPoint::GrowthWaitForWriters: return "GrowthWaitForWriters";
        case StopPoint::GrowthMoveSlots: return "GrowthMoveSlots";
        case StopPoint::GrowthSlotMoved: return "GrowthSlotMoved";
        case StopPoint::RecoveryCursors: return "RecoveryCursors";
        case StopPoint::BroadcastPositionTaken: return "BroadcastPositionTaken";
        case StopPoint::SendPositionClaimed: return "SendPositionClaimed";
        case StopPoint::SendSlotMarked: return "SendSlotMarked";
        case StopPoint::ReceiveFound: return "ReceiveFound";
        case StopPoint::JoinPlaceTaken: return "JoinPlaceTaken";
        case StopPoint::JoinPositionTaken: return "JoinPositionTaken";
    }
    return "?";
}
const char* fate_name(Fate f) {
    switch (f) {
        case Fate::Stopped: return "Stopped";
        case Fate::Killed: return "Killed";
        case Fate::StoppedInOrder: return "StoppedInOrder";
        case Fate::FirstKilled: return "FirstKilled";
        case Fate::StoppedWhileLapped: return "StoppedWhileLapped";
        case Fate::KilledWhileLapped: return "KilledWhileLapped";
        case Fate::Left: return "Left";
        case Fate::Rejoined: return "Rejoined";
        case Fate::Raised: return "Raised";
    }
    return "?";
}
const char* where_name(Where w) {
    switch (w) {
        case Where::Child: return "";
        case Where::PidNamespace: return "/OfAnotherPidNamespace";
        case Where::Program: return "/AnotherProgram";
        case Where::InProcess: return "/InTheSameProcess";
    }
    return "?";
}
std::string row_name(const Row& r) {
    return fmt::format("{}/{}/{}/{}{}", mode_name(r.mode), role_name(r.role), point_name(r.at), fate_name(r.fate),
                       where_name(r.where));
}

bool several_subscribers(Mode m) { return m == Mode::Broadcast || m == Mode::PoolBacked || m == Mode::Fanout; }
bool lapped(Fate f) { return f == Fate::StoppedWhileLapped || f == Fate::KilledWhileLapped; }

// The stop points of a migration's holding: its writes are fenced, so the
// holding is taken over once it has been held for kStalledHoldMs.
bool fenced_holding(StopPoint p) {
    switch (p) {
        case StopPoint::NameHolding:
        case StopPoint::TakeOverExitHead:
        case StopPoint::TakeOverChangeTime:
        case StopPoint::CommitExitHead:
        case StopPoint::CommitMode:
        case StopPoint::CommitChangeTime:
        case StopPoint::CommitEpoch:
        case StopPoint::ReleaseName:
        case StopPoint::ReleaseByte:
        case StopPoint::EnterCommitting: return true;
        default: return false;
    }
}

// What becomes of a participant of `role` held at one of its points.
std::vector<Fate> fates_of(Role role) {
    switch (role) {
        case Role::Senders: return {Fate::Stopped, Fate::Killed, Fate::StoppedInOrder, Fate::FirstKilled};
        case Role::Sender:
            return {Fate::Stopped, Fate::Killed, Fate::StoppedWhileLapped, Fate::KilledWhileLapped};
        case Role::Both: return {Fate::Left, Fate::Rejoined, Fate::Raised};
        default: return {Fate::Stopped, Fate::Killed};
    }
}

// The table: each mode's roles and their stop points, each with its fates.
std::vector<Row> rows_of(Mode m) {
    struct Entry {
        Role role;
        std::vector<StopPoint> at;
    };
    using SP = StopPoint;
    const std::vector<SP> join_steps{SP::JoinPlaceTaken, SP::JoinPositionTaken};
    const std::vector<SP> migration{SP::NameHolding,      SP::CommitMode,  SP::CommitChangeTime,
                                    SP::CommitEpoch,      SP::ReleaseName, SP::ReleaseByte};
    auto with = [](std::vector<SP> a, const std::vector<SP>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Entry> entries;
    switch (m) {
        case Mode::SingleConsumer:
            entries = {{Role::Sender, {SP::SendPositionClaimed, SP::SendSlotMarked}},
                       {Role::Senders, {SP::SendPositionClaimed}},
                       {Role::Reader, {SP::ReceiveFound}},
                       {Role::Both, {kBetweenOperations}},
                       {Role::Joiner, with(join_steps, migration)},
                       {Role::Taker, {SP::TakeOverChangeTime}},
                       {Role::Resetter, {SP::RecoveryCursors}}};
            break;
        case Mode::SingleConsumerSerialized:
            entries = {{Role::Sender, {SP::SendPositionClaimed, SP::SendSlotMarked}},
                       {Role::Senders, {SP::SendPositionClaimed}},
                       {Role::Reader, {SP::ReceiveFound}},
                       {Role::Both, {kBetweenOperations}},
                       {Role::Joiner, with(join_steps, migration)},
                       {Role::Taker, {SP::TakeOverChangeTime}},
                       {Role::Grower,
                        {SP::EnterCommitting, SP::GrowthSlotSize, SP::GrowthWaitForWriters, SP::GrowthMoveSlots,
                         SP::GrowthSlotMoved}}};
            break;
        case Mode::Broadcast:
            entries = {{Role::Sender, {SP::SendPositionClaimed, SP::SendSlotMarked, SP::BroadcastPositionTaken}},
                       {Role::Senders, {SP::SendPositionClaimed, SP::BroadcastPositionTaken}},
                       {Role::Reader, {SP::ReceiveFound}},
                       {Role::Both, {kBetweenOperations}},
                       {Role::Joiner, join_steps},
                       {Role::Leaver, migration},
                       {Role::Taker, {SP::TakeOverChangeTime}},
                       {Role::Resetter, {SP::RecoveryCursors}}};
            break;
        case Mode::PoolBacked:
            entries = {{Role::Sender, {SP::SendPositionClaimed, SP::SendSlotMarked}},
                       {Role::Senders, {SP::SendPositionClaimed}},
                       {Role::Reader, {SP::ReceiveFound}},
                       {Role::Both, {kBetweenOperations}},
                       {Role::Joiner, join_steps},
                       {Role::Leaver, migration}};
            break;
        case Mode::Fanout:
            entries = {{Role::Sender, {SP::SendSlotMarked}},
                       {Role::Reader, {SP::ReceiveFound}},
                       {Role::Both, {kBetweenOperations}},
                       {Role::Joiner, join_steps},
                       {Role::Leaver, with({SP::CommitExitHead}, migration)},
                       {Role::Taker, {SP::TakeOverExitHead}}};
            break;
    }
    std::vector<Row> rows;
    for (const Entry& e : entries) {
        for (SP at : e.at) {
            for (Fate f : fates_of(e.role)) rows.push_back(Row{m, e.role, at, f});
        }
    }
    // A sender of another pid namespace lapping the readers.
    for (const Row& r : std::vector<Row>(rows)) {
        if (r.role == Role::Sender && lapped(r.fate))
            rows.push_back(Row{r.mode, r.role, r.at, r.fate, Where::PidNamespace});
    }
    // A participant that passes through, wherever it runs: it lets its
    // handles go after its sends, or is killed then or inside its copy of a
    // message (one of its own process is never held).
    for (Where w : {Where::InProcess, Where::Child, Where::Program, Where::PidNamespace}) {
        rows.push_back(Row{m, Role::Passer, kBetweenOperations, Fate::Left, w});
        if (w == Where::InProcess) continue;
        rows.push_back(Row{m, Role::Passer, kBetweenOperations, Fate::Killed, w});
        rows.push_back(Row{m, Role::Passer, SP::SendSlotMarked, Fate::Killed, w});
    }
    // The rows that wait for a holding to be taken over, or lap their
    // readers, first: they take longest.
    auto long_row = [](const Row& r) {
        return (fenced_holding(r.at) && r.fate == Fate::Stopped) || lapped(r.fate);
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return long_row(a) > long_row(b); });
    return rows;
}

constexpr uint32_t kCapacity = 16;
constexpr uint32_t kLeaseMs = 200;
constexpr int kPublishers = 2;
constexpr int kMaxSeq = 8192;
constexpr auto kPace = 2ms;

// The participants of a row, by index: the publishers, the first two
// subscribers (the second one the leaver of a leaver's row), the joiner.
enum : int { kP0 = 0, kP1 = 1, kS0 = 2, kS1 = 3, kJoiner = 4, kParticipants = 5 };
bool is_publisher(int who) { return who == kP0 || who == kP1; }

// What became of each message a publisher sent.
enum : uint8_t { kNotSent = 0, kPlaced = 1, kDropped = 2, kInFlight = 3 };

struct PubBoard {
    std::atomic<int> next{0};  // the number of its next message
    std::atomic<uint8_t> fate[kMaxSeq];
};
struct SubBoard {
    std::atomic<int> done{0};  // 1: checked (text empty: all is well)
    std::atomic<int64_t> tail{0};  // the position it reads next, as it last said
    char text[600];
};

// What a row's processes tell each other.
struct RowBoard {
    std::atomic<int> ready[kParticipants];
    std::atomic<int> go{0};      // the publishers send
    std::atomic<int> finish{0};  // the publishers stop
    std::atomic<int> drain{0};   // the publishers are done: read what is left
    // Held still: every participant but the one that asked waits between
    // its operations while `quiet` is not 0, once it said so in `stilled`.
    std::atomic<int> quiet{0};
    std::atomic<int> stilled[kParticipants];
    std::atomic<int> after[kPublishers];  // the number of each publisher's first message after the join
    std::atomic<int> armed{0};  // the row's participant stops at its point once armed
    std::atomic<pid_t> stopped{0};  // the pid of the participant that stopped itself
    // The participant of another pid namespace, which cannot stop itself,
    // waits at its point until the row stopped it from here and resumed it.
    std::atomic<int> stopped_from_here{0};
    // Two senders stopped one after the other: the positions the first and
    // the second stopped at (-1: none yet), and the second's pid once it
    // stopped.
    std::atomic<int64_t> first_at{-1};
    std::atomic<int64_t> second_at{-1};
    std::atomic<pid_t> second_stopped{0};
    std::atomic<int> leave{0};   // the leaver drops its topic
    std::atomic<int> passed{0};  // the joiner or the leaver came past its point without stopping
    // The sender that also receives goes as its fate says (`part`), and has
    // (`parted`); a publisher is done sending (`sent_all`).
    std::atomic<int> part{0};
    std::atomic<int> parted{0};
    std::atomic<int> sent_all[kPublishers];
    PubBoard pubs[kPublishers];
    SubBoard subs[kParticipants];
};

// One T in memory shared with the row's processes.
template <class T>
T* shared_new() {
    void* mem = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::bad_alloc();
    return new (mem) T();
}

void pause_for(std::chrono::microseconds d) {
    timespec ts{static_cast<time_t>(d.count() / 1'000'000), static_cast<long>(d.count() % 1'000'000) * 1000};
    ::nanosleep(&ts, nullptr);
}

// Waits (bounded) until `done` answers true.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        pause_for(500us);
    }
    return true;
}

// ---- messages ---------------------------------------------------------------

// A message's publisher and number, and whether it is whole.
struct Got {
    int pub = -1;
    int seq = -1;
    bool whole = false;
};

int id_of(int pub, int seq) { return pub * 1'000'000 + seq; }

template <class T>
struct Messages;
template <>
struct Messages<CmdVel16> {
    static CmdVel16 make(int pub, int seq) {
        const double id = id_of(pub, seq);
        return CmdVel16{id, -id};
    }
    static Got read(const CmdVel16& m) {
        const int id = static_cast<int>(m.linear);
        return Got{id / 1'000'000, id % 1'000'000, m.angular == -m.linear && m.linear == id};
    }
};
template <>
struct Messages<Note> {
    // Every 10th is above 4096 bytes once encoded: spilled to the topic's
    // pool. The others fit the ring's slots as they are made (64 bytes).
    static std::string text(int pub, int seq, size_t size) {
        std::string t = fmt::format("{}:{}:", pub, seq);
        t.resize(std::max(size, t.size()), static_cast<char>('a' + (seq + 7 * pub) % 26));
        return t;
    }
    static Note make(int pub, int seq, size_t size = 0) {
        return Note{text(pub, seq, size != 0 ? size : seq % 10 == 9 ? 5000 : 30)};
    }
    static Got read(const Note& m) {
        Got g;
        if (std::sscanf(m.text.c_str(), "%d:%d:", &g.pub, &g.seq) != 2) return Got{};
        g.whole = m.text == text(g.pub, g.seq, m.text.size());
        return g;
    }
};
template <>
struct Messages<Image> {
    static std::array<uint8_t, 3> tag(int id) {
        return {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16)};
    }
    static Image make(int pub, int seq) {
        auto img = Image::create(8, 4, ImageEncoding::Rgb8);
        if (!img.ok()) throw std::runtime_error(img.error().to_string());
        Image v = std::move(img).value();
        const int id = id_of(pub, seq);
        v.set_timestamp_ns(static_cast<uint64_t>(id));
        v.set_frame_id(std::to_string(id));
        const auto t = tag(id);
        if (!v.set_pixel(0, 0, t)) throw std::runtime_error("pixel");
        return v;
    }
    static Got read(const Image& m) {
        const auto id = static_cast<int>(m.descriptor().timestamp_ns);
        const auto t = tag(id);
        const auto px = m.pixel(0, 0);
        const bool whole = m.descriptor().frame_id() == std::to_string(id) && px &&
                           std::equal(t.begin(), t.end(), px->begin(), px->end());
        return Got{id / 1'000'000, id % 1'000'000, whole};
    }
};

template <class T>
Topic<T> open_for(const std::string& name) {
    if constexpr (std::is_same_v<T, Image>) {
        auto t = Topic<Image>::with_capacity(name, kCapacity);
        if (!t.ok()) throw std::runtime_error(t.error().to_string());
        return std::move(t).value();
    } else if constexpr (std::is_same_v<T, Note>) {
        return test::open_topic<Note>(name, kCapacity, uint64_t{64});
    } else {
        return test::open_topic<T>(name, kCapacity);
    }
}

// ---- the stop hook of the participant a row holds or kills -------------------

struct Hook {
    RowBoard* board = nullptr;
    int me = -1;
    StopPoint at{};
    bool joiner = false;
    // Two senders stopped one after the other: the participant's ring, and
    // whether it is the second.
    const LocalState* local = nullptr;
    bool second = false;
};
Hook g_hook;

void stop_here() noexcept {
    RowBoard& b = *g_hook.board;
    pid_t none = 0;
    const pid_t me = ::getpid();
    if (!b.stopped.compare_exchange_strong(none, me)) return;
    // Pid 1 of a pid namespace of its own ignores a stop it sends itself:
    // it waits here until the row stopped it from its namespace and resumed it.
    if (me != 1) {
        ::raise(SIGSTOP);
        return;
    }
    (void)wait_until([&] { return b.stopped_from_here.load() != 0; }, 60s);
}

// Holds every other participant still (bounded), as they are between two
// of their operations (only the publishers: `publishers`).
void hold_others_still(bool publishers = false) noexcept {
    RowBoard& b = *g_hook.board;
    const int generation = b.quiet.load() + 1000 + g_hook.me;
    b.quiet.store(generation);
    (void)wait_until(
        [&] {
            for (int who = 0; who < kParticipants; ++who) {
                if (who == g_hook.me || b.ready[who].load() != 1 || (publishers && !is_publisher(who))) continue;
                if (b.stilled[who].load() != generation) return false;
            }
            return true;
        },
        10s);
}
void let_others_go() noexcept { g_hook.board->quiet.store(0); }

// The position a sender of two stopped one after the other is placing at
// its point: the one its claim line names, or (as it takes one at once) the
// last one taken, the first sender being stopped.
int64_t position_at(StopPoint p) noexcept {
    const LocalState& l = *g_hook.local;
    if (p == StopPoint::BroadcastPositionTaken) return static_cast<int64_t>(l.header->head.load()) - 1;
    return static_cast<int64_t>(l.placing->load()) - 1;
}

// The second of two senders stops at its point as it took a position of
// the slot the first stopped in, a lap or more later.
void stop_second_sender(StopPoint p) noexcept {
    RowBoard& b = *g_hook.board;
    const int64_t first = b.first_at.load();
    if (p != g_hook.at || first < 0 || b.second_stopped.load() != 0) return;
    const int64_t at = position_at(p);
    if (at <= first || (at - first) % kCapacity != 0) return;
    b.second_at.store(at);
    b.second_stopped.store(::getpid());
    ::raise(SIGSTOP);
}

void at_stop_point(StopPoint p) noexcept {
    RowBoard& b = *g_hook.board;
    if (g_hook.second) {
        stop_second_sender(p);
        return;
    }
    if (g_hook.joiner) {
        // The joiner holds the others still from its place to its position,
        // so that the messages sent before its join and after it are told
        // apart, and until its own migration, which it then makes itself.
        if (p == StopPoint::JoinPlaceTaken) {
            if (g_hook.at == p) stop_here();
            hold_others_still();
            return;
        }
        if (p == StopPoint::JoinPositionTaken) {
            for (int pub = 0; pub < kPublishers; ++pub) b.after[pub].store(b.pubs[pub].next.load());
            if (g_hook.at == p || g_hook.at == StopPoint::JoinPlaceTaken) let_others_go();
            if (g_hook.at == p) stop_here();
            return;
        }
    }
    if (p != g_hook.at || b.armed.load() == 0) return;
    if (g_hook.joiner || b.leave.load() != 0) let_others_go();
    if (g_hook.local != nullptr && b.stopped.load() == 0) b.first_at.store(position_at(p));
    stop_here();
}

void install_hook(RowBoard& b, int me, const Row& row, const LocalState* local = nullptr) {
    g_hook = Hook{&b, me, row.at, me == kJoiner};
    if (row.role == Role::Senders) {
        // The first stops inside its copy, the second at the row's point.
        g_hook.local = local;
        g_hook.second = me == kP1;
        if (me == kP0) g_hook.at = StopPoint::SendSlotMarked;
    }
    set_stop_hook(at_stop_point);
}

// Between two operations: waits while the others are held still.
void keep_still_if_asked(RowBoard& b, int me) {
    const int q = b.quiet.load();
    if (q == 0 || b.stilled[me].load() == q) return;
    b.stilled[me].store(q);
    (void)wait_until([&] { return b.quiet.load() != q; }, 20s);
}

// ---- the participants ---------------------------------------------------------

// Whether the message publisher `pub` was sending when it was killed at its
// point was placed: only in a ring slot it had marked (a channel's slot it
// marked is not published).
bool in_flight_placed(const Row& row, int pub) {
    if (row.role == Role::Senders) return row.fate == Fate::FirstKilled && pub == kP0;
    return (row.fate == Fate::Killed || row.fate == Fate::KilledWhileLapped) &&
           (row.role == Role::Sender || (row.role == Role::Passer && pub == kP0)) &&
           row.at == StopPoint::SendSlotMarked && row.mode != Mode::Fanout;
}

template <class T>
struct Reading {
    std::vector<Got> got;
    void take(const T& m) { got.push_back(Messages<T>::read(m)); }
};

// Checks what a handle received against what the publishers placed: every
// message whole, once, in each publisher's order, and one a send placed;
// received + missed = placed since it joined (from `base`, each publisher's
// first message after the join), and its backlog of `backlog` at most.
std::string check_received(const Row& row, RowBoard& b, const int (&base)[kPublishers], uint64_t backlog,
                           const std::vector<Got>& got, uint64_t missed) {
    std::string faults;
    int last[kPublishers] = {-1, -1};
    uint64_t counted = 0;
    int bad = 0;
    for (const Got& g : got) {
        std::string fault;
        if (g.pub < 0 || g.pub >= kPublishers || g.seq < 0 || g.seq >= kMaxSeq) {
            fault = "a message of no publisher";
        } else if (!g.whole) {
            fault = fmt::format("message {}:{} torn", g.pub, g.seq);
        } else if (g.seq <= last[g.pub]) {
            fault = fmt::format("message {}:{} after {}:{}", g.pub, g.seq, g.pub, last[g.pub]);
        } else {
            const uint8_t f = b.pubs[g.pub].fate[g.seq].load();
            if (f != kPlaced && !(f == kInFlight && in_flight_placed(row, g.pub)))
                fault = fmt::format("message {}:{} received, its send said {}", g.pub, g.seq,
                                    f == kDropped ? "dropped" : f == kInFlight ? "in flight" : "not sent");
        }
        if (!fault.empty()) {
            if (bad++ < 3) faults += fault + "; ";
            continue;
        }
        last[g.pub] = g.seq;
        if (g.seq >= base[g.pub]) ++counted;
    }
    uint64_t placed = 0;
    for (int pub = 0; pub < kPublishers; ++pub) {
        const int n = std::min(b.pubs[pub].next.load(), kMaxSeq);
        for (int seq = base[pub]; seq < n; ++seq) {
            const uint8_t f = b.pubs[pub].fate[seq].load();
            if (f == kPlaced || (f == kInFlight && in_flight_placed(row, pub))) ++placed;
        }
    }
    if (counted + missed < placed || counted + missed > placed + backlog)
        faults += fmt::format("received {} + missed {} = {}, placed {}{}", counted, missed, counted + missed, placed,
                              backlog != 0 ? " (+ its backlog of 16 at most)" : "");
    return faults;
}

// The same of subscriber `me` (the joiner's messages from its join on).
std::string check_subscriber(const Row& row, RowBoard& b, int me, const std::vector<Got>& got, uint64_t missed) {
    int base[kPublishers] = {0, 0};
    if (me == kJoiner) {
        for (int pub = 0; pub < kPublishers; ++pub) base[pub] = b.after[pub].load();
    }
    // A pool-backed joiner is offered its backlog too (the newest run of
    // live values the ring held as it joined): what it lost of that counts.
    const uint64_t backlog = row.mode == Mode::PoolBacked && me == kJoiner ? kCapacity : 0;
    return check_received(row, b, base, backlog, got, missed);
}

// Reads what waits on `t` until nothing came for a while (bounded).
template <class T>
void read_what_is_left(Topic<T>& t, Reading<T>& reading) {
    auto idle_since = std::chrono::steady_clock::now();
    const auto until = idle_since + 20s;
    while (std::chrono::steady_clock::now() - idle_since < 500ms && std::chrono::steady_clock::now() < until) {
        bool any = false;
        while (auto m = t.recv()) {
            reading.take(*m);
            any = true;
        }
        if (any) idle_since = std::chrono::steady_clock::now();
        pause_for(kPace);
    }
}

// Says what the sender that also receives found (`text`) on the board.
void say_checked(RowBoard& b, const std::string& text) {
    SubBoard& s = b.subs[kP1];
    std::snprintf(s.text, sizeof s.text, "%s", text.c_str());
    s.done.store(1);
}

template <class T>
int publisher(const std::string& name, const Row& row, RowBoard& b, int me) {
    std::optional<Topic<T>> topic{open_for<T>(name)};
    if (!topic->ring().ensure_role(true).ok()) return 3;
    const bool senders = row.role == Role::Senders;
    // The sender whose handle also receives.
    const bool both = row.role == Role::Both && me == kP1;
    const bool victim = (me == kP0 && (row.role == Role::Sender || row.role == Role::Grower || senders)) ||
                        (me == kP1 && (senders || both));
    if (victim) install_hook(b, me, row, &topic->ring().local());
    Reading<T> reading;
    // Where each publisher's messages begin for the handle that also
    // receives: it joins before they send (its first receive).
    int base[kPublishers] = {0, 0};
    std::string found;
    if (both) {
        if (auto m = topic->recv()) reading.take(*m);
    }
    b.ready[me].store(1);
    if (!wait_until([&] { return b.go.load() != 0; }, 60s)) return 4;
    PubBoard& board = b.pubs[me];
    for (int seq = 0; seq < kMaxSeq && b.finish.load() == 0; ++seq) {
        keep_still_if_asked(b, me);
        if (both && b.part.load() != 0 && b.parted.load() == 0) {
            // Lapped, it has sent and received on since: what it got is
            // checked with the publishers held still, then it goes as its
            // fate says, and a new handle joins with them still held.
            hold_others_still(true);
            while (auto m = topic->recv()) reading.take(*m);
            found = check_received(row, b, base, 0, reading.got, topic->missed_count());
            if (row.fate == Fate::Raised) {
                // Its handle goes as the exception leaves this function.
                say_checked(b, found);
                let_others_go();
                b.parted.store(1);
                throw std::runtime_error("the sender that also receives ends by an exception");
            }
            topic.reset();
            if (row.fate == Fate::Rejoined) {
                for (int pub = 0; pub < kPublishers; ++pub) base[pub] = b.pubs[pub].next.load();
                reading.got.clear();
                topic.emplace(open_for<T>(name));
                if (auto m = topic->recv()) reading.take(*m);
            }
            let_others_go();
            b.parted.store(1);
        }
        if (!topic) {
            pause_for(kPace);
            continue;
        }
        // Held as it comes to its next send, once armed.
        if (both && b.armed.load() != 0 && b.stopped.load() == 0) stop_here();
        board.fate[seq].store(kInFlight);
        board.next.store(seq + 1);
        Topic<T>& t = *topic;
        const uint64_t before = t.ring().local().messages_sent;
        bool placed = false;
        if constexpr (std::is_same_v<T, CmdVel16>) {
            // The first sender of a row before it stopped, or the second of
            // two after the first did.
            const bool at_once =
                victim && row.at == StopPoint::BroadcastPositionTaken &&
                (senders ? me == kP1 && b.first_at.load() >= 0 && b.second_stopped.load() == 0
                         : b.armed.load() != 0 && b.stopped.load() == 0);
            if (at_once) {
                // Its position taken at once, as after kClaimAttempts lost
                // claims, then the routine's own steps.
                RingTopic& r = t.ring();
                LocalState& l = r.local();
                const CmdVel16 v = Messages<CmdVel16>::make(me, seq);
                const uint64_t p = dispatch::take_broadcast_position_at_once(l);
                auto& word = dispatch::pod_sequence(l, p & l.mask);
                placed = dispatch::mark_broadcast_slot(r, word, p) &&
                         dispatch::write_marked_broadcast_slot(l, word, p, v);
                if (!placed) dispatch::drop_broadcast_gap(l, p);
                dispatch::done_placing(l);
                if (!placed) {
                    t.send(v);
                    placed = t.ring().local().messages_sent > before;
                }
                board.fate[seq].store(placed ? kPlaced : kDropped);
                pause_for(kPace);
                continue;
            }
        }
        if constexpr (std::is_same_v<T, Note>) {
            // The grower's message needs slots larger than the ring's.
            const bool grows = victim && row.role == Role::Grower && b.armed.load() != 0 && b.stopped.load() == 0;
            t.send(grows ? Messages<Note>::make(me, seq, 300) : Messages<Note>::make(me, seq));
        } else {
            t.send(Messages<T>::make(me, seq));
        }
        placed = t.ring().local().messages_sent > before;
        board.fate[seq].store(placed ? kPlaced : kDropped);
        if (both) {
            while (auto m = t.recv()) reading.take(*m);
        }
        pause_for(kPace);
    }
    b.sent_all[me].store(1);
    if (!both) return 0;
    // Once both publishers are done: what is left, then its check (that of
    // the handle it left with, or of the one it came back with).
    if (topic) {
        (void)wait_until([&] { return b.sent_all[kP0].load() != 0; }, 30s);
        read_what_is_left(*topic, reading);
        // A new handle is offered a backlog where it is the topic's one
        // subscriber of a serialized class, or on a pool-backed topic: what
        // it lost of that counts.
        const bool backlog = row.fate == Fate::Rejoined &&
                             (row.mode == Mode::PoolBacked || row.mode == Mode::SingleConsumerSerialized);
        found += check_received(row, b, base, backlog ? kCapacity : 0, reading.got, topic->missed_count());
    }
    say_checked(b, found);
    return 0;
}

template <class T>
int subscriber(const std::string& name, const Row& row, RowBoard& b, int me) {
    Topic<T> t = open_for<T>(name);
    const bool victim = (me == kS0 && (row.role == Role::Reader || row.role == Role::Taker ||
                                       row.role == Role::Resetter)) ||
                        (me == kS1 && (row.role == Role::Leaver || row.role == Role::Taker ||
                                       row.role == Role::Resetter)) ||
                        me == kJoiner;
    if (victim) install_hook(b, me, row);
    if (!t.ring().ensure_role(false).ok()) return 3;
    if (me == kJoiner) {
        // Past its join without stopping: the others go on all the same.
        if (b.stopped.load() == 0) b.passed.store(1);
        let_others_go();
    }
    Reading<T> reading;
    // The first receive takes the receive routine (a pool-backed one starts
    // at its backlog, empty before the publishers begin).
    if (auto m = t.recv()) reading.take(*m);
    b.ready[me].store(1);
    while (b.drain.load() == 0) {
        if (me == kS1 && row.role == Role::Leaver && b.leave.load() != 0) {
            {
                Topic<T> gone = std::move(t);  // dropped: its place goes, and the topic migrates
            }
            if (b.stopped.load() == 0) b.passed.store(1);
            (void)wait_until([&] { return b.drain.load() != 0; }, 60s);
            return 0;
        }
        if (!(me == kS1 && row.role == Role::Leaver)) keep_still_if_asked(b, me);
        while (auto m = t.recv()) reading.take(*m);
        b.subs[me].tail.store(static_cast<int64_t>(t.ring().local().tail));
        pause_for(kPace);
    }
    // The publishers are done: what is left.
    read_what_is_left(t, reading);
    SubBoard& s = b.subs[me];
    const std::string faults = check_subscriber(row, b, me, reading.got, t.missed_count());
    std::snprintf(s.text, sizeof s.text, "%s", faults.c_str());
    s.done.store(1);
    return 0;
}

// A process that takes the topic's migration lock and is killed with it.
template <class T>
void kill_a_holder(const std::string& name) {
    std::atomic<int>* held = shared_new<std::atomic<int>>();
    const pid_t pid = ::fork();
    if (pid == 0) {
        Topic<T> t = open_for<T>(name);
        BackendMigrator migrator(t.ring().header());
        held->store(migrator.lock_for_change() ? 1 : 2);
        for (;;) ::pause();
    }
    (void)wait_until([&] { return held->load() != 0; }, 10s);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::munmap(held, sizeof *held);
}

// ---- a row --------------------------------------------------------------------

// Kills participant `who` and forgets it.
void kill_participant(pid_t who, std::vector<pid_t>& pids) {
    ::kill(who, SIGKILL);
    ::waitpid(who, nullptr, 0);
    for (pid_t& p : pids) {
        if (p == who) p = 0;
    }
}

// Two senders stopped one after the other at one slot: once the first
// (`first`) stopped inside its copy, the second stops as it took a position
// of that slot, and the subscribers pass that position over (or have been
// given a whole lease to). Then the row's fate: both resumed, the second
// first or the first first; the second killed, the first resumed; or the
// first killed, the second resumed. An empty text: all went as planned.
std::string hold_two_senders(const Row& row, RowBoard& b, pid_t first, std::vector<pid_t>& pids) {
    if (!wait_until([&] { return b.second_stopped.load() != 0; }, 20s))
        return "the second sender never came to the first one's slot";
    const pid_t second = b.second_stopped.load();
    if (!test::came_to_a_stop(second)) return "the second sender did not stop";
    if (row.fate == Fate::FirstKilled) kill_participant(first, pids);
    const int64_t at = b.second_at.load();
    (void)wait_until(
        [&] {
            for (int s : {kS0, kS1}) {
                if (b.ready[s].load() == 1 && b.subs[s].tail.load() <= at) return false;
            }
            return true;
        },
        10s);
    const auto lease = std::chrono::milliseconds(kLeaseMs);
    switch (row.fate) {
        case Fate::Stopped:
            ::kill(second, SIGCONT);
            std::this_thread::sleep_for(2 * lease);
            ::kill(first, SIGCONT);
            break;
        case Fate::StoppedInOrder:
            ::kill(first, SIGCONT);
            std::this_thread::sleep_for(2 * lease);
            ::kill(second, SIGCONT);
            break;
        case Fate::Killed:
            kill_participant(second, pids);
            ::kill(first, SIGCONT);
            break;
        case Fate::FirstKilled: ::kill(second, SIGCONT); break;
        default: return "no such fate of two senders";
    }
    std::this_thread::sleep_for(2 * lease);
    return "";
}

// Stops the subscribers of `pids` past the lease `times` times while the
// senders go on (SIGSTOP, then SIGCONT), so that they are lapped: on a ring
// of one subscriber, its senders write over the oldest once it has freed no
// place for a lease.
void lap_subscribers(const std::vector<pid_t>& pids, int times) {
    const auto lease = std::chrono::milliseconds(kLeaseMs);
    for (int round = 0; round < times; ++round) {
        for (int s : {kS0, kS1}) {
            if (pids[s] > 0) ::kill(pids[s], SIGSTOP);
        }
        std::this_thread::sleep_for(2 * lease);
        for (int s : {kS0, kS1}) {
            if (pids[s] > 0) ::kill(pids[s], SIGCONT);
        }
        std::this_thread::sleep_for(lease);
    }
}

// The sender that also receives, held at its point (`victim`): lapped while
// held past the lease, then resumed; it goes as its fate says while the
// other subscribers are stopped past the lease too, lapped, and resumed once
// it has gone. An empty text: all went as planned.
std::string lap_and_part(RowBoard& b, pid_t victim, const std::vector<pid_t>& pids) {
    const auto lease = std::chrono::milliseconds(kLeaseMs);
    std::this_thread::sleep_for(3 * lease);
    for (int s : {kS0, kS1}) {
        if (pids[s] > 0) ::kill(pids[s], SIGSTOP);
    }
    ::kill(victim, SIGCONT);
    std::this_thread::sleep_for(lease);
    b.part.store(1);
    const bool parted = wait_until([&] { return b.parted.load() != 0; }, 20s);
    std::this_thread::sleep_for(2 * lease);
    for (int s : {kS0, kS1}) {
        if (pids[s] > 0) ::kill(pids[s], SIGCONT);
    }
    std::this_thread::sleep_for(lease);
    return parted ? "" : "the sender that also receives never went";
}

std::vector<int> participants_of(const Row& row) {
    std::vector<int> who;
    // With one subscriber, the sender that also receives is the topic's.
    if (row.role != Role::Both || several_subscribers(row.mode)) who.push_back(kS0);
    if (several_subscribers(row.mode) || row.role == Role::Leaver) who.push_back(kS1);
    who.push_back(kP0);
    who.push_back(kP1);
    return who;
}

template <class T>
std::string run_row(const Row& row, RowBoard& b) {
    const std::string name = test::unique_name("counted");
    Topic<T> keeper = open_for<T>(name);
    TopicHeader& h = keeper.ring().header();
    h.lease_ms.store(kLeaseMs);

    std::vector<pid_t> pids(kParticipants, 0);
    auto spawn = [&](int who, auto&& body) {
        auto run = [&] {
            int code = 99;
            try {
                code = body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "participant %d: %s\n", who, e.what());
            }
            return code;
        };
        // A row's sender of another pid namespace: pid 1 of one of its own.
        pids[who] = row.where == Where::PidNamespace && who == kP0 ? test::start_pid_one(run) : test::start_child(run);
    };
    auto spawn_participant = [&](int who) {
        if (is_publisher(who)) {
            spawn(who, [&, who] { return publisher<T>(name, row, b, who); });
        } else {
            spawn(who, [&, who] { return subscriber<T>(name, row, b, who); });
        }
    };
    std::string failure;
    auto end_all = [&] {
        for (pid_t p : pids) {
            if (p > 0) ::kill(p, SIGKILL);
        }
        for (pid_t p : pids) {
            if (p > 0) ::waitpid(p, nullptr, 0);
        }
        return failure;
    };

    const std::vector<int> who = participants_of(row);
    for (int w : who) {
        spawn_participant(w);
        if (pids[w] <= 0) {
            failure = fmt::format("participant {} could not be started", w);
            return end_all();
        }
        if (!wait_until([&] { return b.ready[w].load() == 1; }, 30s)) {
            failure = fmt::format("participant {} did not start", w);
            return end_all();
        }
    }
    // A holding to take over, or cursors to reset, before the publishers
    // begin: the subscribers, which poll, come to them first.
    const bool before_traffic = row.role == Role::Taker || row.role == Role::Resetter;
    if (before_traffic) b.armed.store(1);
    if (row.role == Role::Taker) kill_a_holder<T>(name);
    if (row.role == Role::Resetter) h.head.store(dispatch::kPositionLimit + 5);
    if (!before_traffic) b.go.store(1);
    std::this_thread::sleep_for(100ms);
    if (row.role == Role::Joiner) {
        b.armed.store(1);
        spawn_participant(kJoiner);
    } else if (row.role == Role::Leaver) {
        // The others held still while it leaves: its leave migrates.
        const int generation = 1;
        b.quiet.store(generation);
        if (!wait_until(
                [&] {
                    for (int w : who) {
                        if (w != kS1 && b.stilled[w].load() != generation) return false;
                    }
                    return true;
                },
                10s)) {
            failure = "the others were not held still";
            return end_all();
        }
        b.armed.store(1);
        b.leave.store(1);
    } else if (!before_traffic) {
        b.armed.store(1);
    }

    // Until it stops itself at its point.
    if (!wait_until([&] { return b.stopped.load() != 0 || b.passed.load() != 0; }, 20s) || b.stopped.load() == 0) {
        failure = fmt::format("never came to {}", point_name(row.at));
        b.quiet.store(0);
        return end_all();
    }
    // The sender of another pid namespace: its pid there names nothing here.
    const pid_t victim = row.where == Where::PidNamespace ? pids[kP0] : b.stopped.load();
    int status = 0;
    if (row.where == Where::PidNamespace) ::kill(victim, SIGSTOP);
    if (!test::came_to_a_stop(victim)) {
        failure = "it did not stop";
        return end_all();
    }
    b.stopped_from_here.store(1);
    b.go.store(1);
    if (row.role == Role::Senders) {
        failure = hold_two_senders(row, b, victim, pids);
        if (!failure.empty()) return end_all();
    } else if (row.role == Role::Both) {
        failure = lap_and_part(b, victim, pids);
        if (!failure.empty()) return end_all();
    } else if (lapped(row.fate)) {
        if (row.fate == Fate::KilledWhileLapped) kill_participant(victim, pids);
        lap_subscribers(pids, 2);
        if (row.fate == Fate::StoppedWhileLapped) {
            ::kill(victim, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * kLeaseMs));
        }
    } else if (row.fate == Fate::Killed) {
        kill_participant(victim, pids);
        // A holding that names no holder (taken, not yet named; or its
        // name written off as it is given back) is taken over only once it
        // has been held for kStalledHoldMs.
        const bool unnamed = row.at == StopPoint::NameHolding || row.at == StopPoint::ReleaseByte;
        std::this_thread::sleep_for(unnamed ? std::chrono::milliseconds(kStalledHoldMs) + 1500ms
                                            : std::chrono::milliseconds(4 * kLeaseMs));
    } else {
        const auto held = fenced_holding(row.at) ? std::chrono::milliseconds(kStalledHoldMs) + 1500ms
                                                 : std::chrono::milliseconds(4 * kLeaseMs);
        std::this_thread::sleep_for(held);
        ::kill(victim, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kLeaseMs));
    }
    b.quiet.store(0);

    // The publishers finish; the subscribers read what is left and check it.
    b.finish.store(1);
    for (int p : {kP0, kP1}) {
        if (pids[p] == 0) continue;
        int code = -1;
        if (!wait_until([&] { return ::waitpid(pids[p], &status, WNOHANG) == pids[p]; }, 30s)) {
            failure += fmt::format("publisher {} did not finish; ", p);
            return end_all();
        }
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pids[p] = 0;
        // The sender that ends by an exception: the one the fork's body ends with.
        const bool raised = row.role == Role::Both && row.fate == Fate::Raised && p == kP1;
        if (code != (raised ? 99 : 0)) failure += fmt::format("publisher {} ended with {}; ", p, code);
        if (row.role != Role::Both || p != kP1) continue;
        if (b.subs[kP1].done.load() != 1) {
            failure += "the sender that also receives did not check; ";
        } else if (b.subs[kP1].text[0] != '\0') {
            failure += fmt::format("the sender that also receives: {}; ", b.subs[kP1].text);
        }
    }
    b.drain.store(1);
    for (int s : {kS0, kS1, kJoiner}) {
        if (pids[s] == 0) continue;
        if (!wait_until([&] { return ::waitpid(pids[s], &status, WNOHANG) == pids[s]; }, 40s)) {
            failure += fmt::format("subscriber {} did not finish; ", s);
            continue;
        }
        pids[s] = 0;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code != 0) failure += fmt::format("subscriber {} ended with {}; ", s, code);
        const SubBoard& sb = b.subs[s];
        if (s == kS1 && row.role == Role::Leaver) continue;
        if (sb.done.load() != 1) {
            failure += fmt::format("subscriber {} did not check; ", s);
        } else if (sb.text[0] != '\0') {
            failure += fmt::format("subscriber {}: {}; ", s == kJoiner ? std::string("J") : std::to_string(s - kS0),
                                   sb.text);
        }
    }
    return end_all();
}

// ---- a participant that passes through ---------------------------------------------

// How many messages it sends: more than a ring.
constexpr int kPassed = 99;
// The number of its message inside whose copy it is held (a ring of one
// subscriber that nobody reads still has room for it).
constexpr int kPassedHeldAt = 8;

// The participant that passes through: a subscriber where the mode has
// several, and a publisher that sends kPassed messages; held at its point
// (after its sends, or inside its copy of one) unless it runs in the process
// of the handle it passes, it lets both go once it is resumed.
template <class T>
int passer(const std::string& name, const Row& row, RowBoard& b) {
    const bool held = row.where != Where::InProcess;
    if (held) install_hook(b, kP0, row);
    std::optional<Topic<T>> sub;
    if (several_subscribers(row.mode)) {
        sub.emplace(open_for<T>(name));
        (void)sub->recv();
    }
    Topic<T> pub = open_for<T>(name);
    PubBoard& board = b.pubs[kP0];
    for (int seq = 0; seq < kPassed; ++seq) {
        if (held && seq == kPassedHeldAt) b.armed.store(1);
        board.fate[seq].store(kInFlight);
        board.next.store(seq + 1);
        const uint64_t before = pub.ring().local().messages_sent;
        pub.send(Messages<T>::make(kP0, seq));
        board.fate[seq].store(pub.ring().local().messages_sent > before ? kPlaced : kDropped);
    }
    if (held && row.at == kBetweenOperations) stop_here();
    return 0;
}

// The handle that sends and receives alone: it joins, sends one message and
// reads it, and does nothing while the other passes through (in its own
// process, it runs that one itself). Once that one has gone, or was killed,
// it receives: with nothing in flight, until a receive finds nothing (its
// pending count then 0); else until nothing came for a while. Then the check.
template <class T>
int sends_and_receives_alone(const std::string& name, const Row& row, RowBoard& b) {
    // It opens the topic: the row holds none, so that this handle is the only
    // one of its process (a fork child counts those it inherited).
    Topic<T> t = open_for<T>(name);
    t.ring().header().lease_ms.store(kLeaseMs);
    Reading<T> reading;
    PubBoard& board = b.pubs[kP1];
    board.fate[0].store(kInFlight);
    board.next.store(1);
    t.send(Messages<T>::make(kP1, 0));
    board.fate[0].store(t.ring().local().messages_sent == 1 ? kPlaced : kDropped);
    while (auto m = t.recv()) reading.take(*m);
    b.ready[kP1].store(1);
    if (row.where == Where::InProcess && passer<T>(name, row, b) != 0) return 5;
    if (!wait_until([&] { return b.drain.load() != 0; }, 60s)) return 4;
    std::string found;
    if (row.at == kBetweenOperations) {
        while (auto m = t.recv()) reading.take(*m);
        if (const uint64_t pending = t.pending_count(); pending != 0)
            found = fmt::format("a receive found nothing, its pending count {}; ", pending);
    } else {
        read_what_is_left(t, reading);
    }
    const int base[kPublishers] = {0, 0};  // it joined before the other sent
    found += check_received(row, b, base, 0, reading.got, t.missed_count());
    say_checked(b, found);
    return 0;
}

// What tells the participant that passes through, as another program, what
// to do: the row and the descriptor of its board.
constexpr const char* kPasserRow = "TAVIK_TEST_PASSER";

// That program: this executable started again, running only its helper test
// (PassingProgram), its output left out.
pid_t start_passing_program(const Row& row, const std::string& name, int board_fd) {
    return test::start_child([&] {
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=PassingProgram.PassesThroughTheTopic";
        const std::string row_text = fmt::format("{} {} {} {} {}", static_cast<int>(row.mode),
                                                 static_cast<int>(row.at), static_cast<int>(row.fate), board_fd, name);
        ::setenv(kPasserRow, row_text.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        std::string program = exe;
        char* argv[] = {program.data(), filter.data(), nullptr};
        ::execv(exe.c_str(), argv);
        return 127;
    });
}

template <class T>
std::string run_passing_row(const Row& row, RowBoard& b, int board_fd) {
    const std::string name = test::unique_name("passed");
    pid_t both = 0;
    pid_t passing = 0;
    std::string failure;
    auto end_all = [&] {
        for (pid_t p : {passing, both}) {
            if (p > 0) ::kill(p, SIGKILL);
        }
        for (pid_t p : {passing, both}) {
            if (p > 0) ::waitpid(p, nullptr, 0);
        }
        return failure;
    };
    both = test::start_child([&] { return sends_and_receives_alone<T>(name, row, b); });
    if (both <= 0 || !wait_until([&] { return b.ready[kP1].load() == 1; }, 30s)) {
        failure = "the handle that sends and receives did not start";
        return end_all();
    }
    if (row.where != Where::InProcess) {
        auto body = [&] { return passer<T>(name, row, b); };
        switch (row.where) {
            case Where::PidNamespace: passing = test::start_pid_one(body); break;
            case Where::Program: passing = start_passing_program(row, name, board_fd); break;
            default: passing = test::start_child(body); break;
        }
        if (passing <= 0 || !wait_until([&] { return b.stopped.load() != 0; }, 30s)) {
            failure = fmt::format("the participant that passes through never came to {}", point_name(row.at));
            return end_all();
        }
        // Of another pid namespace, it is stopped from here.
        if (row.where == Where::PidNamespace) ::kill(passing, SIGSTOP);
        if (!test::came_to_a_stop(passing)) {
            failure = "the participant that passes through did not stop";
            return end_all();
        }
        b.stopped_from_here.store(1);
        int status = 0;
        if (row.fate == Fate::Killed) {
            ::kill(passing, SIGKILL);
            ::waitpid(passing, &status, 0);
        } else {
            ::kill(passing, SIGCONT);
            if (!wait_until([&] { return ::waitpid(passing, &status, WNOHANG) == passing; }, 30s)) {
                failure = "the participant that passes through did not end";
                return end_all();
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                failure += fmt::format("the participant that passes through ended with {}; ", status);
        }
        passing = 0;
    }
    b.drain.store(1);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(both, &status, WNOHANG) == both; }, 40s)) {
        failure += "the handle that sends and receives did not finish; ";
        return end_all();
    }
    both = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failure += fmt::format("the handle that sends and receives ended with {}; ", status);
    } else if (b.subs[kP1].done.load() != 1) {
        failure += "the handle that sends and receives did not check; ";
    } else if (b.subs[kP1].text[0] != '\0') {
        failure += fmt::format("the handle that sends and receives: {}", b.subs[kP1].text);
    }
    return end_all();
}

std::string run_row_of(const Row& row, RowBoard& b, int board_fd) {
    if (row.role == Role::Passer) {
        switch (row.mode) {
            case Mode::SingleConsumer:
            case Mode::Broadcast: return run_passing_row<CmdVel16>(row, b, board_fd);
            case Mode::SingleConsumerSerialized:
            case Mode::Fanout: return run_passing_row<Note>(row, b, board_fd);
            case Mode::PoolBacked: return run_passing_row<Image>(row, b, board_fd);
        }
        return "no such mode";
    }
    switch (row.mode) {
        case Mode::SingleConsumer:
        case Mode::Broadcast: return run_row<CmdVel16>(row, b);
        case Mode::SingleConsumerSerialized:
        case Mode::Fanout: return run_row<Note>(row, b);
        case Mode::PoolBacked: return run_row<Image>(row, b);
    }
    return "no such mode";
}

// The board of a row whose participant is another program: in a file
// without a name, whose descriptor (`fd`) the row's processes inherit, and
// which that program maps too.
RowBoard* board_in_file(int& fd) {
    fd = ::memfd_create("row_board", 0);
    if (fd < 0 || ::ftruncate(fd, sizeof(RowBoard)) != 0) throw std::bad_alloc();
    void* mem = ::mmap(nullptr, sizeof(RowBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) throw std::bad_alloc();
    return new (mem) RowBoard();
}

// ---- the table ------------------------------------------------------------------

struct Outcome {
    std::atomic<int> done{0};
    char text[1500];
};

class DeliveredOrCounted : public ::testing::TestWithParam<Mode> {};

TEST_P(DeliveredOrCounted, EveryMessageOnceWhereverAParticipantIsHeldOrKilled) {
    std::vector<Row> rows = rows_of(GetParam());
    // Where no pid namespace can be made, a participant of another one is left out.
    if (test::run_as_pid_one([] { return 0; }) == test::kNoPidNamespace) {
        std::erase_if(rows, [](const Row& r) { return r.where == Where::PidNamespace; });
        std::printf("no pid namespace can be made here: the rows of another one are left out\n");
    }
    // So many rows at once: each takes five processes that mostly sleep.
    constexpr size_t kAtOnce = 12;
    std::vector<Outcome*> outcomes;
    std::vector<RowBoard*> boards;
    std::vector<int> board_fds(rows.size(), -1);
    for (size_t i = 0; i < rows.size(); ++i) {
        outcomes.push_back(shared_new<Outcome>());
        boards.push_back(rows[i].where == Where::Program ? board_in_file(board_fds[i]) : shared_new<RowBoard>());
    }
    testing::internal::CaptureStderr();
    std::vector<pid_t> running(rows.size(), 0);
    std::vector<int> codes(rows.size(), 0);
    size_t next = 0;
    size_t active = 0;
    size_t finished = 0;
    const auto until = std::chrono::steady_clock::now() + 240s;
    while (finished < rows.size() && std::chrono::steady_clock::now() < until) {
        while (active < kAtOnce && next < rows.size()) {
            const size_t k = next++;
            running[k] = test::start_child([&, k] {
                // The row's participants, some of which it stops, are of a
                // process group of its own, which its parent (this test, in
                // another group of the session) keeps from being orphaned:
                // where this test's own group is orphaned (a job whose shell
                // went), the kernel would end a stopped participant by SIGHUP.
                (void)::setpgid(0, 0);
                const std::string failure = run_row_of(rows[k], *boards[k], board_fds[k]);
                std::snprintf(outcomes[k]->text, sizeof outcomes[k]->text, "%s", failure.c_str());
                outcomes[k]->done.store(1);
                return 0;
            });
            ++active;
        }
        for (size_t k = 0; k < rows.size(); ++k) {
            if (running[k] <= 0) continue;
            int status = 0;
            if (::waitpid(running[k], &status, WNOHANG) != running[k]) continue;
            codes[k] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            running[k] = -1;
            --active;
            ++finished;
        }
        std::this_thread::sleep_for(5ms);
    }
    for (pid_t& p : running) {
        if (p > 0) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }
    (void)testing::internal::GetCapturedStderr();
    for (int fd : board_fds) {
        if (fd >= 0) ::close(fd);
    }
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(row_name(rows[k]));
        EXPECT_EQ(outcomes[k]->done.load(), 1) << "exit " << codes[k];
        EXPECT_STREQ(outcomes[k]->text, "");
    }
}

// The participant that passes through a row's topic as another program: a
// row starts this executable again with this test alone, and names the row
// and the descriptor of its board.
TEST(PassingProgram, PassesThroughTheTopic) {
    const char* row_text = std::getenv(kPasserRow);
    if (row_text == nullptr) GTEST_SKIP() << "the participant of a row of DeliveredOrCounted";
    int mode = 0;
    int at = 0;
    int fate = 0;
    int fd = -1;
    char name[256] = {};
    ASSERT_EQ(std::sscanf(row_text, "%d %d %d %d %255s", &mode, &at, &fate, &fd, name), 5) << row_text;
    void* mem = ::mmap(nullptr, sizeof(RowBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mem, MAP_FAILED);
    RowBoard& b = *static_cast<RowBoard*>(mem);
    const Row row{static_cast<Mode>(mode), Role::Passer, static_cast<StopPoint>(at), static_cast<Fate>(fate),
                  Where::Program};
    int code = -1;
    switch (row.mode) {
        case Mode::SingleConsumer:
        case Mode::Broadcast: code = passer<CmdVel16>(name, row, b); break;
        case Mode::SingleConsumerSerialized:
        case Mode::Fanout: code = passer<Note>(name, row, b); break;
        case Mode::PoolBacked: code = passer<Image>(name, row, b); break;
    }
    EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeliveredOrCounted,
                         ::testing::Values(Mode::SingleConsumer, Mode::SingleConsumerSerialized, Mode::Broadcast,
                                           Mode::PoolBacked, Mode::Fanout),
                         [](const auto& info) { return std::string(mode_name(info.param)); });

}  // namespace
}  // namespace tavik

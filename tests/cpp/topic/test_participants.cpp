#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "header_fixture.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "sys/liveness.hpp"
#include "topic/header.hpp"
#include "topic/mono_time.hpp"
#include "topic/thread_identity.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

class Participants : public ::testing::Test {
protected:
    void SetUp() override { h->init(16, 8, true, 8, 64, "CmdVel", 0); }

    size_t active_slots() {
        size_t n = 0;
        for (auto& p : h->participants) n += p.state.load() == kParticipantActive;
        return n;
    }

    test::SharedHeader h;
};

std::string error_text(const TavikError& e) {
    const auto* comm = e.get_if<CommunicationError>();
    if (!comm) return "<not a communication error>";
    const auto* s = std::get_if<CommunicationError::SerializationFailed>(&comm->v);
    return s ? s->reason : "<not SerializationFailed>";
}

// Each handle holds a place of its own, whichever thread claims it: two
// handles of one thread hold two places, each with its own claim line and
// its own roles in the counts. A handle that takes its other role keeps its
// place; a third registration only renews its lease.
TEST_F(Participants, EachHandleHoldsAPlaceOfItsOwnWithBothItsRoles) {
    const uint32_t first = new_handle_tag(), second = new_handle_tag();
    ASSERT_NE(first, second);
    auto a = h->register_role(kRolePublisher, first);
    ASSERT_TRUE(a.ok());
    auto b = h->register_role(kRolePublisher | kRoleSubscriber, first, *a);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*a, *b);
    auto& slot = h->participants[*a];
    EXPECT_EQ(slot.roles.load(), 3);
    EXPECT_EQ(slot.pid.load(), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(slot.thread_hash.load(), first);
    EXPECT_EQ(h->publisher_count.load(), 1u);
    EXPECT_EQ(h->subscriber_count.load(), 1u);
    EXPECT_EQ(h->claim_count.load(), 1u);

    // A third registration renews the deadline and raises nothing.
    slot.deadline_ms.store(1);
    auto c = h->register_role(kRolePublisher | kRoleSubscriber, first, *a);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, *a);
    EXPECT_EQ(h->publisher_count.load(), 1u);
    EXPECT_EQ(h->claim_count.load(), 1u);
    EXPECT_GE(slot.deadline_ms.load(), monotonic_ms());
    EXPECT_EQ(active_slots(), 1u);

    // The second handle of the same thread: a place of its own.
    auto d = h->register_role(kRoleSubscriber, second);
    ASSERT_TRUE(d.ok());
    EXPECT_NE(*d, *a);
    EXPECT_EQ(h->participants[*d].thread_hash.load(), second);
    EXPECT_EQ(h->participants[*d].roles.load(), kRoleSubscriber);
    EXPECT_EQ(h->publisher_count.load(), 1u);
    EXPECT_EQ(h->subscriber_count.load(), 2u);
    EXPECT_EQ(active_slots(), 2u);
    // A slot that is not the handle's own is never added to.
    auto e = h->register_role(kRolePublisher, second, *a);
    ASSERT_TRUE(e.ok());
    EXPECT_NE(*e, *a);
    EXPECT_EQ(h->participants[*a].roles.load(), 3);
    EXPECT_EQ(h->publisher_count.load(), 2u);
}

// A seventeenth handle is refused while sixteen hold their places, whatever
// threads they were claimed on; a handle that goes gives its place back at
// once (its roles leave the counts, its claim line is cleared), and the next
// claim takes it, whatever its lease. A handle that gives back a place that
// is not its own changes nothing.
TEST_F(Participants, ASeventeenthHandleIsRefusedUntilOneGoes) {
    // A lease far longer than the test: the place comes back whatever it is.
    h->lease_ms.store(60'000);
    uint32_t tags[16];
    uint8_t slots[16];
    for (int i = 0; i < 16; ++i) {
        tags[i] = new_handle_tag();
        auto claim = [&] { return h->register_role(i % 2 ? kRoleSubscriber : kRolePublisher, tags[i]); };
        // A quarter of them on threads that have ended since.
        std::optional<TResult<uint8_t>> r;
        if (i % 4 == 0) {
            std::thread([&] { r.emplace(claim()); }).join();
        } else {
            r.emplace(claim());
        }
        ASSERT_TRUE(r && r->ok()) << i;
        slots[i] = **r;
    }
    EXPECT_EQ(h->publisher_count.load(), 8u);
    EXPECT_EQ(h->subscriber_count.load(), 8u);

    auto refused = h->register_role(kRoleSubscriber, new_handle_tag());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_text(refused.error()),
              "No available participant slots (16/16 active). Consider reducing the number of concurrent "
              "publishers/subscribers on this topic, or increasing lease timeout to allow faster reclamation.");

    // Not its own: nothing moves.
    h->leave_place(slots[5], tags[6]);
    h->leave_place(slots[5], new_handle_tag());
    EXPECT_EQ(active_slots(), 16u);

    // A handle names no position of its own as it goes: one its line names
    // was written there by a former holder, and is kept.
    ClaimLine& line = claim_lines(*h)[slots[5]];
    line.placing.store(42);
    h->leave_place(slots[5], tags[5]);
    EXPECT_EQ(h->participants[slots[5]].state.load(), kParticipantFree);
    EXPECT_EQ(line.placing.load(), 0u);
    EXPECT_EQ(line.left.load(), 42u);
    EXPECT_EQ(h->publisher_count.load(), 8u);
    EXPECT_EQ(h->subscriber_count.load(), 7u);
    const uint32_t late = new_handle_tag();
    auto reused = h->register_role(kRolePublisher, late);
    ASSERT_TRUE(reused.ok());
    EXPECT_EQ(*reused, slots[5]);
    EXPECT_EQ(h->participants[*reused].roles.load(), kRolePublisher);
    EXPECT_EQ(h->participants[*reused].thread_hash.load(), late);
    EXPECT_EQ(h->publisher_count.load(), 9u);
    EXPECT_EQ(h->subscriber_count.load(), 7u);
    EXPECT_EQ(h->claim_count.load(), 17u);
    // The former holder's tag no longer names the place.
    h->leave_place(slots[5], tags[5]);
    EXPECT_EQ(h->participants[slots[5]].state.load(), kParticipantActive);
}

// A reader's question about the position a former holder of a place names
// (or keeps as left), or its answer, stays where that holder looks for it as
// the place is given back, and the place stays out of use while the ring
// says the position may still be written; once it is finished, a claim takes
// the place and the word goes.
bool g_position_unfinished = true;
bool position_unfinished_as_told(const void*, uint64_t) noexcept { return g_position_unfinished; }

TEST_F(Participants, AQuestionAboutAPositionKeepsItsPlaceOutOfUseWhileThePositionMayBeWritten) {
    struct Case {
        const char* name;
        uint64_t placing;  // the place's words as it is given back
        uint64_t left;
    };
    const Case cases[] = {
        {"a question", asked_claim_word(41), 0},
        {"let go", let_go_claim_word(41), 0},
        {"kept", kept_claim_word(41), 0},
        {"a question about the position kept as left, and a second position", 7, asked_claim_word(41)},
    };
    const RingSlotLook look{nullptr, position_unfinished_as_told};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h->init(16, 8, true, 8, 64, "CmdVel", 0);
        const uint32_t tag = new_handle_tag();
        auto place = h->register_role(kRolePublisher, tag);
        ASSERT_TRUE(place.ok());
        ClaimLine& line = claim_lines(*h)[*place];
        line.placing.store(c.placing);
        line.left.store(c.left);
        h->leave_place(*place, tag);
        EXPECT_EQ(h->participants[*place].state.load(), kParticipantFree);
        g_position_unfinished = true;
        auto other = h->register_role(kRoleSubscriber, new_handle_tag(), -1, look);
        ASSERT_TRUE(other.ok());
        EXPECT_NE(*other, *place);
        EXPECT_EQ(line.placing.load(), c.placing);
        EXPECT_EQ(line.left.load(), c.left);
        g_position_unfinished = false;
        auto again = h->register_role(kRoleSubscriber, new_handle_tag(), -1, look);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *place);
        EXPECT_EQ(line.placing.load(), 0u);
    }
}

TEST_F(Participants, APlaceOfThisProcessIsNeverTakenBackWhileItsHandleLives) {
    h->lease_ms.store(1);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(h->register_role(kRolePublisher, new_handle_tag()).ok());
    std::this_thread::sleep_for(20ms);
    h->reap_dead_participants_now(UINT64_MAX);
    EXPECT_FALSE(h->register_role(kRolePublisher, new_handle_tag()).ok());
    EXPECT_EQ(active_slots(), 16u);
    EXPECT_EQ(h->publisher_count.load(), 16u);
}

// Children that claim a slot each and then wait to be killed.
class ChildParticipants {
public:
    pid_t spawn(TopicHeader& h, uint8_t role) {
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto r = h.register_role(role, new_handle_tag());
            char ok = r.ok() ? 1 : 0;
            (void)::write(fds[1], &ok, 1);
            // Bounded: a child nobody kills leaves on its own.
            for (int i = 0; i < 300; ++i) ::usleep(100'000);
            ::_exit(0);
        }
        ::close(fds[1]);
        char ok = 0;
        (void)::read(fds[0], &ok, 1);
        ::close(fds[0]);
        children_.push_back(pid);
        return ok == 1 ? pid : -1;
    }
    // Sixteen children fill the table: the one at `subscriber` a subscriber,
    // the others publishers. Their pids, -1 for one whose claim failed.
    std::vector<pid_t> fill(TopicHeader& h, int subscriber) {
        std::vector<pid_t> pids;
        for (int i = 0; i < 16; ++i) pids.push_back(spawn(h, i == subscriber ? kRoleSubscriber : kRolePublisher));
        return pids;
    }
    void kill_one(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::erase(children_, pid);
    }
    ~ChildParticipants() {
        for (pid_t p : children_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }

private:
    std::vector<pid_t> children_;
};

// The participant slot `pid` holds, or -1.
int slot_of(TopicHeader& h, pid_t pid) {
    for (int i = 0; i < 16; ++i)
        if (h.participants[i].pid.load() == static_cast<uint32_t>(pid)) return i;
    return -1;
}

TEST_F(Participants, KilledProcessSlotIsReapedOnlyAfterItsLease) {
    ChildParticipants children;
    const std::vector<pid_t> pids = children.fill(*h, 7);
    for (pid_t p : pids) ASSERT_GT(p, 0);
    EXPECT_EQ(h->publisher_count.load(), 15u);
    EXPECT_EQ(h->subscriber_count.load(), 1u);
    EXPECT_FALSE(h->register_role(kRolePublisher, new_handle_tag()).ok());

    const int victim_slot = slot_of(*h, pids[7]);
    ASSERT_GE(victim_slot, 0);
    children.kill_one(pids[7]);

    // Dead, but its lease still runs: nothing is reaped.
    uint64_t deadline = h->participants[victim_slot].deadline_ms.load();
    h->reap_dead_participants_now(deadline - 1);
    EXPECT_EQ(h->participants[victim_slot].state.load(), kParticipantActive);
    EXPECT_EQ(h->subscriber_count.load(), 1u);
    EXPECT_NE(h->last_reap_ms.load(), 0u);

    // Past the deadline: reaped, counts lowered, the next reap runs at once.
    h->reap_dead_participants_now(deadline + 1);
    EXPECT_EQ(h->participants[victim_slot].state.load(), kParticipantFree);
    EXPECT_EQ(h->participants[victim_slot].pid.load(), 0u);
    EXPECT_EQ(h->subscriber_count.load(), 0u);
    EXPECT_EQ(h->publisher_count.load(), 15u);
    EXPECT_EQ(h->last_reap_ms.load(), 0u);

    auto mine = h->register_role(kRoleSubscriber, new_handle_tag());
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(*mine, victim_slot);
    EXPECT_EQ(h->subscriber_count.load(), 1u);
}

// A live process's place is never taken back by another process, whatever
// its lease, while its handle holds it; one its handle gave back is free at
// once.
TEST_F(Participants, AnotherProcessTakesNoPlaceOfALiveOneAndFindsAGivenBackOneFree) {
    struct Case {
        const char* name;
        bool given_back;  // its handle goes
        bool run_out;     // the reap comes after its deadline
    };
    const Case cases[] = {
        {"held, lease running", false, false},
        {"held, lease run out", false, true},
        {"given back", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h->init(16, 8, true, 8, 64, "CmdVel", 0);
        test::Shared<std::atomic<int>> ready;
        test::Children children;
        children.spawn([&] {
            const uint32_t tag = new_handle_tag();
            auto r = h->register_role(kRoleSubscriber, tag);
            if (r.ok() && c.given_back) h->leave_place(*r, tag);
            ready->store(r.ok() ? 1 : 3);
            for (int i = 0; i < 30'000 && ::getppid() != 1; ++i) std::this_thread::sleep_for(1ms);
            return 0;
        });
        ASSERT_TRUE(test::wait_for(*ready, 1, 30s));
        ASSERT_EQ(ready->load(), 1);
        EXPECT_EQ(active_slots(), c.given_back ? 0u : 1u);
        EXPECT_EQ(h->subscriber_count.load(), c.given_back ? 0u : 1u);
        if (c.given_back) continue;
        int slot = -1;
        for (int i = 0; i < 16; ++i)
            if (h->participants[i].state.load() == kParticipantActive) slot = i;
        ASSERT_GE(slot, 0);
        const uint64_t deadline = h->participants[slot].deadline_ms.load();
        h->reap_dead_participants_now(c.run_out ? deadline + 1 : deadline - 1);
        h->reap_ended_participants_now(c.run_out ? deadline + 1 : deadline - 1);
        EXPECT_EQ(h->participants[slot].state.load(), kParticipantActive);
        EXPECT_EQ(h->subscriber_count.load(), 1u);
    }
}

TEST_F(Participants, RegisterRoleReapsAKilledProcessOnceItsLeaseRanOut) {
    h->lease_ms.store(50);
    ChildParticipants children;
    std::vector<pid_t> pids;
    for (int i = 0; i < 16; ++i) {
        pid_t p = children.spawn(*h, kRolePublisher);
        ASSERT_GT(p, 0);
        pids.push_back(p);
    }
    children.kill_one(pids[0]);
    std::this_thread::sleep_for(120ms);
    auto mine = h->register_role(kRolePublisher, new_handle_tag());
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(h->publisher_count.load(), 16u);
    EXPECT_EQ(h->participants[*mine].pid.load(), static_cast<uint32_t>(::getpid()));
}

// A claim that finds every slot taken takes back at once the slot of a
// process that has ended, while its lease still runs: one that was killed,
// or one whose pid a later process has now (another start stamp). The slot
// of a live process stays, whatever the claim needs.
TEST_F(Participants, AClaimTakesBackTheSlotOfAnEndedProcessWhateverItsLease) {
    struct Case {
        const char* name;
        std::function<void(ChildParticipants&, pid_t, ParticipantSlot&)> end;
        bool taken;
    };
    const Case cases[] = {
        {"killed", [](ChildParticipants& c, pid_t pid, ParticipantSlot&) { c.kill_one(pid); }, true},
        {"its pid given to another process",
         [](ChildParticipants&, pid_t, ParticipantSlot& s) { s.name_holder(s.pid.load(), s.start_stamp.load() + 1); },
         true},
        {"alive", [](ChildParticipants&, pid_t, ParticipantSlot&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h->init(16, 8, true, 8, 64, "CmdVel", 0);
        ChildParticipants children;
        const std::vector<pid_t> pids = children.fill(*h, 3);
        for (pid_t p : pids) ASSERT_GT(p, 0);
        const int victim = slot_of(*h, pids[3]);
        ASSERT_GE(victim, 0);
        ASSERT_NE(h->participants[victim].start_stamp.load(), 0u);
        ASSERT_GT(h->participants[victim].deadline_ms.load(), monotonic_ms() + 1000);  // the lease runs
        c.end(children, pids[3], h->participants[victim]);

        auto mine = h->register_role(kRoleSubscriber, new_handle_tag());
        ASSERT_EQ(mine.ok(), c.taken);
        EXPECT_EQ(h->publisher_count.load(), 15u);
        EXPECT_EQ(h->subscriber_count.load(), 1u);
        if (c.taken) {
            EXPECT_EQ(*mine, victim);
            EXPECT_EQ(h->participants[victim].pid.load(), static_cast<uint32_t>(::getpid()));
            EXPECT_EQ(h->participants[victim].start_stamp.load(), sys::start_stamp(sys::pid_start_time(::getpid())));
        }
    }
}

// Slots left in the claiming state by processes killed in the middle of a
// claim are taken back once they have been claiming for longer than a lease,
// their role bits counted out; a claim that is still young is left alone.
TEST_F(Participants, SlotsStuckClaimingAreTakenBackAfterALease) {
    h->lease_ms.store(50);
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const uint64_t young = monotonic_ms() + 60'000;
    for (int i = 0; i < 16; ++i) {
        auto& p = h->participants[i];
        p.pid.store(i == 5 ? 0 : static_cast<uint32_t>(gone));
        p.roles.store(i < 2 ? kRolePublisher : 0);
        p.deadline_ms.store(i == 15 ? young : 0);
        p.state.store(kParticipantClaiming);
    }
    h->publisher_count.store(2);
    EXPECT_FALSE(h->register_role(kRoleSubscriber, new_handle_tag()).ok());

    // The limit only ends a wait that nothing would end.
    const auto until = std::chrono::steady_clock::now() + 60s;
    TResult<uint8_t> mine = h->register_role(kRoleSubscriber, new_handle_tag());
    while (!mine.ok() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        mine = h->register_role(kRoleSubscriber, new_handle_tag());
    }
    ASSERT_TRUE(mine.ok()) << error_text(mine.error());
    EXPECT_EQ(h->publisher_count.load(), 0u);
    EXPECT_EQ(h->subscriber_count.load(), 1u);
    EXPECT_EQ(h->participants[15].state.load(), kParticipantClaiming);  // its claim is young
    size_t free_slots = 0;
    for (auto& p : h->participants) free_slots += p.state.load() == kParticipantFree;
    EXPECT_EQ(free_slots, 14u);
}

// A slot an earlier runtime claimed names its pid over bytes it never wrote:
// the stamp and check byte a former holder of this runtime left there, or
// zeros. Such a holder is judged by its pid alone: alive, it keeps its slot
// (neither a reap nor a claim that finds the table full takes it); killed, it
// is taken back. A stamp written for the pid still tells a later process
// given that pid from the holder.
TEST_F(Participants, AStampCountsOnlyForThePidItWasWrittenFor) {
    pid_t former = ::fork();  // the holder that left its stamp behind
    if (former == 0) ::_exit(0);
    ::waitpid(former, nullptr, 0);
    struct Case {
        const char* name;
        // Rewrites the holder's slot as the case leaves it; `live` is its pid.
        std::function<void(ParticipantSlot&, uint32_t live)> plant;
        bool kill;
        bool taken;
    };
    // A stamp of the former holder's that its check byte does not tie to `live`.
    auto stale_stamp = [&](uint32_t live) {
        uint32_t stamp = sys::start_stamp(sys::pid_start_time(static_cast<pid_t>(live))) + 1;
        while (stamp == 0 || sys::stamp_check(static_cast<uint32_t>(former), stamp) == sys::stamp_check(live, stamp))
            ++stamp;
        return stamp;
    };
    const Case cases[] = {
        {"an earlier runtime's claim over a stale stamp",
         [&](ParticipantSlot& s, uint32_t live) {
             const uint32_t stamp = stale_stamp(live);
             s.name_holder(static_cast<uint32_t>(former), stamp);
             s.pid.store(live);  // all an earlier runtime writes of the holder
         },
         false, false},
        {"an earlier runtime's claim over zeros",
         [](ParticipantSlot& s, uint32_t live) {
             s.start_stamp.store(0);
             s.stamp_check.store(0);
             s.pid.store(live);
         },
         false, false},
        {"an earlier runtime's claim over a stale stamp, holder killed",
         [&](ParticipantSlot& s, uint32_t live) {
             const uint32_t stamp = stale_stamp(live);
             s.name_holder(static_cast<uint32_t>(former), stamp);
             s.pid.store(live);
         },
         true, true},
        {"this runtime's stamp of a process that had the pid before",
         [&](ParticipantSlot& s, uint32_t live) { s.name_holder(live, stale_stamp(live)); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h->init(16, 8, true, 8, 64, "CmdVel", 0);
        ChildParticipants children;
        const std::vector<pid_t> pids = children.fill(*h, 3);
        for (pid_t p : pids) ASSERT_GT(p, 0);
        const int victim = slot_of(*h, pids[3]);
        ASSERT_GE(victim, 0);
        ParticipantSlot& slot = h->participants[victim];
        c.plant(slot, static_cast<uint32_t>(pids[3]));
        if (c.kill) children.kill_one(pids[3]);

        // The reap every query runs, and one past every lease.
        h->reap_ended_participants_now(monotonic_ms());
        h->reap_dead_participants_now(UINT64_MAX);
        EXPECT_EQ(slot.state.load() == kParticipantFree, c.taken);
        EXPECT_EQ(h->subscriber_count.load(), c.taken ? 0u : 1u);
        auto mine = h->register_role(kRoleSubscriber, new_handle_tag());
        EXPECT_EQ(mine.ok(), c.taken);
        if (!c.taken) {
            EXPECT_EQ(slot.pid.load(), static_cast<uint32_t>(pids[3]));
        }
    }
}

// A slot says in which pid namespace its holder's pid lives. One of another
// namespace than this process's cannot be judged by its pid from here: it is
// left to its lease (neither the reap every query runs nor a claim that
// finds the table full takes it back while the lease runs), and the topic is
// marked as shared across namespaces; so is one of a namespace alike in the
// low 16 bits the slot keeps, and one whose check byte does not tie this
// namespace to the pid (an earlier runtime's claim over a former holder's
// bytes). A slot whose check byte is 0 says nothing, and the holder is judged
// by its pid as before. The ring position the holder was placing (its claim
// line) is cleared when it is taken back as ended, and kept as left when it
// is taken back by its lease alone (it may only be stopped).
TEST_F(Participants, AHolderOfAnotherPidNamespaceIsLeftToItsLease) {
    const uint32_t own = sys::own_pid_namespace();
    ASSERT_NE(own, 0u);
    struct Case {
        const char* name;
        uint32_t ns;         // the namespace the holder's slot names
        bool tied;           // its check byte ties `ns` to the holder's pid (else 0)
        bool former_holder;  // the check byte ties it to another pid
        bool judged;         // taken back at once, as ended
    };
    const Case cases[] = {
        {"another namespace", own ^ 1, true, false, false},
        {"another namespace alike in 16 bits", own ^ 0x10000, true, false, false},
        {"another namespace, not tied to the pid", own ^ 1, false, false, true},
        {"this namespace, tied to a former holder's pid", own, true, true, false},
        {"this namespace", own, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h->init(16, 8, true, 8, 64, "CmdVel", 0);
        ChildParticipants children;
        const std::vector<pid_t> pids = children.fill(*h, 3);
        for (pid_t p : pids) ASSERT_GT(p, 0);
        const int victim = slot_of(*h, pids[3]);
        ASSERT_GE(victim, 0);
        const auto pid = static_cast<uint32_t>(pids[3]);
        // A namespace or a pid whose tie differs from this namespace's with
        // the holder's pid (the byte agrees once in 255).
        uint32_t ns = c.ns;
        uint32_t tied_pid = c.former_holder ? pid + 1 : pid;
        for (uint32_t k = 2; k < 64 && c.ns != own && holder_pid_ns_tie(pid, ns) == holder_pid_ns_tie(pid, own); ++k)
            ns = c.ns ^ (k << 16);
        for (; c.former_holder && holder_pid_ns_tie(tied_pid, own) == holder_pid_ns_tie(pid, own); ++tied_pid) {
        }
        h->holder_pid_ns[victim].store(static_cast<uint16_t>(ns));
        h->holder_pid_ns_check[victim].store(c.tied ? holder_pid_ns_tie(tied_pid, ns) : 0);
        ClaimLine& line = claim_lines(*h)[victim];
        line.placing.store(42);
        children.kill_one(pids[3]);

        h->reap_ended_participants_now(monotonic_ms());
        EXPECT_EQ(h->participants[victim].state.load() == kParticipantFree, c.judged);
        const uint32_t mine = new_handle_tag();
        const auto first = h->register_role(kRoleSubscriber, mine);
        EXPECT_EQ(first.ok(), c.judged);
        EXPECT_EQ(h->mixed_pid_namespaces.load() != 0, !c.judged);
        // Once its lease has run out, it is taken back.
        h->reap_dead_participants_now(UINT64_MAX);
        EXPECT_EQ(h->subscriber_count.load(), c.judged ? 1u : 0u);
        EXPECT_TRUE(h->register_role(kRoleSubscriber, mine, first.ok() ? *first : -1).ok());
        EXPECT_EQ(line.placing.load(), 0u);
        EXPECT_EQ(line.left.load(), c.judged ? 0u : 42u);
    }
}

TEST_F(Participants, PinnedAndLiveSlotsAreNeverReaped) {
    ChildParticipants children;
    pid_t live = children.spawn(*h, kRolePublisher);
    ASSERT_GT(live, 0);
    pid_t pinned = children.spawn(*h, kRolePublisher);
    ASSERT_GT(pinned, 0);
    for (auto& p : h->participants)
        if (p.pid.load() == static_cast<uint32_t>(pinned)) p.pinned.store(1);
    children.kill_one(pinned);
    h->reap_dead_participants_now(UINT64_MAX);
    EXPECT_EQ(active_slots(), 2u);
    EXPECT_EQ(h->publisher_count.load(), 2u);
}

TEST_F(Participants, ThrottledReapRunsOncePerInterval) {
    h->lease_ms.store(0);  // interval 1250 ms
    h->reap_dead_participants_throttled(10'000);
    EXPECT_EQ(h->last_reap_ms.load(), 10'000u);
    h->last_reap_ms.store(10'000);
    h->reap_dead_participants_throttled(11'249);  // within the interval: no reap, stamp unchanged
    EXPECT_EQ(h->last_reap_ms.load(), 10'000u);
    h->reap_dead_participants_throttled(11'250);
    EXPECT_EQ(h->last_reap_ms.load(), 11'250u);
}

// The counts and the send path leave an ended process out at its next
// throttled reap, whatever its lease.
TEST_F(Participants, TheThrottledReapTakesAnEndedProcessBackWhateverItsLease) {
    ChildParticipants children;
    pid_t live = children.spawn(*h, kRoleSubscriber);
    pid_t ended = children.spawn(*h, kRoleSubscriber);
    ASSERT_GT(live, 0);
    ASSERT_GT(ended, 0);
    children.kill_one(ended);
    const int slot = slot_of(*h, ended);
    ASSERT_GE(slot, 0);
    const uint64_t deadline = h->participants[slot].deadline_ms.load();
    h->last_reap_ms.store(0);
    h->reap_dead_participants_throttled(deadline - 1);
    EXPECT_EQ(h->participants[slot].state.load(), kParticipantFree);
    ASSERT_GE(slot_of(*h, live), 0);
    EXPECT_EQ(h->participants[slot_of(*h, live)].state.load(), kParticipantActive);
    EXPECT_EQ(h->subscriber_count.load(), 1u);
    EXPECT_EQ(h->last_reap_ms.load(), 0u);  // it freed a slot: the next query reaps at once
}

TEST_F(Participants, CountsNeverWrapBelowZero) {
    // A slot that claims a subscriber role the counts do not show.
    ChildParticipants children;
    pid_t p = children.spawn(*h, kRoleSubscriber);
    ASSERT_GT(p, 0);
    h->subscriber_count.store(0);
    children.kill_one(p);
    h->reap_dead_participants_now(UINT64_MAX);
    EXPECT_EQ(h->subscriber_count.load(), 0u);
}

}  // namespace
}  // namespace tavik

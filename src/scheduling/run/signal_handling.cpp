#include "scheduling/run/signal_handling.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "scheduling/executors/host_steering.hpp"
#include "scheduling/run/call_signals.hpp"
#include "sys/fork_safe.hpp"
#include "sys/owned_thread.hpp"
#include "sys/process_wide.hpp"
#include "sys/stale_cleanup.hpp"
#include "sys/terminal.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

// What the handlers received.
std::atomic<uint64_t> g_ctrl_c{0};
std::atomic<uint64_t> g_sigterm{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// What a handler records for one signal: its kind, its number among the
// signals of its kind, and when it came (CLOCK_MONOTONIC, which the steady
// clock reads).
struct SignalRecord {
    uint64_t number;
    int64_t at_ns;
    uint8_t kind;
};

// The records of the signals the handlers received, in the order they came,
// for the reader thread: a queue in the process's own memory and a word the
// reader sleeps on (a futex). No descriptor carries them: the program may
// close every descriptor it has and open files of its own under the numbers
// (a daemon's `os.closerange(3, ...)`), and a handler, which can do nothing
// but atomic steps and system calls, could not tell a number that names the
// program's file from one of its own. Handlers take a position by
// compare-and-swap and publish the record in its slot; the reader, alone,
// acts on the positions in order and frees them.
constexpr uint64_t kQueueSlots = 256;
struct SignalQueue {
    struct Slot {
        // The position the slot holds, plus one, once its record is whole.
        std::atomic<uint64_t> ready{0};
        SignalRecord record{};
    };
    std::atomic<uint64_t> claimed{0};  // positions the handlers have taken
    std::atomic<uint64_t> taken{0};    // positions the reader has acted on
    // Moves at every record published and every request to the reader to
    // end; the reader sleeps on it.
    std::atomic<uint32_t> wake{0};
    Slot slots[kQueueSlots];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
constinit SignalQueue g_queue;

// Wakes the reader (one system call: fit for a handler).
void wake_reader() noexcept {
    // Pairs with the acquire load of the reader before it looks at the queue.
    g_queue.wake.fetch_add(1, std::memory_order_release);
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_queue.wake), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                    nullptr, 0);
}

// Sleeps while the wake word is `seen`.
void wait_for_wake(uint32_t seen) noexcept {
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_queue.wake), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
                    0);
}

// Empties the queue: what it held is another process's (a fork() child's
// step, alone in the child).
void clear_queue() noexcept {
    for (SignalQueue::Slot& slot : g_queue.slots) slot.ready.store(0, std::memory_order_relaxed);
    g_queue.claimed.store(0, std::memory_order_relaxed);
    g_queue.taken.store(0, std::memory_order_relaxed);
}

// The forced exit of one signal: when it came, its kind, and the calls it
// reached.
struct PendingExit {
    uint64_t id = 0;
    Steady::time_point signalled{};
    SignalKind kind = SignalKind::CtrlC;
    std::vector<uint64_t> reached;
};

// A node a call's run left behind, not shut down yet (hold_forced_exits).
struct LeftBehind {
    uint64_t id = 0;
    uint64_t registration = 0;
    std::string node;
};

// An open call that takes Ctrl+C and SIGTERM, and the counts of each the
// process had received when it registered: a signal numbered above is its.
struct OpenCall {
    uint64_t id = 0;
    uint64_t ctrl_c_before = 0;
    uint64_t sigterm_before = 0;
    std::shared_ptr<CallSignals> call;
};

// A fork() child has no reader thread and must not wake its parent's; none
// of its parent's calls is open in it, so the calls let go of both signals
// as the last call to leave does (let_go): where their handler stands it
// gets the disposition they set aside back (Ctrl+C then reaches the child's
// own handling); a handler its program installed below Python meanwhile
// stays, as in any child.
// From the fork until then the forking thread keeps Ctrl+C and SIGTERM
// blocked: one sent to the child at once waits, and comes once the child has
// its own disposition of it (the default one ends it), never to the calls'
// handler, which would hand it to the parent's calls. The parent's forking
// thread takes them again once the fork is over (another of its threads
// takes one meanwhile). The mutex is safe across fork(), so the child finds
// the state whole.
struct State final : sys::ForkHook {
    State() { join_forks(); }
    void before_fork() noexcept override;
    void in_parent() noexcept override;
    void in_child() noexcept override;

    // The signals numbered up to now count as acted on (none of them will
    // come through this process's queue).
    void mark_all_handled() noexcept {
        ctrl_c_handled = g_ctrl_c.load(std::memory_order_acquire);
        sigterm_handled = g_sigterm.load(std::memory_order_acquire);
    }

    sys::ForkSafeMutex mutex;
    // Notified when a call leaves, when a call's hold on the forced exits
    // changes (changes) and when the reader has acted on a signal.
    sys::ForkSafeCondition changed;
    std::vector<OpenCall> calls;  // oldest first
    std::vector<LeftBehind> left_behind;
    uint64_t next_left_behind = 1;
    uint64_t next_registration = 1;
    uint64_t next_exit = 1;
    uint64_t changes = 0;
    // The numbers of the last Ctrl+C and SIGTERM the reader has acted on.
    uint64_t ctrl_c_handled = 0;
    uint64_t sigterm_handled = 0;
    Nanos force_delay = kForceTerminateDelay;
    Nanos init_wait_limit = kInitWaitLimit;
    // For SIGINT ([0]) and SIGTERM ([1]), while the runs hold it (g_held):
    // the disposition they set aside, put back once the last call leaves,
    // and which of their handlers they put in place for it (stand_in_for).
    struct sigaction previous[2] {};
    size_t holding[2] = {0, 0};
    pid_t reader_pid = 0;  // the process whose reader runs (reader_running)
    // Whether this process's reader thread runs: it runs while calls are
    // registered, and ends once the last one has left (asked to by
    // `reader_to_end`), so that it never keeps a process alive whose
    // program has ended.
    bool reader_running = false;
    bool reader_to_end = false;
    // The forced exits of the signals acted on, oldest signal first, until
    // the calls each reached have closed; and whether one is ending the
    // process (the first one due does, once).
    std::vector<PendingExit> exits;
    bool exiting = false;
    // The forking thread's signal mask, put back after the fork.
    sigset_t mask_before_fork{};
    bool masked_for_fork = false;
};

// Lives until the process ends: detached threads wait on it.
State& state() {
    static constinit sys::ProcessWide<State> s;
    return s.get();
}

// How long a call waits for the reader.
constexpr auto kDrainWait = std::chrono::seconds(1);

void record_signal(std::atomic<uint64_t>& count, SignalKind kind) {
    SignalRecord r{};
    // Pairs with the acquire loads of the calls.
    r.number = count.fetch_add(1, std::memory_order_release) + 1;
    struct timespec now {};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    r.at_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    r.kind = static_cast<uint8_t>(kind);
    uint64_t at = g_queue.claimed.load(std::memory_order_relaxed);
    do {
        // A full queue loses the record: the calls take the signal at their
        // next look, and no forced exit is started for it.
        if (at - g_queue.taken.load(std::memory_order_acquire) >= kQueueSlots) {
            wake_reader();
            return;
        }
    } while (!g_queue.claimed.compare_exchange_weak(at, at + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    SignalQueue::Slot& slot = g_queue.slots[at % kQueueSlots];
    slot.record = r;
    // Pairs with the acquire load of the reader.
    slot.ready.store(at + 1, std::memory_order_release);
    wake_reader();
}

// The runs' handlers of Ctrl+C and SIGTERM. A handler the runs put in place
// may outlive them: a library that installed its own handler during a run
// (faulthandler, a C extension) saved the runs' handler as the one to put
// back, and may put it back at any later time. So each handler stands for a
// disposition: the one a run set aside as it put that handler in place.
// While runs hold the signal, the handler records it for them; otherwise it
// acts as that disposition (the default ends the process by the signal, an
// ignored signal is ignored, a handler is called). Each signal has a few
// such handlers, one per disposition set aside, each made to stand for it
// once and for good, since a copy kept by a library names the handler, not
// the run: a handler put back after a later run set aside something else
// still acts as what its own run found.
constexpr size_t kStandIns = 16;
using StandIn = void (*)(int, siginfo_t*, void*);

struct HeldSignal {
    // Whether the runs hold the signal: their handlers record it for them.
    std::atomic<bool> held{false};
    // What each handler stands for: made once (under the state's mutex) and
    // never freed, as a handler may read it at any time; null until the
    // handler is first used.
    std::atomic<const struct sigaction*> stands_for[kStandIns]{};
};
static_assert(std::atomic<const struct sigaction*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
// [0] SIGINT, [1] SIGTERM.
constinit HeldSignal g_held[2];

constexpr int index_of(int signo) noexcept { return signo == SIGINT ? 0 : 1; }

// Acts on `signo` as the disposition `a` would (in a handler: only system
// calls and the disposition's own handler).
void act_as(const struct sigaction* a, int signo, siginfo_t* info, void* context) noexcept {
    // The kernel reads the handler's word alone for the ignoring and the
    // default dispositions, whatever the flags.
    if (a && a->sa_handler == SIG_IGN) return;
    const bool by_default = !a || a->sa_handler == SIG_DFL;
    if (by_default || (a->sa_flags & SA_RESETHAND) != 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        (void)::sigaction(signo, &dfl, nullptr);
    }
    if (by_default) {
        // Blocked while this handler runs: the default disposition ends the
        // process as the handler returns.
        (void)::raise(signo);
        return;
    }
    sigset_t before;
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &a->sa_mask, &before) == 0;
    if ((a->sa_flags & SA_SIGINFO) != 0) {
        a->sa_sigaction(signo, info, context);
    } else {
        a->sa_handler(signo);
    }
    if (masked) (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

template <int Index, size_t Slot>
void stand_in(int signo, siginfo_t* info, void* context) {
    const int saved = errno;
    if (g_held[Index].held.load(std::memory_order_acquire)) {
        record_signal(Index == 0 ? g_ctrl_c : g_sigterm, Index == 0 ? SignalKind::CtrlC : SignalKind::Sigterm);
    } else {
        act_as(g_held[Index].stands_for[Slot].load(std::memory_order_acquire), signo, info, context);
    }
    errno = saved;
}

template <int Index, size_t... Slot>
constexpr std::array<StandIn, kStandIns> stand_ins(std::index_sequence<Slot...>) {
    return {&stand_in<Index, Slot>...};
}
constexpr std::array<StandIn, kStandIns> kStandInsOf[2] = {stand_ins<0>(std::make_index_sequence<kStandIns>{}),
                                                            stand_ins<1>(std::make_index_sequence<kStandIns>{})};

// Which of the runs' handlers of `signo` the disposition `a` is, if any.
std::optional<size_t> stand_in_of(int signo, const struct sigaction& a) noexcept {
    if ((a.sa_flags & SA_SIGINFO) == 0) return std::nullopt;
    const std::array<StandIn, kStandIns>& all = kStandInsOf[index_of(signo)];
    const auto it = std::find(all.begin(), all.end(), a.sa_sigaction);
    if (it == all.end()) return std::nullopt;
    return static_cast<size_t>(it - all.begin());
}

// The kernel's flag for the C library's return trampoline, which the C
// library adds as it installs a disposition (not in its headers).
constexpr int kRestorerFlag = 0x04000000;

// Whether two dispositions act alike.
bool same_action(const struct sigaction& a, const struct sigaction& b) noexcept {
    if ((a.sa_flags & ~kRestorerFlag) != (b.sa_flags & ~kRestorerFlag)) return false;
    if ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction != b.sa_sigaction : a.sa_handler != b.sa_handler) return false;
    for (int n = 1; n < NSIG; ++n) {
        if (sigismember(&a.sa_mask, n) != sigismember(&b.sa_mask, n)) return false;
    }
    return true;
}

// The runs' handler of `signo` that stands for `aside` (never one of the
// runs' handlers): the one made for it, else a new one; once all are made,
// the last one stands for it from now on. Nothing when out of memory. Under
// the state's mutex.
std::optional<size_t> stand_in_for(int signo, const struct sigaction& aside) {
    HeldSignal& h = g_held[index_of(signo)];
    for (size_t k = 0; k < kStandIns; ++k) {
        const struct sigaction* made = h.stands_for[k].load(std::memory_order_acquire);
        if (made && same_action(*made, aside)) return k;
        if (made && k + 1 < kStandIns) continue;
        // Never freed: a handler may be reading the one it replaces.
        const auto* record = new (std::nothrow) struct sigaction(aside);
        if (!record) return std::nullopt;
        // Pairs with the acquire load of the handler.
        h.stands_for[k].store(record, std::memory_order_release);
        return k;
    }
    return std::nullopt;
}

// Whether the reader has acted on the signals numbered up to `ctrl_c` and
// `sigterm` (under the mutex).
bool handled(const State& s, uint64_t ctrl_c, uint64_t sigterm) {
    return s.ctrl_c_handled >= ctrl_c && s.sigterm_handled >= sigterm;
}

// Waits, with `lock` on the mutex, until the reader has acted on those
// signals, a second at most; at once without a reader in this process.
void drain(State& s, sys::ForkSafeCondition::Lock& lock, uint64_t ctrl_c, uint64_t sigterm) {
    (void)s.changed.wait_for(lock, kDrainWait, [&] { return !s.reader_running || handled(s, ctrl_c, sigterm); });
}

bool among(const std::vector<uint64_t>& reached, uint64_t registration) {
    return std::find(reached.begin(), reached.end(), registration) != reached.end();
}

// Whether the forced exit of a signal that reached the calls `reached`
// waits for `c`: one of them, open, its nodes not all shut down yet. What a
// call does once they are (CallSignals::nodes_shut_down) is bounded on its
// own, and never brings the forced exit.
bool holds(const OpenCall& c, const std::vector<uint64_t>& reached) {
    return among(reached, c.id) && !c.call->nodes_are_shut_down();
}

// Whether one of the calls `reached` still holds their forced exit, or a
// node one of their runs left behind is not shut down yet (under the mutex).
bool any_open(const State& s, const std::vector<uint64_t>& reached) {
    return std::any_of(s.calls.begin(), s.calls.end(), [&](const OpenCall& c) { return holds(c, reached); }) ||
           std::any_of(s.left_behind.begin(), s.left_behind.end(),
                       [&](const LeftBehind& l) { return among(reached, l.registration); });
}

// The forced exit's line, naming the nodes whose shutdown had not returned
// (`queries`: those of the calls that held the forced exit up).
std::string forced_exit_line(const std::vector<std::function<std::optional<std::string>()>>& queries) noexcept {
    constexpr const char* kLine = "Force terminating - cleaning up session...";
    try {
        std::string named;
        size_t count = 0;
        for (const std::function<std::optional<std::string>()>& query : queries) {
            const std::optional<std::string> node = query();
            if (!node) continue;
            if (count++ != 0) named += ", ";
            named += fmt::format("'{}'", sys::escape_control_chars(*node));
        }
        if (count == 0) return kLine;
        return count == 1 ? fmt::format("{} (node {} did not finish its shutdown)", kLine, named)
                          : fmt::format("{} (nodes {} did not finish their shutdown)", kLine, named);
    } catch (...) {
        return kLine;  // out of memory: the line without the nodes
    }
}

// The forced exit `exit_id` (an entry of State::exits): it waits until every
// call its signal reached has shut its nodes down or left (any_open), or
// until it is due, and then ends the process, unless another forced exit is
// ending it already. The process ends with the status of the oldest signal
// whose calls still hold it: a later signal due at the same moment, or
// sooner, does not change it.
void force_exit_after(uint64_t exit_id) {
    sys::set_current_thread_name("tavik-force-exit");
    State& s = state();
    std::vector<std::function<void()>> cleanups;
    std::vector<std::function<std::optional<std::string>()>> unfinished;
    SignalKind kind = SignalKind::CtrlC;
    {
        sys::ForkSafeCondition::Lock lock(s.mutex);
        for (;;) {
            const auto mine =
                std::find_if(s.exits.begin(), s.exits.end(), [&](const PendingExit& e) { return e.id == exit_id; });
            if (mine == s.exits.end()) return;
            // Due `force_delay` after the signal or after the last init of a
            // call it reached returned (for a node left behind, after the
            // signal); while such an init is under way, at the limit of the
            // wait for it.
            const bool open = any_open(s, mine->reached);
            bool init_under_way = false;
            Steady::time_point due = mine->signalled + s.force_delay;
            for (const OpenCall& c : s.calls) {
                if (!holds(c, mine->reached)) continue;
                if (const std::optional<Steady::time_point> d =
                        c.call->forced_exit_due(mine->signalled, s.force_delay)) {
                    due = std::max(due, *d);
                } else {
                    init_under_way = true;
                }
            }
            if (!open) {  // their nodes are shut down (their calls may go on)
                s.exits.erase(mine);
                s.changes += 1;
                s.changed.notify_all();
                return;
            }
            if (init_under_way) due = mine->signalled + s.init_wait_limit;
            if (Steady::now() >= due) {
                // The calls that held it up name the node they were left in.
                try {
                    for (const OpenCall& c : s.calls) {
                        if (!holds(c, mine->reached)) continue;
                        if (auto query = c.call->unfinished_node()) unfinished.push_back(std::move(query));
                    }
                    for (const LeftBehind& l : s.left_behind) {
                        if (!among(mine->reached, l.registration)) continue;
                        unfinished.push_back([node = l.node]() -> std::optional<std::string> { return node; });
                    }
                } catch (...) {
                    // Out of memory: the line names none.
                }
                break;
            }
            const uint64_t changes = s.changes;
            (void)s.changed.wait_until(lock, due, [&] { return s.changes != changes; });
        }
        // Another forced exit ends the process: one line, one status.
        if (s.exiting) return;
        s.exiting = true;
        for (const PendingExit& e : s.exits) {
            if (!any_open(s, e.reached)) continue;
            kind = e.kind;
            break;
        }
        try {
            for (const OpenCall& c : s.calls) {
                if (std::function<void()> cleanup = c.call->forced_exit_cleanup()) cleanups.push_back(std::move(cleanup));
            }
        } catch (...) {
            // Out of memory: the files stay for the stale sweep and `tavik clean --shm`.
        }
    }
    sys::print_line(forced_exit_line(unfinished));
    // The calls' own ends will not come: remove what they made, and put back
    // what they changed on the host.
    for (const std::function<void()>& cleanup : cleanups) {
        try {
            cleanup();
        } catch (...) {
        }
    }
    restore_host_steering();
    try {
        (void)sys::cleanup_stale_namespaces();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(exit_status_of(kind));
}

// Acts on one signal: each open call it reached takes it (and stops), the
// line is printed, and its forced exit starts. A signal no open call was
// there for (the calls it came during have left) needs nothing more.
void on_signal(const SignalRecord& r) {
    State& s = state();
    const SignalKind kind = r.kind == static_cast<uint8_t>(SignalKind::CtrlC) ? SignalKind::CtrlC : SignalKind::Sigterm;
    std::vector<std::shared_ptr<CallSignals>> reached;
    uint64_t exit_id = 0;
    try {
        std::lock_guard lock(s.mutex);
        PendingExit e{s.next_exit++, Steady::time_point{std::chrono::nanoseconds(r.at_ns)}, kind, {}};
        for (const OpenCall& c : s.calls) {
            if ((kind == SignalKind::CtrlC ? c.ctrl_c_before : c.sigterm_before) >= r.number) continue;
            reached.push_back(c.call);
            e.reached.push_back(c.id);
        }
        if (!e.reached.empty()) {
            s.exits.push_back(std::move(e));
            exit_id = s.exits.back().id;
        }
    } catch (...) {
        // Out of memory: the calls take the signal at their next look.
    }
    if (!reached.empty()) {
        for (const std::shared_ptr<CallSignals>& call : reached) call->take(kind);
        try {
            if (exit_id != 0) sys::OwnedThread([exit_id] { force_exit_after(exit_id); }).detach();
        } catch (...) {
            sys::eprint_line("failed to spawn thread");
            std::lock_guard lock(s.mutex);
            std::erase_if(s.exits, [&](const PendingExit& e) { return e.id == exit_id; });
        }
        sys::print_line(received_line(kind));
    }
    std::lock_guard lock(s.mutex);
    uint64_t& done = kind == SignalKind::CtrlC ? s.ctrl_c_handled : s.sigterm_handled;
    done = std::max(done, r.number);
    s.changed.notify_all();
}

// Whether the reader ends now: no call is registered any more and the last
// one to leave asked it to. Then it is no longer running (under the mutex).
bool reader_ends(State& s) {
    if (!s.reader_to_end || !s.calls.empty()) return false;
    s.reader_running = false;
    s.reader_to_end = false;
    s.changed.notify_all();
    return true;
}

void read_wake_ups() {
    sys::set_current_thread_name("tavik-ctrl-c");
    for (;;) {
        // Read before the queue is looked at: a record published after the
        // look moves it, and the sleep below does not begin.
        const uint32_t seen = g_queue.wake.load(std::memory_order_acquire);
        uint64_t at = g_queue.taken.load(std::memory_order_relaxed);
        for (; at != g_queue.claimed.load(std::memory_order_acquire); ++at) {
            SignalQueue::Slot& slot = g_queue.slots[at % kQueueSlots];
            // Taken by a handler that has not written it yet: it wakes the
            // reader once it has.
            if (slot.ready.load(std::memory_order_acquire) != at + 1) break;
            const SignalRecord r = slot.record;
            // Pairs with the acquire load of the handlers: the slot is theirs again.
            g_queue.taken.store(at + 1, std::memory_order_release);
            if (r.kind == static_cast<uint8_t>(SignalKind::CtrlC) || r.kind == static_cast<uint8_t>(SignalKind::Sigterm))
                on_signal(r);
        }
        // What is still in the queue once the reader has ended (a handler
        // that was running as the handlers went) waits for the next reader,
        // which finds no call for it.
        if (at == g_queue.claimed.load(std::memory_order_acquire)) {
            std::lock_guard lock(state().mutex);
            if (reader_ends(state())) return;
        }
        wait_for_wake(seen);
    }
}

// Which of the runs' handlers of `signo` is the disposition in place, if any.
std::optional<size_t> stand_in_in_place(int signo) noexcept {
    struct sigaction now {};
    if (::sigaction(signo, nullptr, &now) != 0) return std::nullopt;
    return stand_in_of(signo, now);
}

// The runs let go of `signo` (under the mutex): they put back what they set
// aside where the handler they put in place still stands; where the program
// or a library changed the signal since, its latest setting stays. A signal
// that comes meanwhile meets what was set aside either way.
void let_go(State& s, int signo) noexcept {
    const int i = index_of(signo);
    if (!g_held[i].held.exchange(false, std::memory_order_acq_rel)) return;
    if (stand_in_in_place(signo) == s.holding[i]) (void)::sigaction(signo, &s.previous[i], nullptr);
}

void State::before_fork() noexcept {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    masked_for_fork = ::pthread_sigmask(SIG_BLOCK, &both, &mask_before_fork) == 0;
}

void State::in_parent() noexcept {
    if (masked_for_fork) (void)::pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr);
    masked_for_fork = false;
}

void State::in_child() noexcept {
    // The records in the parent's queue are the parent's reader's.
    clear_queue();
    reader_pid = 0;
    reader_running = false;
    reader_to_end = false;
    // Left, not destroyed: what the parent's calls and forced exits hold is
    // the parent's.
    new (&calls) std::vector<OpenCall>();
    new (&left_behind) std::vector<LeftBehind>();
    new (&exits) std::vector<PendingExit>();
    exiting = false;
    // Where a handler installed below Python during the parent's run (by
    // faulthandler, a C extension) stands instead of the calls' own, the
    // child keeps it, as its program installed it.
    let_go(*this, SIGINT);
    let_go(*this, SIGTERM);
    // So are the signals they counted.
    mark_all_handled();
    // A signal sent to the child since the fork comes now, to the child's
    // own disposition.
    if (masked_for_fork) (void)::pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr);
    masked_for_fork = false;
}

// The reader thread of this process, running; an error text on failure.
std::optional<std::string> ensure_reader(State& s) {
    s.reader_to_end = false;
    // A child made without the steps of a fork has its parent's word that a
    // reader runs, and no reader.
    if (s.reader_pid == ::getpid() && s.reader_running) return std::nullopt;
    try {
        sys::OwnedThread(read_wake_ups).detach();
    } catch (const std::system_error& e) {
        return fmt::format("failed to spawn thread: {}", e.what());
    }
    s.reader_pid = ::getpid();
    s.reader_running = true;
    return std::nullopt;
}

// The last call has left: the reader ends once it has acted on what the
// queue holds.
void end_reader(State& s) {
    if (!s.reader_running) return;
    s.reader_to_end = true;
    wake_reader();
}

// Whether `sa` ignores its signal: a program the shell started in the
// background, or one that set SIG_IGN itself, keeps it ignored.
bool ignores(const struct sigaction& sa) noexcept {
    return (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN;
}

// The runs hold `signo` (under the mutex): their handler that stands for
// `aside` (nullptr: the disposition in place) is put in place, and `aside`
// is what they put back once the last call leaves. A handler of theirs set
// aside (one an earlier run left with a library, which put it back) stands
// for what its own run set aside: it stays in place.
bool hold(State& s, int signo, const struct sigaction* aside, std::string& error) {
    const int i = index_of(signo);
    struct sigaction kept {};
    if (aside) {
        kept = *aside;
    } else if (::sigaction(signo, nullptr, &kept) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // Held before the handler is in place: whenever it runs from now on, the
    // signal is the runs'.
    const bool was_held = g_held[i].held.exchange(true, std::memory_order_acq_rel);
    // What another thread installs between the look and the change (a C
    // extension's code) is what is set aside: the change is made again for
    // it, and holds once what it replaced is what was put in place last.
    struct sigaction expected = kept;
    for (int attempt = 0;; ++attempt) {
        std::optional<size_t> k = stand_in_of(signo, kept);
        if (!k) k = stand_in_for(signo, kept);
        struct sigaction sa {};
        struct sigaction replaced {};
        if (k) {
            sa.sa_sigaction = kStandInsOf[i][*k];
            // One signal's handler is not interrupted by the other's: the
            // records of one thread's signals keep their order.
            sigemptyset(&sa.sa_mask);
            sigaddset(&sa.sa_mask, SIGINT);
            sigaddset(&sa.sa_mask, SIGTERM);
            sa.sa_flags = SA_SIGINFO | SA_RESTART;
        }
        if (!k || ::sigaction(signo, &sa, &replaced) != 0) {
            error = std::strerror(k ? errno : ENOMEM);
            g_held[i].held.store(was_held, std::memory_order_release);
            return false;
        }
        s.previous[i] = kept;
        s.holding[i] = *k;
        if (aside || attempt == 3 || same_action(replaced, expected)) return true;
        kept = replaced;
        expected = sa;
    }
}

}  // namespace

const char* received_line(SignalKind kind) noexcept {
    return kind == SignalKind::CtrlC ? "\nCtrl+C received! Shutting down TAVIK scheduler..."
                                     : "\nSIGTERM received! Shutting down TAVIK scheduler...";
}

SignalRegistration enter_signal_handling(std::shared_ptr<CallSignals> call) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Counted before the handlers go in: every signal they take from now on
    // is this call's.
    const SignalRegistration r{s.next_registration, g_ctrl_c.load(std::memory_order_acquire),
                               g_sigterm.load(std::memory_order_acquire)};
    s.calls.push_back(OpenCall{r.id, r.ctrl_c_before, r.sigterm_before, std::move(call)});
    s.next_registration += 1;
    const std::optional<std::string> reader_error = ensure_reader(s);
    std::string error;
    // A signal the program ignores stays ignored (the calls' handler never
    // stands in its place): under the mutex, as the program's own settings
    // through the runtime are (settle_program_disposition).
    for (const int signo : {SIGINT, SIGTERM}) {
        struct sigaction now {};
        if (g_held[index_of(signo)].held.load(std::memory_order_acquire) || ::sigaction(signo, nullptr, &now) != 0 ||
            ignores(now))
            continue;
        // Without a reader no Ctrl+C would reach the calls: the program
        // keeps it (SIGTERM goes on ending the calls at their next look).
        if (signo == SIGINT && reader_error) {
            sys::print_line(fmt::format("Warning: Failed to set signal handler: {}", *reader_error));
        } else if (!hold(s, signo, nullptr, error) && signo == SIGINT) {
            sys::print_line(fmt::format("Warning: Failed to set signal handler: {}", error));
        }
    }
    return r;
}

void leave_signal_handling(uint64_t registration) {
    State& s = state();
    std::shared_ptr<CallSignals> call;  // let go of after the lock
    sys::ForkSafeCondition::Lock lock(s.mutex);
    // The signals that came while the call was registered are acted on first
    // (its line printed, the call stopped); a reader that does not come (it
    // could not start) is not waited for long.
    drain(s, lock, g_ctrl_c.load(std::memory_order_acquire), g_sigterm.load(std::memory_order_acquire));
    const auto gone =
        std::find_if(s.calls.begin(), s.calls.end(), [&](const OpenCall& c) { return c.id == registration; });
    if (gone == s.calls.end()) return;
    call = std::move(gone->call);
    s.calls.erase(gone);
    s.changes += 1;
    s.changed.notify_all();
    if (!s.calls.empty()) return;
    let_go(s, SIGINT);
    let_go(s, SIGTERM);
    end_reader(s);
}

void wait_for_signal_reader(uint64_t ctrl_c, uint64_t sigterm) {
    State& s = state();
    sys::ForkSafeCondition::Lock lock(s.mutex);
    drain(s, lock, ctrl_c, sigterm);
}

void forced_exit_holds_changed() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.changes += 1;
    s.changed.notify_all();
}

namespace {

// The node is shut down: the forced exits look again.
void let_go_of_left_behind(uint64_t id) noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.left_behind, [&](const LeftBehind& l) { return l.id == id; });
    s.changes += 1;
    s.changed.notify_all();
}

class LeftBehindHold {
public:
    explicit LeftBehindHold(uint64_t id) noexcept : id_(id) {}
    ~LeftBehindHold() { let_go_of_left_behind(id_); }
    LeftBehindHold(const LeftBehindHold&) = delete;
    LeftBehindHold& operator=(const LeftBehindHold&) = delete;

private:
    uint64_t id_;
};

}  // namespace

std::shared_ptr<void> hold_forced_exits(uint64_t registration, std::string node) {
    State& s = state();
    uint64_t id = 0;
    try {
        std::lock_guard lock(s.mutex);
        id = s.next_left_behind++;
        s.left_behind.push_back(LeftBehind{id, registration, std::move(node)});
    } catch (...) {
        return nullptr;  // out of memory: nothing holds the forced exits for it
    }
    try {
        return std::make_shared<LeftBehindHold>(id);
    } catch (...) {
        let_go_of_left_behind(id);
        return nullptr;
    }
}

uint64_t ctrl_c_count() noexcept { return g_ctrl_c.load(std::memory_order_acquire); }

uint64_t sigterm_count() noexcept { return g_sigterm.load(std::memory_order_acquire); }

bool runs_hold_signal(int signo) {
    return (signo == SIGINT || signo == SIGTERM) && g_held[index_of(signo)].held.load(std::memory_order_acquire);
}

bool runs_handler_in_place(int signo) {
    return (signo == SIGINT || signo == SIGTERM) && stand_in_in_place(signo).has_value();
}

void settle_program_disposition(int signo, const struct sigaction* program) {
    if (signo != SIGINT && signo != SIGTERM) return;
    State& s = state();
    std::lock_guard lock(s.mutex);
    const int i = index_of(signo);
    const bool held = g_held[i].held.load(std::memory_order_acquire);
    struct sigaction now {};
    if (!program) {
        if (::sigaction(signo, nullptr, &now) != 0) return;
        program = &now;
    }
    const bool programs = !stand_in_of(signo, *program);
    // A signal the program ignores now is let go of by the calls at once,
    // and stays ignored; one it stops ignoring while calls are open (their
    // reader running) is theirs from now on, as it would have been had it
    // not been ignored when they opened.
    if (programs && ignores(*program)) {
        (void)::sigaction(signo, program, nullptr);
        g_held[i].held.store(false, std::memory_order_release);
        return;
    }
    const bool calls_take = !s.calls.empty() && s.reader_running && s.reader_pid == ::getpid();
    // Not the runs': the disposition stays as the program set it (one of the
    // runs' handlers, set aside as the program's disposition was read, is
    // put back as it was: it stands for what its run set aside).
    if (!held && !(programs && calls_take)) {
        (void)::sigaction(signo, program, nullptr);
        return;
    }
    // The runs' handler is in place again, standing for the program's
    // setting: the one put back once the last call leaves.
    std::string error;
    if (!hold(s, signo, programs ? program : &s.previous[i], error) && !held)
        (void)::sigaction(signo, program, nullptr);
}

void set_force_terminate_delay(std::chrono::nanoseconds delay) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.force_delay = delay;
}

void set_init_wait_limit(std::chrono::nanoseconds limit) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.init_wait_limit = limit;
}

}  // namespace tavik

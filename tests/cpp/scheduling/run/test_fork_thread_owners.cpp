// Every object of the runtime that owns threads, made in a parent whose
// threads are alive and waiting at the fork, goes in a fork() child as it
// would in the parent, without a call on those threads: the child first runs
// threads of its own (which take the stacks its C library took back from the
// parent's threads), then drops its copy, runs threads again and ends with
// status 0 - no abort, no crash, no wait for a thread it does not have. The
// parent's copy then goes and joins its threads as before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/loop_time.hpp"
#include "scheduling/discovery/presence_writer.hpp"
#include "scheduling/executors/blocking_pool.hpp"
#include "scheduling/executors/join_with_timeout.hpp"
#include "scheduling/executors/node_control_map.hpp"
#include "scheduling/run/dispatch_pool.hpp"
#include "scheduling/run/watchdog_thread.hpp"
#include "scheduling/safety/safety_monitor.hpp"
#include "scheduling/telemetry/telemetry.hpp"
#include "support/test_env.hpp"
#include "sys/fd.hpp"
#include "sys/owned_thread.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// An owner made with its threads at work; `child` is what the child does
// with its copy (drops it, or uses it first): 0 when all is well.
struct Owner {
    std::shared_ptr<void> held;  // dropped by the parent once the child ended
    std::function<int(std::shared_ptr<void>&)> child = [](std::shared_ptr<void>& h) {
        h.reset();
        return 0;
    };
};

struct OwnerCase {
    const char* name;
    std::function<Owner()> make;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

// Starts and joins `n` threads, a few at a time.
void run_threads(int n) {
    for (int round = 0; round < n / 4; ++round) {
        std::vector<std::thread> some;
        for (int i = 0; i < 4; ++i) some.emplace_back([] { std::this_thread::sleep_for(1ms); });
        for (std::thread& t : some) t.join();
    }
}

// Waits (10 s at most) until every other thread of this process rests in a
// wait: none is starting (a thread the address sanitizer is still setting
// up holds its allocator's lock, which a child would wait for for ever).
bool other_threads_rest() {
    const std::string self = std::to_string(::gettid());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        bool resting = true;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (task.path().filename() == self) continue;
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            resting = resting && close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S';
        }
        if (resting) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::string closed_port_url() {
    sys::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/m";
}

Owner telemetry_export() {
    auto m = std::make_shared<TelemetryManager>(TelemetryEndpoint::from_string(closed_port_url()), 1000);
    (void)m->export_snapshot();
    // The export thread waits for the next snapshot once the post failed.
    for (int i = 0; i < 1000 && m->failed_posts() == 0; ++i) std::this_thread::sleep_for(5ms);
    return {m};
}

Owner presence_writer() {
    auto w = std::make_shared<PresenceWriter>();
    w->submit({});  // its thread starts and waits for the next batch
    Owner o{w};
    o.child = [](std::shared_ptr<void>& h) {
        // The copy writes with a thread of its own, then goes.
        static_cast<PresenceWriter*>(h.get())->submit({});
        h.reset();
        return 0;
    };
    return o;
}

Owner dispatch_pool() {
    auto p = std::make_shared<DispatchPool>();
    p->run(3, [] {});  // three helpers, waiting for the next dispatch
    Owner o{p};
    o.child = [](std::shared_ptr<void>& h) {
        // The copy dispatches with threads of its own, then goes.
        std::atomic<int> ran{0};
        static_cast<DispatchPool*>(h.get())->run(2, [&] { ran.fetch_add(1); });
        h.reset();
        return ran.load() == 3 ? 0 : 1;
    };
    return o;
}

Owner blocking_pool() {
    auto p = std::make_shared<BlockingPool>("owners-io", 60s);
    std::atomic<bool> done{false};
    (void)p->submit([] {}, [&] { done.store(true); });
    while (!done.load()) std::this_thread::sleep_for(1ms);
    Owner o{p};
    o.child = [](std::shared_ptr<void>& h) {
        // The copy runs a task on a thread of its own, then goes.
        std::atomic<bool> ran{false};
        if (!static_cast<BlockingPool*>(h.get())->submit([&] { ran.store(true); })) return 1;
        for (int i = 0; i < 5000 && !ran.load(); ++i) std::this_thread::sleep_for(1ms);
        h.reset();
        return ran.load() ? 0 : 2;
    };
    return o;
}

Owner watchdog_thread() {
    auto monitor = std::make_shared<SafetyMonitor>(100);
    monitor->add_critical_node("watched", 60s, mono_ns(mono_now()));
    std::shared_ptr<WatchdogThread> w =
        WatchdogThread::start(monitor, std::make_shared<NodeControlMap>(), {}, std::make_shared<RunFlag>(true),
                              LoopTime::system());
    return {w};
}

// An executor's thread, in a tick until the parent lets it go: the child's
// join gives up on it at once, with no line and no value.
struct Ticking {
    std::atomic<bool> release{false};
    ExecutorThread<int> thread;
    ~Ticking() {
        release.store(true);
        (void)thread.join();
    }
};

Owner executor_thread() {
    auto t = std::make_shared<Ticking>();
    t->thread = ExecutorThread<int>::spawn("owners-exec", [t = t.get()] {
        mark_thread_ready();
        while (!t->release.load()) std::this_thread::sleep_for(1ms);
        return 1;
    });
    t->thread.wait_until_ready();
    Owner o{t};
    o.child = [](std::shared_ptr<void>& h) {
        auto* t = static_cast<Ticking*>(h.get());
        const auto start = std::chrono::steady_clock::now();
        const std::optional<int> value = join_with_timeout(std::move(t->thread), "owners", 20s);
        if (value || std::chrono::steady_clock::now() - start > 10s) return 1;
        h.reset();
        return 0;
    };
    return o;
}

class ForkThreadOwners : public testing::TestWithParam<OwnerCase> {};

TEST_P(ForkThreadOwners, AChildDropsItsCopyWithoutTheParentsThreads) {
    Owner owner = GetParam().make();
    ASSERT_TRUE(owner.held);
    ASSERT_TRUE(other_threads_rest());
    const int status = test::run_in_child(
        [&] {
            run_threads(16);
            const int used = owner.child(owner.held);
            run_threads(16);
            return used;
        },
        20s);
    EXPECT_EQ(status, 0);
    owner.held.reset();  // the parent's threads are joined as before
}

INSTANTIATE_TEST_SUITE_P(Owners, ForkThreadOwners,
                         testing::Values(OwnerCase{"telemetry_export", telemetry_export},
                                         OwnerCase{"presence_writer", presence_writer},
                                         OwnerCase{"dispatch_pool", dispatch_pool},
                                         OwnerCase{"blocking_pool", blocking_pool},
                                         OwnerCase{"watchdog_thread", watchdog_thread},
                                         OwnerCase{"executor_thread", executor_thread}),
                         [](const auto& info) { return std::string(info.param.name); });

// The type itself: in a child, a thread of the parent is not joinable, and
// joining, detaching, assigning over or destroying it calls nothing on it;
// a thread the child starts is its own.
TEST(OwnedThread, AChildsCopyHoldsNoThread) {
    std::atomic<bool> release{false};
    auto waiting = [&] {
        while (!release.load()) std::this_thread::sleep_for(1ms);
    };
    sys::OwnedThread a(waiting), b(waiting), c(waiting), d(waiting);
    ASSERT_TRUE(other_threads_rest());
    const int status = test::run_in_child([&] {
        if (a.joinable() || a.here() || a.get_id() != std::thread::id()) return 1;
        run_threads(16);
        a.join();
        b.detach();
        c = sys::OwnedThread([] {});
        if (!c.joinable()) return 2;
        c.join();
        sys::OwnedThread moved(std::move(d));
        if (moved.joinable()) return 3;
        run_threads(16);
        return 0;
    });
    EXPECT_EQ(status, 0);
    release.store(true);
    EXPECT_TRUE(a.joinable() && b.joinable() && c.joinable() && d.joinable());
    for (sys::OwnedThread* t : {&a, &b, &c, &d}) t->join();
}

}  // namespace
}  // namespace tavik

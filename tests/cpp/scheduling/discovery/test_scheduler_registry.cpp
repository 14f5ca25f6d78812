// The shared-memory scheduler registry: the file's bytes, slots, reading it
// back, names that may not name the file, a file another registry holds, and
// a fork() child's copy of a registry, the ends of the process.
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <list>

#include "scheduler_fixture.hpp"
#include "scheduling/discovery/scheduler_registry_layout.hpp"
#include "support/test_env.hpp"
#include "sys/held_file.hpp"
#include "sys/shm_clean.hpp"
#include "sys/shm_layout.hpp"

namespace tavik {
namespace {

using namespace test;
namespace L = registry_layout;

template <class T>
T at(const std::vector<uint8_t>& b, size_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

std::filesystem::path registry_file(const std::string& name) { return sys::shm_base_dir() / "scheduler" / name; }

TEST(SchedulerRegistry, ANewFileAndItsSlots) {
    const std::string name = unique_name("reg");
    auto opened = SchedulerRegistry::open(name);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    std::shared_ptr<SchedulerRegistry> r = opened.value();
    EXPECT_EQ(r->path(), registry_file(name));
    std::vector<uint8_t> b = read_file_bytes(registry_file(name));
    ASSERT_EQ(b.size(), 12352u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "GERKIVAT");
    EXPECT_EQ(at<uint32_t>(b, 8), 1u);
    EXPECT_EQ(at<uint32_t>(b, 12), 0u);
    EXPECT_EQ(at<uint32_t>(b, 16), static_cast<uint32_t>(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(registry_file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(r->register_node(std::string(60, 'x'), 0x1FF & 0xFF, 1, 33.337), 0u);
    EXPECT_EQ(r->register_node(std::string(47, 'y'), 5, 4, 0.0), 1u);
    EXPECT_EQ(r->register_node("nan_rate", 5, 4, std::nan("")), 2u);
    EXPECT_EQ(r->register_node("huge_rate", 5, 4, 1e12), 3u);
    r->write_slot(1, NodeSlotUpdate{2, 99, 3, 4, 5, 100000, 250000, 129201, 7000});
    b = read_file_bytes(registry_file(name));
    EXPECT_EQ(at<uint32_t>(b, 12), 4u);
    const size_t s0 = 64, s1 = 64 + 192;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[s0])), std::string(47, 'x'));
    EXPECT_EQ(b[s0 + 47], 0);
    EXPECT_EQ(b[s0 + 50], 1);                       // class
    EXPECT_EQ(b[s0 + 51], 0xFF);                    // priority, low 8 bits
    EXPECT_EQ(at<uint32_t>(b, s0 + 52), 3333u);     // 33.337 Hz
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[s1]), 47), std::string(47, 'y'));
    EXPECT_EQ(b[s1 + 47], 0);
    EXPECT_EQ(at<uint32_t>(b, 64 + 2 * 192 + 52), 0u);           // NaN rate
    EXPECT_EQ(at<uint32_t>(b, 64 + 3 * 192 + 52), UINT32_MAX);  // too large
    EXPECT_EQ(b[s1 + 49], 2);
    EXPECT_EQ(b[s1 + 84], 2);
    EXPECT_EQ(at<uint64_t>(b, s1 + 64), 99u);
    EXPECT_EQ(at<uint32_t>(b, s1 + 72), 3u);
    EXPECT_EQ(at<uint32_t>(b, s1 + 76), 4u);
    EXPECT_EQ(at<uint32_t>(b, s1 + 80), 5u);
    EXPECT_EQ(at<uint64_t>(b, s1 + 128), 7000u);
    EXPECT_EQ(at<uint64_t>(b, s1 + 136), 100000u);
    EXPECT_EQ(at<uint64_t>(b, s1 + 144), 250000u);
    EXPECT_EQ(at<uint64_t>(b, s1 + 152), 129201u);

    // g++ 12 reports "literal" + std::string as an overlapping copy when optimising: a false -Wrestrict.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (uint32_t i = 4; i < 64; ++i) EXPECT_EQ(r->register_node("n" + std::to_string(i), 0, 4, 1.0), i);
#pragma GCC diagnostic pop
    EXPECT_FALSE(r->register_node("one_too_many", 0, 4, 1.0).has_value());
    EXPECT_EQ(at<uint32_t>(read_file_bytes(registry_file(name)), 12), 64u);

    auto slots = SchedulerRegistry::read_all_slots(name);
    ASSERT_TRUE(slots.has_value());
    ASSERT_EQ(slots->size(), 64u);
    EXPECT_EQ((*slots)[0].name, std::string(47, 'x'));
    EXPECT_DOUBLE_EQ((*slots)[0].rate_hz, 33.33);
    EXPECT_EQ((*slots)[1].tick_count, 99u);
    EXPECT_EQ((*slots)[1].p99_tick_ns, 129201u);
    EXPECT_EQ((*slots)[1].health_copy, 2);
    EXPECT_EQ(r->read_slots()->size(), 64u);
}

TEST(SchedulerRegistry, TheEstimatedPercentileOfATick) {
    SimScheduler s;
    s.add("n");
    RegisteredNode& n = s.node("n");
    n.timing.avg_us = 100.0;
    n.timing.jitter_us = 10.0;
    const NodeSlotUpdate u = slot_update(n, 1);
    EXPECT_EQ(u.avg_tick_ns, 100000u);
    EXPECT_EQ(u.p99_tick_ns, 129201u);  // 129,201.89 truncated
}

TEST(SchedulerRegistry, ReopeningKeepsTheSizeAndEmptiesTheSlots) {
    const std::string name = unique_name("reopen");
    {
        auto r = SchedulerRegistry::open(name).value();
        (void)r->register_node("a", 0, 4, 1.0);
    }
    std::filesystem::resize_file(registry_file(name), 20000);
    auto r = SchedulerRegistry::open(name);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::filesystem::file_size(registry_file(name)), 20000u);
    EXPECT_EQ(SchedulerRegistry::read_all_slots(name)->size(), 0u);
}

// A file of the full length whose pages were never reserved (as a release
// that sized it with ftruncate left it) has them all once a registry opens
// it, so that a full /dev/shm is an error at the open, not SIGBUS at a write.
TEST(SchedulerRegistry, ReopeningAFileLeftSparseReservesItsPages) {
    const std::string name = unique_name("sparse");
    { (void)SchedulerRegistry::open(name).value(); }
    const auto path = registry_file(name);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(L::kFileBytes)), 0);
    auto r = SchedulerRegistry::open(name);
    ASSERT_TRUE(r.ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), L::kFileBytes);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, L::kFileBytes);
}

TEST(SchedulerRegistry, ReadingWhatIsNotARegistry) {
    const std::string name = unique_name("foreign");
    std::filesystem::create_directories(registry_file(name).parent_path());
    {
        std::ofstream out(registry_file(name), std::ios::binary);
        out << std::string(12352, 'z');
    }
    EXPECT_FALSE(SchedulerRegistry::read_all_slots(name).has_value());
    EXPECT_FALSE(SchedulerRegistry::read_all_slots(unique_name("missing")).has_value());
    EXPECT_FALSE(SchedulerRegistry::read_all_slots("../x").has_value());
}

// A scheduler name that is one path component names its registry file as it
// is; any other is published under a name made from it that is one, inside
// the registry directory, where readers by the scheduler's name find it.
TEST(SchedulerRegistry, ANameThatCannotNameTheFilePublishesUnderOneThatCan) {
    const std::string tail = unique_name("n");
    const std::string e_acute = "\xC3\xA9";
    const struct {
        std::string scheduler;
        std::string file;
        bool said;  // a reason is given
    } cases[] = {
        {"my robot " + tail, "my robot " + tail, false},
        {"." + tail, "." + tail, false},
        {"robot/arm" + tail, "robot_arm" + tail, true},
        {"../../etc/" + tail, ".._.._etc_" + tail, true},
        {std::string("nul\0", 4) + tail, "nul_" + tail, true},
        {std::string(254, 'a') + e_acute + tail, std::string(254, 'a'), true},  // cut before the character
        {std::string(255, 'b'), std::string(255, 'b'), false},
    };
    for (const auto& c : cases) {
        const RegistryFileName f = registry_file_name(c.scheduler);
        EXPECT_EQ(f.name, c.file);
        EXPECT_EQ(!f.reason.empty(), c.said) << f.reason;
        auto r = SchedulerRegistry::open(c.scheduler, {}, false);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r.value()->path(), registry_file(c.file));
        (void)r.value()->register_node("n", 0, 4, 1.0);
        ASSERT_TRUE(SchedulerRegistry::read_all_slots(c.scheduler).has_value());
        EXPECT_EQ(SchedulerRegistry::read_all_slots(c.scheduler)->size(), 1u);
    }
    // Names of no characters of their own.
    EXPECT_EQ(registry_file_name("").name, "Scheduler");
    EXPECT_EQ(registry_file_name(".").name, "_");
    EXPECT_EQ(registry_file_name("..").name, "__");
    EXPECT_EQ(registry_file_name("/").name, "_");
}

TEST(SchedulerRegistry, AFileHeldByAnotherRegistryIsLeftAlone) {
    const std::string name = unique_name("held");
    auto first = SchedulerRegistry::open(name).value();
    EXPECT_EQ(first->register_node("theirs", 0, 4, 1.0), 0u);
    Console console;
    auto second = SchedulerRegistry::open(name);
    console.take();
    ASSERT_TRUE(second.ok());
    const std::string suffixed = name + "." + std::to_string(::getpid());
    EXPECT_EQ(second.value()->path(), registry_file(suffixed));
    ASSERT_EQ(console.err.size(), 1u);
    EXPECT_NE(console.err[0].find("is in use by another running scheduler; this one publishes its node counters to '" +
                                  registry_file(suffixed).string() + "'"),
              std::string::npos);
    EXPECT_EQ(console.err[0].find("WARNING"), std::string::npos);
    // The first registry's slots are untouched.
    ASSERT_EQ(SchedulerRegistry::read_all_slots(name)->size(), 1u);
    // Once it is gone, the name is free again.
    first.reset();
    second.value().reset();
    auto again = SchedulerRegistry::open(name);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value()->path(), registry_file(name));
}

// A clean of the namespace at every step of the registry file's making
// (once each) removes nothing of it: the registry holds the file its name
// names, and the next clean keeps it.
std::vector<sys::MakingStep> g_cleaned_at;

void clean_at_each_step(sys::MakingStep step, const std::filesystem::path&) noexcept {
    if (std::find(g_cleaned_at.begin(), g_cleaned_at.end(), step) != g_cleaned_at.end()) return;
    g_cleaned_at.push_back(step);
    (void)sys::clean_namespace_dir(sys::shm_base_dir());
}

TEST(SchedulerRegistry, NoCleanRemovesTheFileAsItIsMade) {
    const std::string name = unique_name("making");
    g_cleaned_at.clear();
    sys::making_step_hook.store(clean_at_each_step);
    auto opened = SchedulerRegistry::open(name);
    sys::making_step_hook.store(nullptr);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(g_cleaned_at, (std::vector{sys::MakingStep::Created, sys::MakingStep::Held}));
    const auto kept = sys::clean_namespace_dir(sys::shm_base_dir());
    EXPECT_TRUE(std::none_of(kept.removed.begin(), kept.removed.end(),
                             [&](const sys::CleanedFile& f) { return f.path == registry_file(name); }));
    EXPECT_EQ(opened.value()->path(), registry_file(name));
    EXPECT_EQ(opened.value()->register_node("mine", 0, 4, 1.0), 0u);
    ASSERT_EQ(SchedulerRegistry::read_all_slots(name)->size(), 1u);  // through the file its name names
}

// A registry whose program closed its number and opened a file of its own
// under it (as a daemon does) keeps its name's file: another registry of the
// name publishes elsewhere. The program's file stays open and whole, in the
// process and in a fork() child (whose fork step closes only the registry's
// own description), and the registry's going leaves it.
TEST(SchedulerRegistry, ARegistryWhoseProgramReusedItsNumberKeepsItsFile) {
    const std::string name = unique_name("reused");
    const auto own = std::filesystem::path(test::namespace_dir()) / unique_name("own");
    EXPECT_EQ(run_in_child([&] {
                  auto first = SchedulerRegistry::open(name).value();
                  std::vector<int> taken;
                  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
                      std::error_code ec;
                      if (std::filesystem::read_symlink(e.path(), ec) == registry_file(name))
                          taken.push_back(std::stoi(e.path().filename().string()));
                  }
                  const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                  for (const int number : taken)
                      if (::dup2(fd, number) != number) return 1;
                  ::close(fd);
                  if (taken.empty()) return 2;
                  Console quiet;
                  auto second = SchedulerRegistry::open(name);
                  if (!second.ok() || second.value()->path() == registry_file(name)) return 3;
                  const int child = run_in_child([&] { return ::write(taken[0], "b", 1) == 1 ? 0 : 1; });
                  if (child != 0) return 4;
                  first.reset();
                  second.value().reset();
                  return ::write(taken[0], "c", 1) == 1 ? 0 : 5;
              }),
              0);
    EXPECT_EQ(read_file(own), "bc");
}

// A fork() child's copy of a registry that removes its file on closing (the
// "<name>.<pid>" a run takes while another holds its name) shares the
// parent's lock, and the parent still publishes there: the copy going away
// in the child leaves the file; the parent's registry removes it.
TEST(SchedulerRegistry, AForkChildLeavesTheFileOfItsParentsRegistry) {
    const std::string name = unique_name("forked");
    auto first = SchedulerRegistry::open(name).value();
    Console console;
    std::shared_ptr<SchedulerRegistry> second = SchedulerRegistry::open(name).value();
    console.take();
    const std::filesystem::path path = second->path();
    ASSERT_EQ(path, registry_file(name + "." + std::to_string(::getpid())));
    EXPECT_EQ(run_in_child([&] {
                  second.reset();
                  return std::filesystem::exists(path) ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(std::filesystem::exists(path));
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A fork() child with its parent's pid - the first process of a pid
// namespace its parent made, the parent the first of its own (a container's
// program that sandboxes its work) - leaves its parent's "<name>.<pid>"
// alone when its copy of the registry goes; the parent's registry removes it.
TEST(SchedulerRegistry, AForkChildWithItsParentsPidLeavesItsParentsFile) {
    constexpr int kNoNamespace = 77;
    const std::string name = unique_name("same_pid");
    auto holder = SchedulerRegistry::open(name).value();
    const int status = run_in_child([&] {
        if (::unshare(CLONE_NEWPID) != 0) return kNoNamespace;
        const pid_t first = ::fork();  // pid 1 of the new namespace
        if (first == 0) {
            Console quiet;
            std::shared_ptr<SchedulerRegistry> second = SchedulerRegistry::open(name).value();
            const std::filesystem::path path = second->path();
            if (path != registry_file(name + ".1")) ::_exit(11);
            if (::unshare(CLONE_NEWPID) != 0) ::_exit(kNoNamespace);
            const pid_t inner = ::fork();  // pid 1 of a namespace below
            if (inner == 0) {
                const bool same_pid = ::getpid() == 1;
                second.reset();
                ::_exit(same_pid ? 0 : 12);
            }
            int st = 0;
            if (inner < 0 || ::waitpid(inner, &st, 0) != inner || !WIFEXITED(st) || WEXITSTATUS(st) != 0) ::_exit(13);
            if (!std::filesystem::exists(path)) ::_exit(1);  // the child removed its parent's file
            second.reset();
            ::_exit(std::filesystem::exists(path) ? 2 : 0);
        }
        int st = 0;
        if (first < 0 || ::waitpid(first, &st, 0) != first || !WIFEXITED(st)) return 14;
        return WEXITSTATUS(st);
    });
    if (status == kNoNamespace) GTEST_SKIP() << "no pid namespace can be made here";
    EXPECT_EQ(status, 0);
}

// A fork() child that outlives its parent's registry holds no lock of it:
// the parent's next run of the name (a later program's too) gets the name's
// own file, and nothing says it is in use.
TEST(SchedulerRegistry, AForkChildKeepsNoRegistryFileFromTheNextRun) {
    const std::string name = unique_name("outlived");
    auto first = SchedulerRegistry::open(name).value();
    int go[2], up[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(up), 0);
    const pid_t child = start_child([&] {
        ::close(go[1]);
        char c = 1;
        (void)::write(up[1], &c, 1);  // its fork step is behind it
        (void)::read(go[0], &c, 1);   // until the test lets it go
        return 0;
    });
    ::close(go[0]);
    ::close(up[1]);
    char c = 0;
    EXPECT_EQ(::read(up[0], &c, 1), 1);
    ::close(up[0]);
    first.reset();
    Console console;
    auto again = SchedulerRegistry::open(name);
    console.take();
    ::close(go[1]);
    EXPECT_EQ(wait_for_child(child), 0);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value()->path(), registry_file(name));
    EXPECT_TRUE(console.err.empty()) << console.err[0];
}

// The ends of the process that close no registry (the forced exit, the
// interpreter's end with a run left on a daemon thread) remove the files no
// later program opens - "<name>.<pid>" and a name made for this program
// only - and those of registries opened later as they open; the name's own
// file stays, and the registries go on publishing. In a child, whose end it
// is.
TEST(SchedulerRegistry, TheEndOfTheProcessRemovesTheFilesNoLaterProgramOpens) {
    const std::string name = unique_name("ends");
    const std::string once = unique_name("made_for_one_program");
    EXPECT_EQ(run_in_child([&] {
                  Console quiet;
                  auto own = SchedulerRegistry::open(name).value();
                  auto second = SchedulerRegistry::open(name).value();
                  auto made = SchedulerRegistry::open(once, {}, /*name_reused=*/false).value();
                  const std::filesystem::path second_path = second->path();
                  if (second_path != registry_file(name + "." + std::to_string(::getpid()))) return 1;
                  if (!std::filesystem::exists(made->path())) return 2;
                  SchedulerRegistry::process_ends();
                  if (std::filesystem::exists(second_path) || std::filesystem::exists(made->path())) return 3;
                  if (!std::filesystem::exists(own->path())) return 4;
                  if (second->register_node("still", 0, 4, 1.0) != 0u) return 5;
                  auto third = SchedulerRegistry::open(name).value();
                  if (third->path() != second_path || std::filesystem::exists(second_path)) return 6;
                  own.reset();
                  second.reset();
                  third.reset();
                  made.reset();
                  return std::filesystem::exists(registry_file(name)) ? 0 : 7;
              }),
              0);
}

// Schedulers of one name that run one after another in one process, each
// kept alive, all publish to the name's own file without a word: a run lets
// go of its registry when it ends.
TEST(SchedulerRegistry, EachRunOfANameInTurnGetsTheNamesFile) {
    const std::string name = unique_name("turns");
    std::list<SimScheduler> kept;
    for (int k = 0; k < 10; ++k) {  // more runs than a name has files
        SimScheduler& s = kept.emplace_back();
        s.sched.settings.name = name;
        s.add("node_" + std::to_string(k));
        Console console;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 20ms).ok());
        console.take();
        for (const std::string& line : console.err) EXPECT_EQ(line.find("scheduler registry"), std::string::npos) << k;
        auto slots = SchedulerRegistry::read_all_slots(name);
        ASSERT_TRUE(slots.has_value()) << k;
        ASSERT_EQ(slots->size(), 1u);
        EXPECT_EQ((*slots)[0].name, "node_" + std::to_string(k));
    }
}

TEST(SchedulerRegistry, ARunPublishesEveryNode) {
    SimScheduler s;
    s.sched.settings.name = unique_name("run");
    auto a = s.add("main_node");
    auto c = s.add("compute_node", [](NodeRegistration& r) { r.compute(); });
    {
        Console quiet;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 30ms).ok());
    }
    auto slots = SchedulerRegistry::read_all_slots(s.sched.settings.name);
    ASSERT_TRUE(slots.has_value());
    ASSERT_EQ(slots->size(), 2u);
    EXPECT_EQ((*slots)[0].name, "main_node");
    EXPECT_EQ((*slots)[0].tick_count, static_cast<uint64_t>(a->ticks));
    EXPECT_GT((*slots)[0].tick_count, 0u);
}

}  // namespace
}  // namespace tavik

/*
 * Gives the tests their shared helpers: process-unique names, re-running this test binary on a
 * single test, forking children that are polled and killed on timeout, and forcing a fork to fall
 * inside another thread's object construction. The last of these uses a process-wide probe plus a
 * fork hook, coordinated through file-scope flags, so only one such call may run at a time. Others
 * drive the process to its open-file limit, run code in a private /dev/shm mount or as pid 1 of a
 * new pid namespace, capture diagnostics, make self-removing temporary directories and read files
 * whole.
 */
#include "test_env.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

extern char** environ;

namespace tavik::test {

std::string test_namespace() {
    const char* ns = std::getenv("TAVIK_NAMESPACE");
    return ns ? ns : "default";
}

// The namespace's directory under /dev/shm, using "default" when TAVIK_NAMESPACE is unset.
std::string namespace_dir() { return "/dev/shm/tavik_" + test_namespace(); }

// The counter makes names unique within the process and the pid makes them unique across
// processes, e.g. "rec_in_0_4242" and then "rec_in_1_4242". Relaxed ordering is enough because
// only the distinct fetch_add values matter.
std::string unique_name(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    return prefix + "_" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "_" +
           std::to_string(::getpid());
}

// Starts this binary again with only `test` selected. The caller's env entries go first, and every
// TAVIK_ variable of the current process is dropped while other variables are inherited. stdout
// goes to /dev/null and stderr to stderr_path, truncated, with mode 0600. Returns -1 if the spawn
// fails.
pid_t spawn_self(const std::string& test, const std::vector<std::string>& env, const std::string& stderr_path) {
    std::vector<std::string> env_text = env;
    const auto given = [&env](std::string_view prefix) {
        return std::find_if(env.begin(), env.end(), [prefix](const std::string& e) { return e.starts_with(prefix); });
    };
    // The test main of the new process keeps a namespace marked as shared.
    if (auto ns = given("TAVIK_NAMESPACE="); ns != env.end() && given("TAVIK_TEST_SHARED_NAMESPACE=") == env.end())
        env_text.push_back("TAVIK_TEST_SHARED_NAMESPACE=" + ns->substr(std::strlen("TAVIK_NAMESPACE=")));
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (v.rfind("TAVIK_", 0) != 0) env_text.emplace_back(v);
    }
    std::vector<char*> envp;
    // envp points into the strings of env_text, so env_text must not grow or be destroyed before
    // posix_spawn returns.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Polls every 2 ms for up to 30 s. On timeout the child is killed and reaped so no zombie remains.
// The result is true only for a normal exit with status 0.
bool wait_ok(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the child, body's return becomes the exit code and any escaping exception becomes 99. _exit
// skips the exit handlers and static destructors copied from the parent. The parent gets the pid,
// or -1 if fork failed.
pid_t start_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int code = 1;
    try {
        code = body();
    } catch (...) {
        code = 99;
    }
    ::_exit(code);
}

// Returns the exit code, or 128 plus the signal (SIGKILL gives 137). It returns -1 on timeout
// after killing and reaping the child, -2 for a negative pid such as a failed start_child, and -3
// otherwise.
int wait_for_child(pid_t pid, std::chrono::milliseconds timeout) {
    if (pid < 0) return -2;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -3;
}

int run_in_child(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    return wait_for_child(start_child(body), timeout);
}

// Every worker spins on busy(i) before the first fork, and forking stops early at the first hang.
// A child status of -1 counts as hung; any other nonzero status counts as failed. The workers
// capture stop and started by reference, which is why they are joined before returning.
ForkTally fork_beside_busy_threads(int threads, const std::function<void(int)>& busy, int forks,
                                   const std::function<int()>& child, std::chrono::milliseconds timeout) {
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            started.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) busy(i);
        });
    }
    while (started.load() < threads) std::this_thread::yield();
    ForkTally tally;
    while (tally.forks < forks && tally.hung == 0) {
        const int status = run_in_child(child, timeout);
        ++tally.forks;
        tally.hung += status == -1;
        tally.failed += status != 0 && status != -1;
    }
    stop.store(true);
    for (std::thread& t : workers) t.join();
    return tally;
}

namespace {

// The state of fork_while_making, one call at a time.
std::string g_making_type;
std::atomic<bool> g_making{false};   // the thread is about to make the object
std::atomic<bool> g_forking{false};  // the fork's prepare step has begun

// Bounded: a test that goes wrong fails instead of waiting for ever.
bool wait_for(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Holds the first making of the type until the fork begins; any other
// making, the child's own among them, goes on at once.
void hold_making(const char* type_name) noexcept {
    // Only a type name containing g_making_type is held, and exchange lets just the first such
    // call wait. That wait ends when the fork begins or after 10 s.
    if (std::strstr(type_name, g_making_type.c_str()) == nullptr || g_making.exchange(true)) return;
    (void)wait_for(g_forking);
}

// The fork's prepare step, where the forking thread holds the fork list.
struct ForkBegins final : sys::ForkHook {
    // Joins the fork list for the object's lifetime, so before_fork runs during the prepare step
    // of any fork made meanwhile.
    ForkBegins() { join_forks(); }
    ~ForkBegins() { leave_forks(); }
    void before_fork() noexcept override { g_forking.store(true); }
};

}  // namespace

int fork_while_making(const std::string& type, const std::function<void()>& make, const std::function<int()>& child,
                      std::chrono::milliseconds timeout) {
    // Every call resets the shared flags; since they are file-scope, calls must not overlap.
    g_making_type = type;
    g_making.store(false);
    g_forking.store(false);
    int status = kNeverMaking;
    {
        ForkBegins begins;
        sys::detail::set_process_wide_probe(&hold_making);
        std::thread maker(make);
        // The child is forked only after the maker has reached the probe, and the maker stays held
        // until before_fork sets g_forking, so the fork lands mid-construction. If the probe is
        // not reached within 10 s, kNeverMaking is returned.
        if (wait_for(g_making)) status = run_in_child(child, timeout);
        g_forking.store(true);  // lets the maker go on when there was no fork
        maker.join();
        sys::detail::set_process_wide_probe(nullptr);
    }
    return status;
}

OpenFilesLimit reach_open_files_limit() {
    OpenFilesLimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit.was) != 0) return limit;
    // Every number is looked at, /proc or none.
    const rlim_t scan = std::min<rlim_t>(limit.was.rlim_cur, 1 << 20);
    int top = 2;
    for (int fd = 3; static_cast<rlim_t>(fd) < scan; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) top = fd;
    rlimit at = limit.was;
    // The soft limit becomes one above the highest open descriptor (top 7 gives 8). /dev/null is
    // then opened until that fails, and reached is true only when the failure was EMFILE.
    at.rlim_cur = static_cast<rlim_t>(top + 1);
    if (::setrlimit(RLIMIT_NOFILE, &at) != 0) return limit;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) limit.taken.push_back(fd);
    limit.reached = errno == EMFILE;
    return limit;
}

// The saved limit is restored first, then every descriptor taken to reach the limit is closed.
void OpenFilesLimit::put_back() const {
    (void)::setrlimit(RLIMIT_NOFILE, &was);
    for (int fd : taken) ::close(fd);
}

// The namespace and mount changes happen in a forked child, so the parent's mounts stay as they
// were. Any refused step returns kPrivateShmRefused, and the tmpfs is size_bytes large with mode
// 1777.
int run_in_private_shm(uint64_t size_bytes, const std::function<int()>& body, std::chrono::milliseconds timeout) {
    return run_in_child(
        [&] {
            if (::unshare(CLONE_NEWNS) != 0) return kPrivateShmRefused;
            // Mounts made here stay in this child's namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kPrivateShmRefused;
            const std::string options = "size=" + std::to_string(size_bytes) + ",mode=1777";
            if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
                return kPrivateShmRefused;
            return body();
        },
        timeout);
}

// A /proc/self/maps line matches when both its inode and the path text agree. lstat gives the
// path's own inode, and a path that cannot be stat'ed gives false.
bool mapped_here(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        unsigned long inode = 0;
        fields >> range >> perms >> offset >> device >> inode;
        if (inode == st.st_ino && line.find(path.string()) != std::string::npos) return true;
    }
    return false;
}

// Allocates all but `room` bytes of the free space in /dev/shm/filler, e.g. 100 MiB free with 1
// MiB room allocates 99 MiB. If free space is already at most `room`, it returns true without
// allocating. The filler file is not removed here.
bool fill_shm_but(uint64_t room) {
    struct statvfs st {};
    if (::statvfs("/dev/shm", &st) != 0) return false;
    const uint64_t free_bytes = uint64_t{st.f_bavail} * st.f_frsize;
    if (free_bytes <= room) return true;
    const int fd = ::open("/dev/shm/filler", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(free_bytes - room)) == 0;
    ::close(fd);
    return ok;
}

int run_as_pid_one(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    // The outer child unshares the pid namespace, so the child it forks next is pid 1 of the new
    // namespace.
    return run_in_child([&] { return fork_pid_one(body, timeout); }, timeout);
}

int fork_pid_one(const std::function<int()>& child, std::chrono::milliseconds timeout) {
    const pid_t pid = start_pid_one(child);
    // A pid of 0 from start_pid_one means the namespace could not be set up.
    return pid == 0 ? kNoPidNamespace : wait_for_child(pid, timeout);
}

pid_t start_pid_one(const std::function<int()>& child) {
    const int own = ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    if (own < 0 || ::unshare(CLONE_NEWPID) != 0) {
        if (own >= 0) ::close(own);
        return 0;
    }
    // unshare(CLONE_NEWPID) applies only to children forked afterwards. The child runs `child`
    // only if it really is pid 1; otherwise it exits with kNotPidOne.
    const pid_t pid = start_child([&] { return ::getpid() == 1 ? child() : kNotPidOne; });
    // A process whose children go to another pid namespace cannot make
    // threads: its own namespace takes its children again.
    (void)::setns(own, CLONE_NEWPID);
    ::close(own);
    return pid;
}

DiagCapture::DiagCapture() {
    // The sink may be called from other threads, so entries_ is appended under the mutex.
    diag::set_sink([this](diag::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, std::string(target), std::string(message)});
    });
}

// Clearing the sink stops later diagnostics from reaching a lambda that captures a destroyed this.
DiagCapture::~DiagCapture() { diag::set_sink({}); }

std::vector<DiagCapture::Entry> DiagCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

bool DiagCapture::contains(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if (e.message.find(needle) != std::string::npos) return true;
    return false;
}

// mkdtemp replaces the XXXXXX and creates the directory, and an empty parent means the system temp
// directory. Failure throws with the errno text.
TempDir::TempDir(const std::string& prefix, const std::filesystem::path& parent) {
    const std::filesystem::path under = parent.empty() ? std::filesystem::temp_directory_path() : parent;
    std::string pattern = (under / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are restored on the top directory before removal, and errors go into ec so
    // the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary mode; a file that cannot be opened gives an empty result.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tavik::test

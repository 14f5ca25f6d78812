// The shared log rings: file layout, slot sequence words, capacities, the
// entry encoding with its cuts, and a second process reading both rings while
// a writer process publishes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/log_buffer.hpp"
#include "log_test_util.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

using test::read_ring;

// Joins a name from test::unique_name(tag) onto test::namespace_dir(), so each test opens its own
// ring file instead of sharing one.
std::filesystem::path ring_path(const std::string& tag) {
    return std::filesystem::path(test::namespace_dir()) / test::unique_name(tag);
}

// Only the type, message and tick vary. The topic is absent, tick_us and ipc_ns are zero, and the
// timestamp is the fixed 12-byte "12:00:00.000". BadLogType depends on that length when it
// computes its byte offset.
LogEntry make_entry(LogType type, std::string message, uint64_t tick = 0) {
    return LogEntry{"12:00:00.000", tick, "node", type, std::nullopt, std::move(message), 0, 0};
}

// Gives the exact bytes encode() writes for an entry. Tests compare these bytes with the golden
// layout and with what lies in a slot's payload.
std::vector<uint8_t> encoded(const LogEntry& e) {
    std::vector<uint8_t> out;
    compact::Writer w(out);
    encode(e, w);
    return out;
}

// ---- cuts ---------------------------------------------------------------

TEST(CutText, AtCharacterBoundaries) {
    // A cut result is at most 280 bytes, including the "..." marker. So 300 'a' keep 277 of them,
    // and a 280-byte text comes back unchanged.
    std::string ascii300(300, 'a');
    EXPECT_EQ(cut_text(ascii300, kMessageLimit), std::string(277, 'a') + "...");
    std::string exact(280, 'b');
    EXPECT_EQ(cut_text(exact, kMessageLimit), exact);

    // The node-name cut yields 64 bytes, which leaves 61 bytes of text. Byte 61 is the second half
    // of é, so the cut backs off to 60 bytes and the result is 63 bytes, not 64.
    std::string name = std::string(60, 'n') + "\u00e9" + std::string(8, 'm');  // é at bytes 60 and 61
    ASSERT_EQ(name.size(), 70u);
    std::string cut = cut_text(name, kNodeNameLimit);
    EXPECT_EQ(cut, std::string(60, 'n') + "...");
    EXPECT_EQ(cut.size(), 63u);

    // Keeping 61 bytes would split the emoji at 58..61, so only the 58 'x' before it survive.
    std::string four = std::string(58, 'x') + "\U0001F600" + "yyy";  // 4-byte character at 58..61
    EXPECT_EQ(cut_text(four, kNodeNameLimit), std::string(58, 'x') + "...");
}

// Each text field has its own limit: the timestamp becomes 29 bytes plus "...", and the node name
// and topic become 61 bytes plus "...". The invalid byte 0xff becomes U+FFFD (EF BF BD).
TEST(ShortenForRing, CutsEveryTextAndRepairsInvalidUtf8) {
    LogEntry e{std::string(40, 't'), 1, std::string(70, 'n'), LogType::Publish, std::string(65, 'p'),
               "bad \xff byte", 2, 3};
    shorten_for_ring(e);
    EXPECT_EQ(e.timestamp, std::string(29, 't') + "...");
    EXPECT_EQ(e.node_name, std::string(61, 'n') + "...");
    EXPECT_EQ(e.topic, std::string(61, 'p') + "...");
    EXPECT_EQ(e.message, "bad \xEF\xBF\xBD byte");
}

// ---- encoding -----------------------------------------------------------

TEST(LogEntryEncoding, GoldenBytes) {
    // Strings are a little-endian u64 length followed by their bytes, and ticks are u64. The log
    // type is a u32, with Publish encoded as 0. The topic is a presence byte, 1, then a string.
    LogEntry e{"ab", 5, "n", LogType::Publish, std::string("cmd_vel"), "m", 6, 7};
    const std::vector<uint8_t> want = {
        2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b',                // timestamp
        5, 0, 0, 0, 0, 0, 0, 0,                          // tick_number
        1, 0, 0, 0, 0, 0, 0, 0, 'n',                     // node_name
        0, 0, 0, 0,                                      // log_type Publish
        1, 7, 0, 0, 0, 0, 0, 0, 0, 'c', 'm', 'd', '_', 'v', 'e', 'l',  // topic
        1, 0, 0, 0, 0, 0, 0, 0, 'm',                     // message
        6, 0, 0, 0, 0, 0, 0, 0,                          // tick_us
        7, 0, 0, 0, 0, 0, 0, 0,                          // ipc_ns
    };
    EXPECT_EQ(encoded(e), want);
    // Dropping the topic removes the 1 + 8 + 7 = 15 bytes of tag, length and "cmd_vel". Only the
    // tag byte 0 remains, at offset 10 + 8 + 9 + 4 = 31.
    e.topic.reset();
    auto none = encoded(e);
    EXPECT_EQ(none.size(), want.size() - 15);
    EXPECT_EQ(none[31], 0);  // the absent topic is the single byte 0
}

// After the cuts, the largest entry encodes to 501 bytes: 40 for the timestamp, 8 for the tick, 72
// for the node, 4 for the type, 73 for the topic, 288 for the message and 16 for the two trailing
// u64s.
TEST(LogEntryEncoding, RoundTripAndLargestEntryFits) {
    LogEntry e{std::string(100, 't'), UINT64_MAX, std::string(100, 'n'), LogType::Debug,
               std::string(100, 'p'), std::string(1000, 'm'), 9, 10};
    shorten_for_ring(e);
    auto bytes = encoded(e);
    EXPECT_EQ(bytes.size(), 501u);
    compact::Reader r(bytes);
    auto back = decode_log_entry(r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, e);
}

TEST(LogEntryEncoding, BadLogTypeIsRejected) {
    auto bytes = encoded(make_entry(LogType::Info, "x"));
    // The type sits at offset 40: 8 + 12 for the timestamp, 8 for the tick, 8 + 4 for "node". The
    // value 6 is outside the range decode_log_entry accepts.
    bytes[8 + 12 + 8 + 8 + 4] = 6;  // log type after timestamp, tick and node name
    compact::Reader r(bytes);
    EXPECT_FALSE(decode_log_entry(r).ok());
}

// ---- capacities ---------------------------------------------------------

struct CapCase {
    // The text given as the capacity variable's value.
    const char* text;  // nullptr: unset
    // The expected capacity when kLogRingCapacity is passed as the default.
    size_t logs;
    // The expected capacity when kErrorRingCapacity is passed as the default.
    size_t errors;
};

TEST(RingCapacity, ParsedAndClamped) {
    // Only plain decimal digits with an optional leading '+' parse. Blanks, '-', a bare '+',
    // exponents and values above 2^64-1 fall back to the default (5000 or 500). Parsed values are
    // clamped to 100..50000 for logs and 50..5000 for errors, so "75" gives 100 and 75.
    const CapCase table[] = {
        {nullptr, 5000, 500},   {"0", 100, 50},       {"+200", 200, 200},   {"99999999", 50000, 5000},
        {"-5", 5000, 500},      {" 200", 5000, 500},  {"abc", 5000, 500},   {"", 5000, 500},
        {"18446744073709551616", 5000, 500},          {"18446744073709551615", 50000, 5000},
        {"+", 5000, 500},       {"1e3", 5000, 500},   {"75", 100, 75},
    };
    for (const auto& c : table) {
        auto t = c.text ? std::optional<std::string_view>(c.text) : std::nullopt;
        EXPECT_EQ(parse_ring_capacity(t, kLogRingCapacity), c.logs) << (c.text ? c.text : "unset");
        EXPECT_EQ(parse_ring_capacity(t, kErrorRingCapacity), c.errors) << (c.text ? c.text : "unset");
    }
}

// ---- files --------------------------------------------------------------

TEST(OpenRing, CreatesPrivateFileOfTheRequiredSize) {
    // The file is a 64-byte header followed by 512 bytes per slot, so 100 slots need 64 + 51200
    // bytes. It is created with mode 0600.
    auto path = ring_path("ring");
    auto ring = SharedLogBuffer::open_at_with_capacity(path, 100);
    ASSERT_TRUE(ring.ok()) << ring.error().to_string();
    EXPECT_EQ((*ring)->capacity(), 100u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 + 512 * 100);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A ring keeps no descriptor the program could close and reuse: its
// mapping keeps the file's description, and with it the shared lock that
// keeps a clean away, until the ring goes.
TEST(OpenRing, KeepsNoDescriptorAndItsLockUntilItGoes) {
    auto path = ring_path("ring");
    auto ring = SharedLogBuffer::open_at_with_capacity(path, 10);
    ASSERT_TRUE(ring.ok());
    // Counts the open descriptors whose /proc/self/fd link points at the ring file. None may
    // remain once the ring is open.
    int numbers = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == path) ++numbers;
    }
    EXPECT_EQ(numbers, 0);
    // A second, independent open of the file. Its exclusive flock fails while the ring's mapping
    // holds the shared lock, and succeeds only after the ring is released.
    const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ring->reset();
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// 5000 slots make the file 64 + 512 × 5000 = 2,560,064 bytes. A later handle asking for 100 slots
// maps the whole file without shrinking it, yet reports capacity 100. It also resets the mode from
// 0644 to 0600.
TEST(OpenRing, LargerExistingFileKeepsItsSize) {
    auto path = ring_path("ring");
    ASSERT_TRUE(SharedLogBuffer::open_at_with_capacity(path, 5000).ok());
    ::chmod(path.c_str(), 0644);
    auto ring = SharedLogBuffer::open_at_with_capacity(path, 100);
    ASSERT_TRUE(ring.ok());
    EXPECT_EQ((*ring)->capacity(), 100u);
    EXPECT_EQ((*ring)->mapped_len(), 2'560'064u);
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_size, 2'560'064);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // tightened
}

// Reopening with more slots extends the file to 64 + 512 × 20 = 10304 bytes.
TEST(OpenRing, SmallerExistingFileGrows) {
    auto path = ring_path("ring");
    ASSERT_TRUE(SharedLogBuffer::open_at_with_capacity(path, 10).ok());
    auto ring = SharedLogBuffer::open_at_with_capacity(path, 20);
    ASSERT_TRUE(ring.ok());
    EXPECT_EQ((*ring)->mapped_len(), 64u + 512 * 20);
}

// Capacity 0 is rejected as InvalidInput. A path under a regular file fails as Io, and the message
// carries errno 20 (ENOTDIR on Linux).
TEST(OpenRing, Failures) {
    auto zero = SharedLogBuffer::open_at_with_capacity(ring_path("ring"), 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind(), TavikError::Kind::InvalidInput);

    auto file = ring_path("plain");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    auto below_file = SharedLogBuffer::open_at_with_capacity(file / "logs", 10);
    ASSERT_FALSE(below_file.ok());
    EXPECT_EQ(below_file.error().kind(), TavikError::Kind::Io);
    EXPECT_NE(below_file.error().to_string().find("os error 20"), std::string::npos)
        << below_file.error().to_string();
}

// ---- slots --------------------------------------------------------------

TEST(Push, SequenceWordsAndWrap) {
    auto path = ring_path("ring");
    auto ring = SharedLogBuffer::open_at_with_capacity(path, 100);
    ASSERT_TRUE(ring.ok());
    auto* base = (*ring)->data();
    // Reads slot k's sequence word, the first 8 bytes of its 512-byte stride after the 64-byte
    // header.
    auto seq = [&](size_t k) {
        return reinterpret_cast<const LogSlot*>(base + 64 + 512 * k)->sequence.load(std::memory_order_acquire);
    };
    (*ring)->push(make_entry(LogType::Info, "first", 0));
    // A completed slot holds the sequence 2 × (entry number + 1): entry 0 gives 2, entry 1 gives
    // 4, and entry 100, which wraps onto slot 0, gives 202.
    EXPECT_EQ(seq(0), 2u);
    (*ring)->push(make_entry(LogType::Info, "second", 1));
    EXPECT_EQ(seq(1), 4u);
    for (uint64_t i = 2; i <= 100; ++i) (*ring)->push(make_entry(LogType::Info, fmt::format("e{}", i), i));
    EXPECT_EQ(seq(0), 202u);
    // The write index counts every push, 101 here. It lives in the header's first 8 bytes, which
    // is why bytes 8..63 are checked as zero.
    EXPECT_EQ(reinterpret_cast<const LogRingHeader*>(base)->write_index.load(), 101u);

    // Records come back in slot order. Slot 0 now holds entry 100 ("e100"), while slot 1 still
    // holds entry 1.
    auto snap = read_ring(path);
    ASSERT_EQ(snap.records.size(), 100u);
    EXPECT_EQ(snap.records[0].entry_number, 100u);
    EXPECT_EQ(snap.records[0].entry.message, "e100");
    EXPECT_EQ(snap.records[1].entry.message, "second");
    // The payload after the encoding is zero.
    auto bytes = encoded(snap.records[0].entry);
    // The payload starts after the 8-byte sequence word. Stale bytes past the encoding would show
    // up as non-zero here.
    const uint8_t* payload = base + 64 + 8;
    for (size_t i = bytes.size(); i < kLogPayloadBytes; ++i) ASSERT_EQ(payload[i], 0) << i;
    // Header reserved bytes are never written.
    for (size_t i = 8; i < 64; ++i) ASSERT_EQ(base[i], 0);
}

// The ring is expected to cut entries on push, just as shorten_for_ring does: the message to 280
// bytes, and the node name and topic to 64 bytes.
TEST(Push, LongEntryIsCutAndStored) {
    auto path = ring_path("ring");
    auto ring = SharedLogBuffer::open_at_with_capacity(path, 4);
    ASSERT_TRUE(ring.ok());
    (*ring)->push(LogEntry{"t", 1, std::string(500, 'n'), LogType::Error, std::string(500, 'p'),
                           std::string(5000, 'm'), 0, 0});
    auto snap = read_ring(path);
    ASSERT_EQ(snap.records.size(), 1u);
    EXPECT_EQ(snap.records[0].entry.message.size(), 280u);
    EXPECT_EQ(snap.records[0].entry.node_name.size(), 64u);
    EXPECT_EQ(snap.records[0].entry.topic->size(), 64u);
}

// Both handles share the header's write index, so entries are numbered across handles. The 4-slot
// handle still writes entry 2 to slot 2 of the shared file.
TEST(Push, SharedBetweenHandlesOfDifferentCapacity) {
    auto path = ring_path("ring");
    auto big = SharedLogBuffer::open_at_with_capacity(path, 8);
    auto small = SharedLogBuffer::open_at_with_capacity(path, 4);
    ASSERT_TRUE(big.ok() && small.ok());
    (*big)->push(make_entry(LogType::Info, "a"));    // entry 0 -> slot 0
    (*small)->push(make_entry(LogType::Info, "b"));  // entry 1 -> slot 1
    (*small)->push(make_entry(LogType::Info, "c"));  // entry 2 -> slot 2
    auto snap = read_ring(path);
    ASSERT_EQ(snap.records.size(), 3u);
    EXPECT_EQ(snap.records[2].entry_number, 2u);
    EXPECT_EQ(snap.records[2].entry.message, "c");
}

// ---- two processes ------------------------------------------------------

constexpr uint64_t kWriterEntries = 1000;

// Order matters for numbers matching several rules: 35 and 77 are Error, 55 is Warning, 11 is
// Publish. 0 counts as Error.
LogType type_of(uint64_t n) {
    if (n % 7 == 0) return LogType::Error;
    if (n % 5 == 0) return LogType::Warning;
    if (n % 11 == 0) return LogType::Publish;
    return LogType::Info;
}

// The writer process: publishes kWriterEntries entries through publish_log.
// Runs only when spawned by ReadsBothRingsWhileAnotherProcessWrites.
TEST(RingWriterProcess, Publish) {
    // Runs only in the child that TwoProcesses spawns with this variable set. In a normal run the
    // test is skipped.
    if (std::getenv("TAVIK_TEST_RING_WRITER") == nullptr) GTEST_SKIP() << "helper of another test";
    for (uint64_t n = 0; n < kWriterEntries; ++n) {
        // Every field is derived from n: the message is "entry n", tick_us is n, and only Publish
        // carries a topic. A reader can therefore detect a slot mixing two entries.
        LogEntry e{"12:00:00.000", n, "writer", type_of(n), std::nullopt, "entry " + std::to_string(n), n, 0};
        if (e.log_type == LogType::Publish) e.topic = "cmd_vel";
        publish_log(std::move(e));
        // The 1 ms pause every 100 entries gives the polling reader time to run while writes are
        // still in progress.
        if (n % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Every complete entry a reader sees is internally consistent.
void check_consistent(const test::RingSnapshot& snap, size_t* seen) {
    // A record assembled from two different writes would break at least one of these ties to
    // tick_number.
    for (const auto& r : snap.records) {
        EXPECT_EQ(r.entry.message, "entry " + std::to_string(r.entry.tick_number));
        EXPECT_EQ(r.entry.log_type, type_of(r.entry.tick_number));
        EXPECT_EQ(r.entry.tick_us, r.entry.tick_number);
        EXPECT_EQ(r.entry.topic.has_value(), r.entry.log_type == LogType::Publish);
    }
    EXPECT_EQ(snap.undecodable, 0u);
    *seen += snap.records.size();
}

// The writer's namespace places its rings under /dev/shm/tavik_<ns>. The spawn sets the log ring
// to 100 slots and the error ring to 50, so both wrap during the 1000 writes.
TEST(TwoProcesses, ReadsBothRingsWhileAnotherProcessWrites) {
    std::string ns = "gtest_ringw_" + std::to_string(::getpid());
    std::filesystem::path dir = "/dev/shm/tavik_" + ns;
    std::string err_path = "/tmp/" + test::unique_name("tavik_writer_err");
    pid_t pid = test::spawn_self("RingWriterProcess.Publish",
                           {"TAVIK_NAMESPACE=" + ns, "TAVIK_LOG_BUFFER_SIZE=100", "TAVIK_ERROR_BUFFER_SIZE=50",
                            "TAVIK_TEST_RING_WRITER=1"},
                           err_path);
    ASSERT_GT(pid, 0);

    size_t seen_during_writes = 0;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both rings are read repeatedly until the child exits. On a 30 s timeout the child is killed
    // and reaped, and the directory is removed before the test fails.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::filesystem::remove_all(dir);
            FAIL() << "writer process hung";
        }
        check_consistent(read_ring(dir / "logs"), &seen_during_writes);
        check_consistent(read_ring(dir / "error_logs"), &seen_during_writes);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(err_path);
    EXPECT_EQ(test::read_file(err_path), "");
    std::filesystem::remove(err_path);

    size_t seen_after = 0;
    // These final reads happen after the writer has exited, so the rings are stable.
    auto logs = read_ring(dir / "logs");
    auto errors = read_ring(dir / "error_logs");
    check_consistent(logs, &seen_after);
    check_consistent(errors, &seen_after);
    std::filesystem::remove_all(dir);

    // "logs": every entry; wrapped, holding the last 100.
    EXPECT_EQ(logs.slots, 100u);
    // All 1000 entries went to "logs", so only entries 900..999 survive. Each one sits in slot
    // entry_number % 100.
    EXPECT_EQ(logs.write_index, kWriterEntries);
    ASSERT_EQ(logs.records.size(), 100u);
    for (const auto& r : logs.records) {
        EXPECT_GE(r.entry_number, kWriterEntries - 100);
        EXPECT_EQ(r.entry.tick_number, r.entry_number);
        EXPECT_EQ(r.slot, r.entry_number % 100);
    }
    // "error_logs": a copy of each warning and error, the last 50 of them.
    std::vector<uint64_t> problems;
    // 0..999 holds 143 multiples of 7 plus 200 multiples of 5, minus 29 counted twice, giving 314
    // problems. The error ring's write index is 314, and entries 264..313 remain.
    for (uint64_t n = 0; n < kWriterEntries; ++n)
        if (type_of(n) == LogType::Warning || type_of(n) == LogType::Error) problems.push_back(n);
    EXPECT_EQ(errors.slots, 50u);
    EXPECT_EQ(errors.write_index, problems.size());
    ASSERT_EQ(errors.records.size(), 50u);
    for (const auto& r : errors.records) {
        // The error ring numbers its own entries, so entry_number indexes into problems, not into
        // the writer's n.
        EXPECT_EQ(r.entry.tick_number, problems[r.entry_number]);
        EXPECT_EQ(r.slot, r.entry_number % 50);
        EXPECT_GE(r.entry_number, problems.size() - 50);
    }
}

// A namespace whose ring cannot be created: one warning line per ring, then
// silence, and logging goes on.
TEST(RingWriterProcess, NoRing) {
    // Errors reach both rings and infos reach only "logs". Repeating each type three times checks
    // that failures are reported once per ring.
    if (std::getenv("TAVIK_TEST_RING_WRITER") == nullptr) GTEST_SKIP() << "helper of another test";
    for (int i = 0; i < 3; ++i) publish_log(make_entry(LogType::Error, "lost"));
    for (int i = 0; i < 3; ++i) publish_log(make_entry(LogType::Info, "lost"));
}

TEST(PublishLog, UnavailableRingWarnsOnceAndContinues) {
    std::string ns = "gtest_noring_" + std::to_string(::getpid());
    std::filesystem::path blocker = "/dev/shm/tavik_" + ns;
    // A regular file at the namespace's directory path makes creating either ring fail.
    std::ofstream(blocker) << "not a directory";
    std::string err_path = "/tmp/" + test::unique_name("tavik_noring_err");
    pid_t pid = test::spawn_self("RingWriterProcess.NoRing", {"TAVIK_NAMESPACE=" + ns, "TAVIK_TEST_RING_WRITER=1"},
                           err_path);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::wait_ok(pid));
    std::string err = test::read_file(err_path);
    std::filesystem::remove(err_path);
    std::filesystem::remove(blocker);
    // Exactly two lines are expected, one per ring. The first begins with "error_logs" because the
    // first published entry is an Error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(err.find("[tlog] shared log ring \"error_logs\" unavailable, continuing without it: "), 0u) << err;
    EXPECT_NE(err.find("[tlog] shared log ring \"logs\" unavailable, continuing without it: "), std::string::npos)
        << err;
}

}  // namespace
}  // namespace tavik

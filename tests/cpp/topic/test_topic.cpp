/*
 * Checks how a topic's shared-memory file is created, attached to and removed: the name, capacity
 * and slot-size checks made before any file exists, the exact file size of each geometry, the
 * header bytes a creator writes, and the refusals an attaching opener gets for a mismatched or
 * corrupt header. Most tests open a topic through Topic<T>::with_capacity or TopicHandle::open and
 * then inspect either the returned error's text or the file on disk under the test namespace
 * directory. A second opener of a mismatched or corrupt topic runs in a child process through
 * test::run_in_child, and the child's exit code carries the verdict back, 0 meaning the expected
 * refusal was seen. The lifetime tests follow the file and its meta file from the first holder to
 * the last.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/control_command.hpp"
#include "support/test_env.hpp"
#include "process_fixture.hpp"
#include "test_messages.hpp"
#include "topic/live_topics.hpp"
#include "topic/thread_identity.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::CameraInfo368;
using test::CmdVel16;
using test::Note;

// A topic's file lies under the namespace directory's "topics" folder at the topic name taken as a
// relative path, so a name containing '/' lands in a subdirectory.
fs::path topic_path(const std::string& name) { return fs::path(test::namespace_dir()) / "topics" / name; }

// Replaces every character that is not a letter or digit with '_' and appends ".meta", so
// "robot1/odom" becomes "robot1_odom.meta"; unlike the topic file itself, the meta file therefore
// stays directly in the topics folder even for nested names.
std::string meta_name(const std::string& name) {
    std::string s;
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127, which are negative
    // as plain char.
    for (char c : name) s.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return s + ".meta";
}
fs::path meta_path(const std::string& name) { return fs::path(test::namespace_dir()) / "topics" / meta_name(name); }

// Gives the text of a ValidationError's Other variant; any other error kind or variant yields a
// bracketed marker instead, so an EXPECT_EQ on the text still fails with a readable value.
std::string invalid_input_text(const TavikError& e) {
    const auto* v = e.get_if<ValidationError>();
    if (!v) return "<not invalid input: " + e.to_string() + ">";
    const auto* o = std::get_if<ValidationError::Other>(&v->v);
    return o ? o->text : "<not Other>";
}

// Yields the TopicCreationFailed detail of a CommunicationError, or nullptr for every other error,
// so a caller can test for it and read its reason in one step.
const CommunicationError::TopicCreationFailed* creation_failure(const TavikError& e) {
    const auto* c = e.get_if<CommunicationError>();
    return c ? std::get_if<CommunicationError::TopicCreationFailed>(&c->v) : nullptr;
}

// Each row probes one side of a limit: a 255-character name passes while 256 fails, only the exact
// ".meta" suffix is refused ("cmd_vel.metadata" passes), and capacity 0x80000001 is 2147483649,
// one past the stated maximum.
TEST(TopicCreation, NameCapacityAndSlotChecks) {
    struct Case {
        std::string name;
        uint32_t capacity;
        std::optional<uint64_t> slot;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"", 8, {}, "Topic name cannot be empty"},
        {std::string(255, 'n'), 8, {}, ""},
        {std::string(256, 'n'), 8, {}, "Topic name too long (256 chars, max 255)"},
        {"cmd vel", 8, {}, "Topic name 'cmd vel' contains invalid characters (allowed: alphanumeric, _, /, -, .)"},
        {"a:b", 8, {}, "Topic name 'a:b' contains invalid characters (allowed: alphanumeric, _, /, -, .)"},
        {"cmd_vel", 8, {}, ""},
        {"robot1/odom", 8, {}, ""},
        {"tavik.ctl.main", 8, {}, ""},
        {"cmd_vel.meta", 8, {}, "Topic name 'cmd_vel.meta' ends in \".meta\", which is reserved for topic meta files"},
        {"cmd_vel.metadata", 8, {}, ""},
        {"zero_cap", 0, {}, "Topic capacity must be >= 1"},
        {"huge_cap", 0x80000001u, {}, "Topic capacity 2147483649 exceeds maximum (2147483648)"},
        {"slot0", 8, 0, "Slot size must be > 0"},
        {"slot_big", 8, 1048577, "Slot size 1048577 exceeds maximum (1 MB)"},
    };
    for (const auto& c : cases) {
        auto t = Topic<Note>::with_capacity(c.name, c.capacity, c.slot);
        if (c.error.empty()) {
            EXPECT_TRUE(t.ok()) << c.name << ": " << t.error().to_string();
        } else {
            ASSERT_FALSE(t.ok()) << c.name;
            EXPECT_EQ(invalid_input_text(t.error()), c.error);
        }
    }
}

// Every name here has a '.' or '..' part between slashes; each must fail as invalid input rather
// than as a shared-memory failure, and the final check confirms no "escape" entry appeared beside
// the topics folder.
TEST(TopicCreation, NamesThatWouldLeaveTheTopicsDirectoryAreRefused) {
    for (std::string name : {"..", ".", "../escape", "a/../../escape", "./x", "x/.", "a/b/../c"}) {
        auto t = Topic<CmdVel16>::with_capacity(name, 8);
        ASSERT_FALSE(t.ok()) << name;
        // An invalid name, not a failure of the shared memory.
        EXPECT_EQ(t.error().kind(), TavikError::Kind::InvalidInput) << t.error().to_string();
        // The part named is ".." whenever the name contains "..", otherwise "."; for example "x/."
        // expects '.' and "a/b/../c" expects '..'.
        EXPECT_EQ(invalid_input_text(t.error()),
                  fmt::format("Topic name '{}' has a '{}' path component: its parts between '/' must not be '.' or "
                              "'..'",
                              name, name.find("..") != std::string::npos ? ".." : "."));
    }
    auto absolute = Topic<CmdVel16>::with_capacity("/abs", 8);
    ASSERT_FALSE(absolute.ok());
    EXPECT_EQ(invalid_input_text(absolute.error()), "Topic name '/abs' must not start with '/': it is a relative path");
    EXPECT_FALSE(fs::exists(fs::path(test::namespace_dir()) / "escape"));
}

// Each expected size is kRingOffset plus the ring, and the rows show capacity rounded up to a
// power of two: 1000 slots become 1024 and 3 become 4. A plain type ignores the slot size it is
// given (4096 still yields one 64-byte slot), while a serialized row's slot takes 8 bytes more
// than its slot size, 100 giving 108.
TEST(TopicCreation, ExactFileSizePerGeometry) {
    struct Case {
        const char* what;
        std::function<TResult<TopicHandle>(const std::string&)> open;
        uint64_t size;
    };
    const Case cases[] = {
        {"co-located 16 B x 1000", [](auto& n) { return TopicHandle::open(topic_type_info<CmdVel16>(), n, 1000, {}); },
         kRingOffset + 1024 * 64},
        {"split 368 B x 1000",
         [](auto& n) { return TopicHandle::open(topic_type_info<CameraInfo368>(), n, 1000, {}); },
         kRingOffset + 1024 * 376},
        {"plain ignores slot size",
         [](auto& n) { return TopicHandle::open(topic_type_info<CmdVel16>(), n, 1, 4096); }, kRingOffset + 64},
        {"serialized default x 16", [](auto& n) { return TopicHandle::open(topic_type_info<Note>(), n, 16, {}); },
         kRingOffset + 16 * 8200},
        {"serialized 100 B x 3", [](auto& n) { return TopicHandle::open(topic_type_info<Note>(), n, 3, 100); },
         kRingOffset + 4 * 108},
        {"control topic", [](auto& n) { return TopicHandle::open_control(n, 8); }, 1'051'264},
    };
    // A fresh unique name per row keeps any earlier file from being attached to; the size is
    // checked both on disk and as the mapped region's length.
    for (const auto& c : cases) {
        std::string name = test::unique_name("size");
        auto t = c.open(name);
        ASSERT_TRUE(t.ok()) << c.what << ": " << t.error().to_string();
        EXPECT_EQ(fs::file_size(topic_path(name)), c.size) << c.what;
        EXPECT_EQ(t->ring().region().len(), c.size) << c.what;
    }
}

// Rebuilds the first 640 header bytes field by field and compares them with the file. Bytes never
// written here stay zero, so any padding must be zero too; the creator thread hash at offset 32
// and the last change time at 208 vary per run and are copied from the file, so only their
// positions are pinned.
TEST(TopicCreation, CreatorWritesTheGoldenHeader) {
    std::string name = test::unique_name("golden");
    auto t = Topic<CameraInfo368>::with_capacity(name, 1000);
    ASSERT_TRUE(t.ok());
    std::array<uint8_t, 640> b{};
    std::ifstream(topic_path(name), std::ios::binary).read(reinterpret_cast<char*>(b.data()), 640);

    std::array<uint8_t, 640> g{};
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(g.data() + off, &v, 4); };
    std::memcpy(g.data(), "EVITPADA", 8);
    put32(8, 6);
    put32(12, 368);
    put32(16, 8);
    g[20] = 2;
    put32(24, static_cast<uint32_t>(::getpid()));
    std::memcpy(g.data() + 32, b.data() + 32, 8);    // creator thread hash
    put32(72, 1024);
    put32(76, 1023);
    put32(80, 368);
    put32(204, 5000);
    std::memcpy(g.data() + 208, b.data() + 208, 8);  // last change, monotonic ms
    std::memcpy(g.data() + 216, "CameraInfo", 10);
    // Stops at the first differing byte and names its offset.
    for (size_t i = 0; i < 640; ++i) ASSERT_EQ(b[i], g[i]) << "byte " << i;
    EXPECT_EQ(t->ring().header().creator_thread_hash.load(), current_thread_hash());
}

// The kind passed to new_with_kind is kept only from the creator, and for a requested capacity of
// 8 the header reports capacity 128 with 8192-byte serialized slots.
TEST(TopicCreation, ControlTopicHeader) {
    std::string name = "tavik.ctl." + test::unique_name("sched");
    auto t = Topic<ControlCommand>::new_with_kind(name, 8);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    auto& h = t->ring().header();
    EXPECT_EQ(h.kind.load(), 8);
    EXPECT_EQ(h.layout.load(), kLayoutSerialized);
    EXPECT_EQ(h.type_size.load(), 32u);
    EXPECT_EQ(h.type_align.load(), 8u);
    EXPECT_EQ(h.capacity.load(), 128u);
    EXPECT_EQ(h.slot_size.load(), 8192u);
    EXPECT_EQ(h.type_name_str(), "ControlCommand");
    // A second opener's kind is ignored.
    auto again = Topic<ControlCommand>::new_with_kind(name, 3);
    ASSERT_TRUE(again.ok());
    // h refers into the shared mapping, so this re-read sees whatever the second opener wrote.
    EXPECT_EQ(h.kind.load(), 8);
    // The same topic opened through with_capacity of the same type attaches.
    EXPECT_TRUE(Topic<ControlCommand>::with_capacity(name, 128).ok());
}

// The second opener of each pair runs in a child process, as in real use.
struct MismatchCase {
    const char* what;
    std::function<TResult<TopicHandle>(const std::string&)> first, second;
    // Reasons are matched by prefix (rfind at position 0), so a row may give only the start of a
    // longer text, as the "layout" row does with "type mismatch".
    std::string reason_start;
};

// The child's exit codes are 1 if the second open succeeded, 2 if the error was not a
// TopicCreationFailed naming this topic, and 3 if its reason began otherwise, which is then
// printed to stderr.
TEST(TopicAttach, MismatchesAreRefusedWithTheirReasons) {
    auto cmd = [](uint32_t cap) {
        return [cap](const std::string& n) { return TopicHandle::open(topic_type_info<CmdVel16>(), n, cap, {}); };
    };
    const MismatchCase cases[] = {
        {"type name", [](auto& n) { return TopicHandle::open(topic_type_info<CameraInfo368>(), n, 8, {}); },
         [](auto& n) { return TopicHandle::open(topic_type_info<test::Imu368>(), n, 8, {}); },
         "type mismatch. Existing type 'CameraInfo', attempted 'Imu'.\nTwo processes opened the same topic with "
         "different message types.\nFix: use distinct topic names for different message types."},
        {"type size", cmd(8), [](auto& n) { return TopicHandle::open(topic_type_info<test::CmdVel24>(), n, 8, {}); },
         "type size mismatch — the topic holds 16 byte messages, this build's 'CmdVel' is 24 bytes"},
        {"layout", [](auto& n) { return TopicHandle::open_control(n, 8); },
         [](auto& n) { return TopicHandle::open(topic_type_info<test::CmdVel16>(), n, 8, {}); },
         "type mismatch"},
    };
    for (const auto& c : cases) {
        std::string name = test::unique_name("mismatch");
        auto first = c.first(name);
        ASSERT_TRUE(first.ok()) << c.what;
        int rc = test::run_in_child([&] {
            auto second = c.second(name);
            if (second.ok()) return 1;
            const auto* f = creation_failure(second.error());
            if (!f || f->topic != name) return 2;
            if (f->reason.rfind(c.reason_start, 0) != 0) {
                fprintf(stderr, "%s: %s\n", c.what, f->reason.c_str());
                return 3;
            }
            return 0;
        });
        EXPECT_EQ(rc, 0) << c.what;
    }
}

// A GenericMessage16 topic of 16 bytes attaches to a CmdVel16 topic and accepts CmdVel16 attaching
// to it, whichever opened first.
TEST(TopicAttach, GenericMessageSkipsTheNameCheckButNotTheSize) {
    std::string name = test::unique_name("generic");
    auto first = Topic<CmdVel16>::with_capacity(name, 8);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(Topic<test::GenericMessage16>::with_capacity(name, 8).ok());
    std::string other = test::unique_name("generic");
    auto g = Topic<test::GenericMessage16>::with_capacity(other, 8);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(Topic<CmdVel16>::with_capacity(other, 8).ok());
}

// Same short name and record size as test::Note, but plain values.
struct PlainNote {
    // Only the layout differs from test::Note, so the refusal must name layout and no other
    // mismatch.
    uint8_t bytes[24];
    static constexpr std::string_view kTypePath = "x::Note";
};

TEST(TopicAttach, LayoutMismatchIsRefused) {
    std::string name = test::unique_name("layout");
    auto ser = Topic<Note>::with_capacity(name, 8);
    ASSERT_TRUE(ser.ok());
    auto plain = Topic<PlainNote>::with_capacity(name, 8);
    ASSERT_FALSE(plain.ok());
    const auto* f = creation_failure(plain.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->reason, "layout mismatch — the topic holds serialized messages, this build's 'Note' is a plain-value type");
}

// Corrupts a header field of an existing topic, then attaches from a child.
struct CorruptCase {
    const char* what;
    std::function<void(TopicHeader&)> corrupt;
    std::string reason_or_message;
};

// Each row corrupts one field of a live 16-slot header through the creator's own handle, then a
// child opens the same name. Its reason, or a SerializationFailed text, must start with the row's
// text. The "huge ring" row keeps capacity and mask consistent so that the ring-size check is the
// one reached.
TEST(TopicAttach, CorruptHeadersGiveClearErrors) {
    const CorruptCase cases[] = {
        {"previous release's version", [](TopicHeader& h) { h.version = 5; },
         "Incompatible topic version: 5 (expected 6)"},
        {"capacity 3", [](TopicHeader& h) { h.capacity = 3; },
         "shared header declares ring capacity 3, which is not a power of two"},
        {"mask", [](TopicHeader& h) { h.capacity_mask = 7; }, "shared header declares capacity 16 with capacity_mask 0x7"},
        {"slot size", [](TopicHeader& h) { h.slot_size = 8; }, "shared header declares slot_size 8 for a 16-byte POD"},
        {"huge ring", [](TopicHeader& h) { h.capacity = 1u << 30; h.capacity_mask = (1u << 30) - 1; },
         "shared header declares a 68719478400-byte ring"},
        {"layout", [](TopicHeader& h) { h.layout = 9; }, "shared header declares layout 9"},
    };
    for (const auto& c : cases) {
        std::string name = test::unique_name("corrupt");
        auto t = Topic<CmdVel16>::with_capacity(name, 16);
        ASSERT_TRUE(t.ok());
        c.corrupt(t->ring().header());
        int rc = test::run_in_child([&] {
            auto other = Topic<CmdVel16>::with_capacity(name, 16);
            if (other.ok()) return 1;
            // An error of any other kind leaves text empty, which fails the prefix check and exits
            // 2.
            std::string text;
            if (const auto* f = creation_failure(other.error())) {
                text = f->reason;
            } else if (const auto* comm = other.error().get_if<CommunicationError>()) {
                if (const auto* s = std::get_if<CommunicationError::SerializationFailed>(&comm->v)) text = s->reason;
            }
            if (text.rfind(c.reason_or_message, 0) != 0) {
                fprintf(stderr, "%s: %s\n", c.what, other.error().to_string().c_str());
                return 2;
            }
            return 0;
        });
        EXPECT_EQ(rc, 0) << c.what;
    }
}

// The region is created but its header left unwritten; a thread writes it after 100 ms, and the
// open must wait for it and then attach with the header's capacity of 8.
TEST(TopicAttach, OpenerWaitsForTheCreatorsHeader) {
    std::string name = test::unique_name("late");
    // A holder that created the file but has not written the header yet.
    auto raw = ShmRegion::open(name, kRingOffset + 8 * 64);
    ASSERT_TRUE(raw.ok());
    auto* h = reinterpret_cast<TopicHeader*>((*raw)->base());
    std::thread creator([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        h->init(16, 8, true, 8, 64, "CmdVel", 0);
    });
    auto t = Topic<CmdVel16>::with_capacity(name, 8);
    creator.join();
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->ring().header().capacity.load(), 8u);
}

// Nothing ever writes the header, so the open must fail after at least 2 s with a
// HeaderInitTimeout naming the topic. The message is matched in two pieces because the digits
// after "2." vary.
TEST(TopicAttach, OpenerTimesOutAfterTwoSecondsWhenTheHeaderNeverAppears) {
    std::string name = test::unique_name("never");
    auto raw = ShmRegion::open(name, kRingOffset + 8 * 64);
    ASSERT_TRUE(raw.ok());
    auto start = std::chrono::steady_clock::now();
    auto t = Topic<CmdVel16>::with_capacity(name, 8);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(t.ok());
    const auto* comm = t.error().get_if<CommunicationError>();
    ASSERT_NE(comm, nullptr);
    const auto* timeout = std::get_if<CommunicationError::HeaderInitTimeout>(&comm->v);
    ASSERT_NE(timeout, nullptr) << t.error().to_string();
    EXPECT_EQ(timeout->topic, name);
    EXPECT_GE(timeout->waited, std::chrono::seconds(2));
    EXPECT_GE(elapsed, std::chrono::seconds(2));
    std::string text = t.error().to_string();
    EXPECT_NE(text.find("Topic '" + name + "': timed out after 2."), std::string::npos) << text;
    EXPECT_NE(text.find("s waiting for the creating process to initialize the topic header"), std::string::npos)
        << text;
}

// Two handles in one process count as two in the live_topic record; the file and its meta file
// survive the first reset and vanish with the second, after which a new open creates a fresh file.
TEST(TopicLifetime, FileAndMetaFileGoWithTheLastHolder) {
    std::string name = test::unique_name("life");
    std::optional<Topic<CmdVel16>> a(Topic<CmdVel16>::with_capacity(name, 8).value());
    std::optional<Topic<CmdVel16>> b(Topic<CmdVel16>::with_capacity(name, 8).value());
    EXPECT_TRUE(fs::exists(topic_path(name)));
    EXPECT_TRUE(fs::exists(meta_path(name)));
    auto record = live_topic(name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->handles, 2u);

    a.reset();
    EXPECT_TRUE(fs::exists(topic_path(name)));
    EXPECT_TRUE(fs::exists(meta_path(name)));
    EXPECT_EQ(live_topic(name)->handles, 1u);

    b.reset();
    EXPECT_FALSE(fs::exists(topic_path(name)));
    EXPECT_FALSE(fs::exists(meta_path(name)));
    EXPECT_FALSE(live_topic(name).has_value());

    // A later open creates a fresh file.
    auto c = Topic<CmdVel16>::with_capacity(name, 8);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c->ring().region().created());
}

// A topic file that no live process holds is what killed processes left: the
// next opener starts it afresh, so their unread messages never reach a new
// subscriber.
TEST(TopicLifetime, FileOfKilledProcessesStartsOver) {
    // The child sends five messages and then pauses until it is killed, so the file it leaves is
    // held by no live process.
    std::string name = test::unique_name("killed");
    {
        test::Shared<std::atomic<int>> ready;
        test::Children children;
        children.spawn([&] {
            auto t = Topic<CmdVel16>::with_capacity(name, 8);
            if (!t.ok()) return 1;
            for (int i = 0; i < 5; ++i) t->send(CmdVel16{double(i), 0});
            ready->store(1);
            ::pause();
            return 0;
        });
        ASSERT_TRUE(test::wait_for(*ready, 1));
    }  // the child is killed with SIGKILL here
    ASSERT_TRUE(fs::exists(topic_path(name)));
    // The new opener starts the file afresh: it becomes the creator with this pid, none of the
    // child's five messages can be received, and the claim count reads 1.
    auto sub = Topic<CmdVel16>::with_capacity(name, 8);
    ASSERT_TRUE(sub.ok()) << sub.error().to_string();
    EXPECT_TRUE(sub->ring().region().created());
    EXPECT_EQ(sub->ring().header().creator_pid.load(), static_cast<uint32_t>(::getpid()));
    EXPECT_FALSE(sub->recv().has_value());
    EXPECT_EQ(sub->ring().header().claim_count.load(), 1u);
}

// A creator killed before it wrote the header leaves a file nobody holds: the
// next opener takes it over at once instead of waiting and failing.
TEST(TopicLifetime, HeaderlessFileOfADeadCreatorIsTakenOverAtOnce) {
    // An all-zero file the size of an eight-slot ring is written directly, as a creator that died
    // before writing its header would leave it.
    std::string name = test::unique_name("headerless");
    fs::create_directories(topic_path(name).parent_path());
    std::ofstream(topic_path(name), std::ios::binary) << std::string(kRingOffset + 8 * 64, '\0');
    const auto start = std::chrono::steady_clock::now();
    auto t = Topic<CmdVel16>::with_capacity(name, 8);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    // Below the 2 s an opener waits for a header, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(t->ring().region().created());
    // The taken-over file then works as an ordinary topic: a second handle receives the 7 sent
    // here.
    t->send(CmdVel16{7, 0});
    auto sub = Topic<CmdVel16>::with_capacity(name, 8);
    ASSERT_TRUE(sub.ok());
    auto got = sub->recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->linear, 7);
}

// The child must attach to the existing file rather than create one (exit 2 otherwise); once it
// ends, the file and meta file remain because this process still holds mine.
TEST(TopicLifetime, FileStaysWhileAnotherProcessHoldsIt) {
    std::string name = test::unique_name("shared_life");
    auto mine = Topic<CmdVel16>::with_capacity(name, 8);
    ASSERT_TRUE(mine.ok());
    int rc = test::run_in_child([&] {
        auto theirs = Topic<CmdVel16>::with_capacity(name, 8);
        if (!theirs.ok()) return 1;
        return theirs->ring().region().created() ? 2 : 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(topic_path(name)));
    EXPECT_TRUE(fs::exists(meta_path(name)));
}

TEST(TopicLifetime, NestedNamesLiveInSubdirectories) {
    std::string name = "robot1/" + test::unique_name("odom");
    auto t = Topic<CmdVel16>::with_capacity(name, 8);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_TRUE(fs::is_regular_file(topic_path(name)));
    EXPECT_TRUE(fs::exists(meta_path(name)));
}

// Opening alone claims no role: no participant slot, both routines uninitialized, zero publishers
// and subscribers, and mode 0, while the local slot size is already 64 for this 16-byte plain
// type.
TEST(TopicLifetime, NewHandleHoldsNoRole) {
    std::string name = test::unique_name("norole");
    auto t = Topic<CmdVel16>::with_capacity(name, 8);
    ASSERT_TRUE(t.ok());
    const auto& local = t->ring().local();
    EXPECT_EQ(local.role, 0);
    EXPECT_EQ(local.participant_slot, -1);
    EXPECT_EQ(local.slot_size, 64u);
    EXPECT_EQ(local.plain, 1);
    EXPECT_EQ(t->ring().send_routine(), SendRoutine::Uninitialized);
    EXPECT_EQ(t->ring().recv_routine(), RecvRoutine::Uninitialized);
    auto& h = t->ring().header();
    EXPECT_EQ(h.publisher_count.load() + h.subscriber_count.load(), 0u);
    EXPECT_EQ(h.backend_mode.load(), 0);
}

}  // namespace
}  // namespace tavik

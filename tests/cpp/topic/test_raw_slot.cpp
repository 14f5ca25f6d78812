// Raw slot access for recording and replay: which sequences can be copied
// out of a topic file, and which byte counts can be written back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "open_topic.hpp"
#include "test_messages.hpp"
#include "memory/pool_registry.hpp"
#include "memory/tensor_pool.hpp"
#include "topic/raw_slot.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using test::CameraInfo368;
using test::CmdVel16;
using test::Note;

using test::open_topic;

CmdVel16 cmd(double v) { return CmdVel16{v, -v}; }

TEST(RawSlotRead, NewestMessageOnceThenNothingNew) {
    const std::string name = test::unique_name("raw_newest");
    auto t = open_topic<CmdVel16>(name, 8);
    const auto path = sys::topic_shm_path(name);
    EXPECT_FALSE(read_slot_inner(path, 0).has_value());  // never written
    t.send(cmd(1.5));
    auto snap = read_slot_inner(path, 0);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->sequence, 1u);
    EXPECT_EQ(snap->publish_counter, 1u);
    EXPECT_TRUE(snap->plain);
    EXPECT_EQ(snap->type_name, "CmdVel");
    ASSERT_EQ(snap->bytes.size(), sizeof(CmdVel16));
    CmdVel16 v;
    std::memcpy(&v, snap->bytes.data(), sizeof v);
    EXPECT_EQ(v.linear, 1.5);
    EXPECT_FALSE(read_slot_inner(path, 1).has_value());  // already seen
}

// After 20 messages in a ring of 8, sequences 13 to 20 are retained.
TEST(RawSlotRead, RequestedSequenceMustBeInTheRetainedWindow) {
    const std::string name = test::unique_name("raw_window");
    auto t = open_topic<CmdVel16>(name, 8);
    auto sub = open_topic<CmdVel16>(name, 8);
    for (int i = 1; i <= 20; ++i) {
        t.send(cmd(i));
        (void)sub.recv();  // keeps the ring drained
    }
    const auto path = sys::topic_shm_path(name);
    struct Case {
        uint64_t requested;
        bool found;
    };
    for (Case c : {Case{0, false}, Case{3, false}, Case{12, false}, Case{13, true}, Case{15, true}, Case{20, true},
                   Case{21, false}}) {
        auto snap = read_slot_inner(path, 0, c.requested);
        ASSERT_EQ(snap.has_value(), c.found) << c.requested;
        if (!snap) continue;
        EXPECT_EQ(snap->sequence, c.requested);
        CmdVel16 v;
        std::memcpy(&v, snap->bytes.data(), sizeof v);
        EXPECT_EQ(v.linear, static_cast<double>(c.requested));
    }
}

TEST(RawSlotRead, SerializedMessagesInlineOnlyAndSpilledOnesGiveNothing) {
    const std::string name = test::unique_name("raw_serde");
    auto t = open_topic<Note>(name, 8);
    const auto path = sys::topic_shm_path(name);
    t.send(Note{"hello"});
    auto snap = read_slot_inner(path, 0);
    ASSERT_TRUE(snap.has_value());
    EXPECT_FALSE(snap->plain);
    EXPECT_EQ(snap->bytes.size(), 8u + 5u);  // count + text
    t.send(Note{std::string(5000, 'z')});    // spilled
    EXPECT_FALSE(read_slot_inner(path, 1).has_value());
}

TEST(RawSlotWrite, ByteCountsMustFitTheTopic) {
    struct Case {
        const char* what;
        size_t bytes;
        bool written;
    };
    const std::string plain = test::unique_name("raw_w_plain");
    auto cam = open_topic<CameraInfo368>(plain, 8);
    for (Case c : {Case{"368 into 368", 368, true}, Case{"367 into 368", 367, false}, Case{"369", 369, false}}) {
        const SlotWrite w = write_topic_slot_bytes(sys::topic_shm_path(plain), std::vector<uint8_t>(c.bytes, 1));
        EXPECT_EQ(w.placed(), c.written) << c.what;
    }
    const std::string serde = test::unique_name("raw_w_serde");
    auto note = open_topic<Note>(serde, 8, 64);
    for (Case c : {Case{"48 into 64-byte slots", 48, true}, Case{"49 into 64-byte slots", 49, false},
                   Case{"empty", 0, true}}) {
        const SlotWrite w = write_topic_slot_bytes(sys::topic_shm_path(serde), std::vector<uint8_t>(c.bytes, 1));
        EXPECT_EQ(w.placed(), c.written) << c.what;
    }
}

TEST(RawSlotWrite, WrittenMessageIsReceivedAsANormalOne) {
    const std::string name = test::unique_name("raw_replay");
    auto sub = open_topic<Note>(name, 8);
    EXPECT_FALSE(sub.recv().has_value());
    auto& h = sub.ring().header();
    const uint64_t head = h.head.load(), published = h.publish_counter.load();

    std::vector<uint8_t> encoded;
    compact::Writer w(encoded);
    Note{"replayed"}.encode(w);
    ASSERT_TRUE(write_topic_slot_bytes(sys::topic_shm_path(name), encoded).placed());
    EXPECT_EQ(h.head.load(), head + 1);
    EXPECT_EQ(h.publish_counter.load(), published + 1);
    auto got = sub.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, "replayed");

    // And it reads back as the newest message.
    auto snap = read_slot_inner(sys::topic_shm_path(name), 0);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->bytes, encoded);
}

// A written message that laps an unread spilled one gives the spill's pool
// slot back, once; one that a reader took first is the reader's.
TEST(RawSlotWrite, OverwrittenUnreadSpillGivesItsPoolSlotBackOnce) {
    const std::string name = test::unique_name("raw_w_spill");
    auto pub = open_topic<Note>(name, 2);
    auto sub = open_topic<Note>(name, 2);
    EXPECT_FALSE(sub.recv().has_value());
    pub.send(Note{std::string(5000, 'a')});  // spilled, then read
    pub.send(Note{std::string(5000, 'b')});  // spilled, never read
    auto pool = get_or_create_pool(name);
    ASSERT_TRUE(pool);
    EXPECT_EQ((*pool)->stats().allocated_slots, 2u);
    ASSERT_TRUE(sub.recv().has_value());
    EXPECT_EQ((*pool)->stats().allocated_slots, 1u);

    std::vector<uint8_t> encoded;
    compact::Writer w(encoded);
    Note{"replayed"}.encode(w);
    const auto path = sys::topic_shm_path(name);
    const uint32_t capacity = pub.ring().header().capacity;
    for (uint32_t k = 0; k < 2 * capacity; ++k) ASSERT_TRUE(write_topic_slot_bytes(path, encoded).placed());
    const TensorPoolStats st = (*pool)->stats();
    EXPECT_EQ(st.allocated_slots, 0u);
    EXPECT_EQ(st.total_refcount, 0u);
}

std::vector<uint8_t> encoded_note(const std::string& text) {
    std::vector<uint8_t> encoded;
    compact::Writer w(encoded);
    Note{text}.encode(w);
    return encoded;
}

// A message above the inline limit is placed as a send places it: spilled to
// the topic's pool, its record in the slot, whatever the slots could hold.
// The reader's take gives the pool slot back; so does a write that laps a
// record nobody read.
TEST(RawSlotWrite, AMessageAboveTheInlineLimitIsSpilledAsASendSpillsIt) {
    const std::string name = test::unique_name("raw_w_large");
    auto sub = open_topic<Note>(name, 2, 8192);
    EXPECT_FALSE(sub.recv().has_value());
    const auto path = sys::topic_shm_path(name);
    for (const size_t size : {4090, 5000, 8200, 100000}) {
        const std::string text(size, static_cast<char>('a' + size % 26));
        const SlotWrite w = write_topic_slot_bytes(path, encoded_note(text));
        EXPECT_EQ(w.outcome, size + 8 > 4096 ? SlotWrite::Outcome::Spilled : SlotWrite::Outcome::Inline) << size;
        auto got = sub.recv();
        ASSERT_TRUE(got.has_value()) << size;
        EXPECT_EQ(got->text, text);
    }
    EXPECT_EQ(sub.missed_count(), 0u);
    auto pool = get_or_create_pool(name);
    ASSERT_TRUE(pool);
    EXPECT_EQ((*pool)->stats().allocated_slots, 0u);

    // Spilled and never read, then lapped by the next writes.
    std::shared_ptr<TensorPool> held;
    ASSERT_EQ(write_topic_slot_bytes(path, encoded_note(std::string(9000, 'u')), &held).outcome,
              SlotWrite::Outcome::Spilled);
    EXPECT_EQ(held, *pool);  // kept for the next call
    EXPECT_EQ((*pool)->stats().allocated_slots, 1u);
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(write_topic_slot_bytes(path, encoded_note("small"), &held).placed());
    EXPECT_EQ((*pool)->stats().allocated_slots, 0u);
    EXPECT_EQ((*pool)->stats().total_refcount, 0u);
}

// Without a spill pool a large message still goes into the slot when it fits
// there; one that does not is refused, saying why.
TEST(RawSlotWrite, AMessageThatCannotBeSpilledGoesInlineOrIsRefusedWithItsCause) {
    const std::string name = test::unique_name("raw_w_nopool");
    auto sub = open_topic<Note>(name, 8, 8192);
    std::filesystem::create_directories(TensorPool::file_path(pool_id_for_name(name)));  // no pool can be made there
    const auto path = sys::topic_shm_path(name);
    const std::string fits(6000, 'f');
    EXPECT_EQ(write_topic_slot_bytes(path, encoded_note(fits)).outcome, SlotWrite::Outcome::Inline);
    auto got = sub.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, fits);
    const SlotWrite w = write_topic_slot_bytes(path, encoded_note(std::string(20000, 'x')));
    EXPECT_EQ(w.outcome, SlotWrite::Outcome::Unplaced);
    EXPECT_TRUE(w.refused());
    const std::string cause = "is larger than the ring's slots (8.0 KB) and could not be spilled to the topic's tensor pool";
    EXPECT_NE(w.why.find(cause), std::string::npos) << w.why;
    EXPECT_FALSE(sub.recv().has_value());
}

TEST(RawSlot, ShortOrForeignFilesGiveNothing) {
    const auto dir = std::filesystem::path(test::namespace_dir()) / "raw_files";
    std::filesystem::create_directories(dir);
    const auto shortfile = dir / "short";
    std::ofstream(shortfile) << std::string(639, '\0');
    const auto foreign = dir / "foreign";
    std::ofstream(foreign) << std::string(4096, 'x');
    for (const auto& p : {shortfile, foreign, dir / "missing"}) {
        EXPECT_FALSE(read_slot_inner(p, 0).has_value()) << p;
        EXPECT_FALSE(write_topic_slot_bytes(p, std::vector<uint8_t>(16, 0)).placed()) << p;
    }
}

}  // namespace
}  // namespace tavik

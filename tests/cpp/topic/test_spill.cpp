// Spilled messages: encodings above 4096 bytes travel through the topic's
// pool behind a spill record; every record gives its reference back exactly
// once, whether it is read, overwritten unread or never placed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "memory/pool_registry.hpp"
#include "open_topic.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "test_messages.hpp"
#include "topic/dispatch_serde.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::Note;

// A note whose encoding (u64 count + text) is `encoded` bytes long.
Note note_of(size_t encoded, char fill = 'x') { return Note{std::string(encoded - 8, fill)}; }

Topic<Note> open_note_topic(const std::string& name, uint32_t capacity = 8) {
    auto t = Topic<Note>::with_capacity(name, capacity);
    if (!t.ok()) throw std::runtime_error(t.error().to_string());
    return std::move(t).value();
}

std::shared_ptr<TensorPool> pool_of(const std::string& topic) {
    auto p = get_or_create_pool(topic);
    if (!p.ok()) throw std::runtime_error(p.error().to_string());
    return *p;
}

// The word at offset 8 of the ring slot of position `p`.
uint64_t slot_word8(RingTopic& r, uint64_t p) {
    uint64_t w = 0;
    std::memcpy(&w, dispatch::serde_slot(r.local(), p & r.local().mask) + 8, sizeof w);
    return w;
}

TEST(Spill, OnlyEncodingsAbove4096BytesAreSpilled) {
    struct Case {
        size_t encoded;
        bool spilled;
    };
    for (Case c : {Case{4096, false}, Case{4097, true}, Case{5000, true}}) {
        const std::string name = test::unique_name("spill_threshold");
        auto t = open_note_topic(name);
        t.send(note_of(c.encoded));
        EXPECT_EQ(slot_word8(t.ring(), 0) == kSpillMarker, c.spilled) << c.encoded;
        auto got = t.recv();
        ASSERT_TRUE(got.has_value()) << c.encoded;
        EXPECT_EQ(got->text, note_of(c.encoded).text);
    }
}

TEST(Spill, MessageFromAnotherProcessIsReadOnceAndItsSlotFreed) {
    const std::string name = test::unique_name("spill_xproc");
    auto sub = open_note_topic(name);
    EXPECT_FALSE(sub.recv().has_value());  // claims the subscriber role
    auto pool = pool_of(name);
    const uint64_t free_before = pool->max_slots() - pool->stats().allocated_slots;

    int code = test::run_in_child([&] {
        auto pub = Topic<Note>::with_capacity(name, 8);
        if (!pub.ok()) return 2;
        pub->send(note_of(5000, 'q'));
        return slot_word8(pub->ring(), 0) == kSpillMarker ? 0 : 3;
    });
    ASSERT_EQ(code, 0);

    // The record names one allocated slot holding one reference, the record's.
    const SpillRecord rec = SpillRecord::read(dispatch::serde_slot(sub.ring().local(), 0) + 8);
    EXPECT_EQ(rec.pool_id, pool->pool_id());
    EXPECT_EQ(rec.length, 5000u);
    EXPECT_EQ(pool->slots().slot(rec.slot_id).refcount.load(), 1u);

    auto got = sub.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, note_of(5000, 'q').text);
    EXPECT_EQ(pool->slots().slot(rec.slot_id).refcount.load(), 0u);
    EXPECT_EQ(pool->slots().slot(rec.slot_id).state.load(), kSlotFree);
    EXPECT_EQ(pool->max_slots() - pool->stats().allocated_slots, free_before);
    EXPECT_FALSE(sub.recv().has_value());  // read once
}

TEST(Spill, StaleRecordIsRefusedAndChangesNoCount) {
    const std::string name = test::unique_name("spill_stale");
    auto t = open_note_topic(name);
    ASSERT_TRUE(t.ring().ensure_role(true).ok());
    const std::vector<uint8_t> bytes(5000, 7);
    auto rec = spill_to_pool(t.ring(), bytes);
    ASSERT_TRUE(rec.ok());
    auto pool = pool_of(name);
    EXPECT_EQ(pool->slots().slot(rec->slot_id).refcount.load(), 1u);

    // The record's reference goes back; the slot is allocated again.
    release_spill_record(t.ring(), *rec);
    auto again = pool->alloc({5000}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->slot_id, rec->slot_id);
    ASSERT_NE(again->generation, rec->generation);

    EXPECT_FALSE(read_spilled_message<Note>(*rec, t.ring()).has_value());
    EXPECT_FALSE(read_spilled_retained<Note>(*rec, t.ring()).has_value());
    EXPECT_EQ(pool->slots().slot(rec->slot_id).refcount.load(), 1u);  // the new allocation's only
    pool->release_ref(*again);
}

TEST(Spill, FreshPoolInAnotherProcessDeliversNothing) {
    const std::string name = test::unique_name("spill_nopool");
    auto t = open_note_topic(name);
    ASSERT_TRUE(t.ring().ensure_role(true).ok());
    SpillRecord rec;
    rec.pool_id = pool_id_for_name(name);
    rec.slot_id = 3;
    rec.generation = 1;
    rec.length = 5000;
    int code = test::run_in_child([&] {
        // This process never opened the topic's pool: reading creates it empty.
        return read_spilled_message<Note>(rec, t.ring()).has_value() ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
}

// A note whose decoding first runs `on_decode` (once): what happens to its
// slot while a receiver reads it.
struct HookedNote : Note {
    static constexpr std::string_view kTypePath = "tavik::test::HookedNote";
    static inline std::function<void()> on_decode;
    static HookedNote decode(compact::Reader& r) {
        if (auto hook = std::exchange(on_decode, nullptr)) hook();
        return HookedNote{Note::decode(r)};
    }
};

// The receiver of a spilled message reads it under the record's reference
// alone: an exhausted pool that takes the slot back meanwhile (it does so for
// a sender it judges ended) gives the slot to another allocation. The message
// is then delivered intact or not at all, counted as missed, and the other
// allocation's reference stays.
TEST(Spill, MessageWhoseSlotIsTakenBackWhileReadIsIntactOrMissed) {
    const std::string name = test::unique_name("spill_taken");
    auto t = Topic<HookedNote>::with_capacity(name, 8);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_FALSE(t->recv().has_value());  // claims the subscriber role
    const std::string text(4992, 'k');
    t->send(HookedNote{Note{text}});
    ASSERT_EQ(slot_word8(t->ring(), 0), kSpillMarker);
    const SpillRecord rec = SpillRecord::read(dispatch::serde_slot(t->ring().local(), 0) + 8);
    auto pool = pool_of(name);
    std::optional<Tensor> other;
    HookedNote::on_decode = [&] {
        // As a reclaim does: the record's reference goes, the slot is freed and
        // allocated again, and its new owner writes its own bytes.
        pool->release_ref(rec.descriptor());
        auto again = pool->alloc({5000}, TensorDtype::UInt8, Device::cpu());
        if (!again.ok()) return;
        other = *again;
        if (auto bytes = pool->data_slice_mut(*again); bytes.ok()) std::memset(bytes->data(), 0x5A, bytes->size());
    };
    auto got = t->recv();
    HookedNote::on_decode = nullptr;
    ASSERT_TRUE(other.has_value());
    if (got) {
        EXPECT_EQ(got->text, text);
        EXPECT_EQ(t->missed_count(), 0u);
    } else {
        EXPECT_EQ(t->missed_count(), 1u);
    }
    if (other->slot_id == rec.slot_id) {
        EXPECT_NE(other->generation, rec.generation);
        EXPECT_EQ(pool->slots().slot(other->slot_id).refcount.load(), 1u);  // the new allocation's only
    }
    pool->release_ref(*other);
    EXPECT_EQ(pool->stats().allocated_slots, 0u);
    EXPECT_FALSE(t->recv().has_value());
}

TEST(Spill, ReadLatestLeavesTheRecordToItsReader) {
    const std::string name = test::unique_name("spill_latest");
    auto t = open_note_topic(name);
    t.send(note_of(6000, 'r'));
    auto latest = t.read_latest();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->text, note_of(6000, 'r').text);
    auto got = t.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, latest->text);
    EXPECT_EQ(pool_of(name)->stats().allocated_slots, 0u);
}

// Without a subscriber every send discards the oldest message. The records
// of discarded positions give their slots back when the slot is reused, so
// the pool never holds more than one ring of them.
TEST(Spill, LongSoakWithoutSubscriberKeepsAtMostOneRingOfSlots) {
    const std::string name = test::unique_name("spill_soak");
    auto t = open_note_topic(name, 8);
    const Note big = note_of(5000);
    auto pool = pool_of(name);
    for (int i = 0; i < 3000; ++i) {
        t.send(big);
        ASSERT_LE(pool->stats().allocated_slots, 8u) << i;
    }
    EXPECT_EQ(slot_word8(t.ring(), 2999), kSpillMarker);  // still spilled, not inline
    EXPECT_EQ(t.ring().metrics().send_failures.load(), 3000u - 8u);  // discarded and counted
}

// A subscriber that stalls for a lease has the oldest messages discarded
// under it: each discarded record gives its slot back when the producer
// reuses the slot, and the stalled reader, lapped, skips the overwritten ones
// without releasing anything twice.
TEST(Spill, StalledSubscriberDoesNotPinDiscardedRecords) {
    const std::string name = test::unique_name("spill_stalled");
    auto sub = open_note_topic(name, 4);
    EXPECT_FALSE(sub.recv().has_value());
    sub.ring().header().lease_ms.store(20);
    auto pool = pool_of(name);
    int code = test::run_in_child([&] {
        auto pub = Topic<Note>::with_capacity(name, 4);
        if (!pub.ok()) return 2;
        // Sends until 40 messages were placed: the first drops wait out the
        // 20 ms lease, then every send discards the oldest message.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (int i = 0; pub->ring().header().head.load() < 40; ++i) {
            if (std::chrono::steady_clock::now() > deadline) return 4;
            pub->send(note_of(5000, static_cast<char>('a' + i % 26)));
            if (pool->stats().allocated_slots > 4) return 3;
        }
        return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_LE(pool->stats().allocated_slots, 4u);
    int received = 0;
    for (int i = 0; i < 16; ++i) {
        if (auto got = sub.recv()) {
            ++received;
            EXPECT_EQ(got->text.size(), 4992u);
            EXPECT_EQ(got->text, std::string(4992, got->text[0]));
        }
    }
    EXPECT_GE(received, 1);
    EXPECT_GT(sub.missed_count(), 0u);
    EXPECT_LE(pool->stats().allocated_slots, 4u - static_cast<uint64_t>(received));
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A subscriber more than half a ring behind comes to a position a writer has
// claimed and not written yet, in a slot whose spilled message of the lap
// before it has read (its record taken): it waits for that position (and
// lets it go once no writer names it, not counted: nobody marked it), and
// receives every message behind it, instead of taking the taken record's
// word for a later lap.
TEST(Spill, AReaderBehindWaitsAtAClaimedSlotWhoseRecordItTook) {
    const std::string name = test::unique_name("spill_taken_claimed");
    std::optional<Topic<Note>> pub, sub;
    test::take_part(pub, name, true, 8);
    test::take_part(sub, name, false, 8);
    TopicHeader& h = pub->ring().header();
    h.lease_ms.store(20);
    for (int i = 0; i < 8; ++i) pub->send(note_of(5000, static_cast<char>('a' + i)));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(sub->recv().has_value()) << i;
    uint64_t claimed = h.head.load();  // a writer's claim, not written yet
    ASSERT_TRUE(h.head.compare_exchange_strong(claimed, claimed + 1));
    for (int i = 9; i < 14; ++i) pub->send(note_of(5000, static_cast<char>('a' + i)));
    std::string got;
    for (int tries = 0; tries < 10'000 && got.size() < 5; ++tries) {
        if (auto m = sub->recv()) {
            got.push_back(m->text[0]);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(got, "jklmn");
    EXPECT_EQ(sub->missed_count(), 0u);
}

}  // namespace
}  // namespace tavik

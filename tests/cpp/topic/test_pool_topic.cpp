// Pool-backed topics: images, point clouds, depth images and tensors cross
// processes as descriptors while the handles hold the slot references, and
// no pool slot is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>

#include "core/event_notifier.hpp"
#include "memory/pool_registry.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "topic/pool_topic.hpp"
#include "topic/tensor_topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

template <class T>
T must(TResult<T> r) {
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    return std::move(r).value();
}

std::shared_ptr<TensorPool> global_pool() { return must(get_or_create_pool(kGlobalPoolName)); }

uint64_t refs(const Tensor& t) { return global_pool()->slots().slot(t.slot_id).refcount.load(); }

Image image(uint32_t w = 8, uint32_t h = 4) { return must(Image::create(w, h, ImageEncoding::Rgb8)); }

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
    return v;
}

struct Board {
    std::atomic<int> sent{0};
    std::atomic<int> release{0};
};

TEST(ImageTopic, ImageFromAnotherProcessIsReadIntactAfterTheSenderEnded) {
    const std::string name = test::unique_name("img_xproc");
    auto sub = must(Topic<Image>::with_capacity(name, 4));
    EXPECT_FALSE(sub.recv().has_value());
    const uint64_t allocated_before = global_pool()->stats().allocated_slots;
    const std::vector<uint8_t> pixels = pattern(64 * 48 * 3, 3);

    test::Shared<Board> board;
    test::Children children;
    children.spawn([&] {
        auto pub = Topic<Image>::with_capacity(name, 4);
        if (!pub.ok()) return 2;
        {
            auto img = Image::create(64, 48, ImageEncoding::Rgb8);
            if (!img.ok() || !img->copy_from(pixels).ok()) return 3;
            img->set_frame_id("camera");
            pub->send(*img);
        }  // the sender's own value is gone; its keep-alive entry holds the slot
        board->sent.store(1);
        test::wait_for(board->release, 1, 15s);
        return 0;  // the handle drops with the process's end
    });
    ASSERT_TRUE(test::wait_for(board->sent, 1, 15s));
    auto got = sub.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->width(), 64u);
    EXPECT_EQ(got->height(), 48u);
    EXPECT_EQ(got->encoding(), ImageEncoding::Rgb8);
    EXPECT_EQ(got->descriptor().frame_id(), "camera");
    EXPECT_EQ(refs(got->inner()), 2u);  // the sender's entry and this value

    board->release.store(1);
    for (int code : children.wait_all()) ASSERT_EQ(code, 0);
    // The sender is gone; its entry stays for the topic's receivers.
    EXPECT_EQ(refs(got->inner()), 2u);
    auto bytes = global_pool()->data_slice(got->inner());
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), bytes->begin(), bytes->end()));
    const Tensor sent = got->inner();
    got.reset();
    EXPECT_EQ(refs(sent), 1u);
    EXPECT_EQ(global_pool()->reclaim_unreferenced(), 0u);  // a sweep leaves it
    // Until the pool needs the room.
    EXPECT_GE(global_pool()->reclaim_unreferenced(true), 1u);
    EXPECT_FALSE(global_pool()->try_retain(sent).ok());
    EXPECT_EQ(global_pool()->stats().allocated_slots, allocated_before);
}

TEST(ImageTopic, KeepAliveEntriesFollowTheCapacity) {
    auto t = must(Topic<Image>::with_capacity(test::unique_name("img_keep4"), 4));
    Image a = image();
    t.send(a);
    t.send(a);
    EXPECT_EQ(refs(a.inner()), 3u);  // the value and two entries
    for (int i = 0; i < 4; ++i) t.send(image());
    EXPECT_EQ(refs(a.inner()), 1u);
    EXPECT_EQ(t.keepalive_len(), 4u);

    auto one = must(Topic<Image>::with_capacity(test::unique_name("img_keep1"), 1));
    Image b = image(), c = image();
    one.send(b);
    EXPECT_EQ(refs(b.inner()), 2u);
    one.send(c);
    EXPECT_EQ(refs(b.inner()), 1u);
    EXPECT_EQ(refs(c.inner()), 2u);
}

// A sender's handle dropped while the process still holds the topic leaves
// its window to the topic: still received, then released with the topic.
TEST(ImageTopic, WindowOfADroppedSenderIsReleasedWithTheTopic) {
    const std::string name = test::unique_name("img_left");
    const uint64_t before = global_pool()->stats().allocated_slots;
    std::vector<Tensor> sent;
    {
        auto sub = must(Topic<Image>::with_capacity(name, 4));
        EXPECT_FALSE(sub.recv().has_value());
        {
            auto pub = must(Topic<Image>::with_capacity(name, 4));
            for (int i = 0; i < 4; ++i) {
                Image img = image();
                sent.push_back(img.inner());
                pub.send(img);
            }
        }
        EXPECT_EQ(global_pool()->stats().allocated_slots, before + 4);
        for (const Tensor& t : sent) {
            auto got = sub.recv();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->inner(), t);
        }
        EXPECT_EQ(refs(sent[3]), 1u);
        EXPECT_EQ(sub.missed_count(), 0u);
    }
    EXPECT_EQ(global_pool()->stats().allocated_slots, before);
}

// The references a queue holds are the process's that took them: a fork
// child that has its parent's pid (pid 1 of a pid namespace of its own,
// forked by a parent that is pid 1 of another, as a container's init that
// sandboxes its work does) drops the queue it inherited and gives back none
// of them.
TEST(KeepAlive, AChildWithItsParentsPidGivesBackNoneOfTheReferencesItInherited) {
    const int status = test::run_as_pid_one([] {
        const std::shared_ptr<TensorPool> pool = global_pool();
        Image a = image();
        const Tensor t = a.inner();
        if (!pool->try_retain(t).ok()) return 10;
        std::optional<KeepAliveQueue> queue(std::in_place);  // spill records: released when dropped
        queue->push(pool, t, 4);
        if (refs(t) != 2) return 11;
        const int child = test::fork_pid_one([&] {
            queue.reset();
            return 0;
        });
        if (child != 0) return child;
        if (refs(t) != 2) return 12;  // the value and the queue's
        queue.reset();
        return refs(t) == 1 ? 0 : 13;
    });
    if (status == test::kNoPidNamespace) GTEST_SKIP() << "no pid namespace can be made here";
    EXPECT_EQ(status, 0);
}

TEST(ImageTopic, TrySendConsumesWhenPlacedAndHandsBackWhenFull) {
    auto t = must(Topic<Image>::with_capacity(test::unique_name("img_try"), 2));
    Image a = image(), b = image(), c = image();
    const Tensor ta = a.inner(), tc = c.inner();
    EXPECT_FALSE(t.try_send(std::move(a)).has_value());
    EXPECT_FALSE(t.try_send(std::move(b)).has_value());
    EXPECT_EQ(refs(ta), 1u);  // held by the entry only
    auto back = t.try_send(std::move(c));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->inner(), tc);
    EXPECT_EQ(refs(tc), 1u);  // as before the call
    EXPECT_EQ(t.keepalive_len(), 2u);
}

// Event-driven nodes are woken once for each message placed, on every send
// path of a pool-backed topic: a send always places its message (the ring
// keeps its newest), a try_send to a full ring places none.
TEST(PoolTopics, EventNodesAreWokenOncePerPlacedMessage) {
    for (const bool trying : {false, true}) {
        SCOPED_TRACE(trying ? "try_send" : "send");
        const std::string name = test::unique_name("img_event");
        auto notifier = std::make_shared<EventNotifier>();
        register_event_notifier(test::unique_name("node"), name, notifier);
        auto pub = must(Topic<Image>::with_capacity(name, 8));
        for (int i = 0; i < 40; ++i) {
            if (trying) {
                (void)pub.try_send(image());
            } else {
                pub.send(image());
            }
        }
        EXPECT_EQ(pub.ring().local().messages_sent, trying ? 8u : 40u);
        EXPECT_EQ(notifier->sequence.load(), trying ? 8u : 40u);
    }
    const std::string name = test::unique_name("tensor_event");
    auto notifier = std::make_shared<EventNotifier>();
    register_event_notifier(test::unique_name("node"), name, notifier);
    auto pub = must(Topic<Tensor>::with_capacity(name, 8));
    auto pool = must(get_or_create_pool(name));
    const uint64_t shape[] = {2};
    for (int i = 0; i < 12; ++i)
        pub.send_handle(must(TensorHandle::alloc(pool, shape, TensorDtype::Float32, Device::cpu())));
    EXPECT_EQ(notifier->sequence.load(), 12u);
}

TEST(ImageTopic, StaleDescriptorIsSkippedCountedAndTheNextReturned) {
    const std::string name = test::unique_name("img_stale");
    auto pub = must(Topic<Image>::with_capacity(name, 4));
    auto sub = must(Topic<Image>::with_capacity(name, 4));
    EXPECT_FALSE(sub.recv().has_value());
    std::vector<Tensor> sent;
    for (int i = 0; i < 5; ++i) {
        Image img = image();
        sent.push_back(img.inner());
        pub.send(img);  // the fifth finds the ring full; its entry evicts the first
    }
    auto got = sub.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->inner(), sent[1]);
    EXPECT_EQ(sub.missed_count(), 1u);
}

// Sends `n` images numbered from `first` (in the time stamp).
void send_numbered(Topic<Image>& pub, uint64_t first, uint64_t n) {
    for (uint64_t seq = first; seq < first + n; ++seq) {
        Image img = image();
        img.set_timestamp_ns(seq);
        pub.send(img);
    }
}

// The numbers of every image `sub` receives until the ring is empty.
std::vector<uint64_t> drain(Topic<Image>& sub) {
    std::vector<uint64_t> got;
    while (auto img = sub.recv()) got.push_back(img->descriptor().timestamp_ns);
    return got;
}

std::vector<uint64_t> numbers(uint64_t first, uint64_t end) {
    std::vector<uint64_t> v(end - first);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// A subscriber that joins a busy camera reads its backlog, the camera's last
// 16 frames, more slowly than the camera sends: the frames of the backlog
// that the camera's window let go before the subscriber came to them are
// lost to it, and counted, though they were sent before it joined.
TEST(ImageTopic, AJoinerCountsTheFramesOfItsBacklogThatWentBeforeItReadThem) {
    const std::string name = test::unique_name("img_backlog");
    auto pub = must(Topic<Image>::with_capacity(name, 16));
    auto sub = must(Topic<Image>::with_capacity(name, 16));
    send_numbered(pub, 0, 16);
    for (uint64_t seq = 0; seq < 4; ++seq) {
        auto img = sub.recv();  // it joins at the first
        ASSERT_TRUE(img.has_value());
        EXPECT_EQ(img->descriptor().timestamp_ns, seq);
    }
    send_numbered(pub, 16, 11);  // the window now holds 11 to 26
    EXPECT_EQ(drain(sub), numbers(11, 27));
    EXPECT_EQ(sub.missed_count(), 7u);  // 4 to 10
}

// The steps of a first receive, with the camera sending between them, as a
// loaded machine can interleave them: the subscriber takes its role (it has
// joined), the ring is lapped, then it chooses where its backlog starts.
// What was sent after it joined and went before it could start is missed.
TEST(ImageTopic, AJoinerCountsWhatWentBetweenItsJoinAndItsStart) {
    const std::string name = test::unique_name("img_join_gap");
    auto pub = must(Topic<Image>::with_capacity(name, 16));
    auto sub = must(Topic<Image>::with_capacity(name, 16));
    send_numbered(pub, 0, 16);
    ASSERT_TRUE(sub.ring().ensure_role(false).ok());  // joins at 16
    send_numbered(pub, 16, 40);                       // the ring now holds 40 to 55
    EXPECT_EQ(drain(sub), numbers(40, 56));
    EXPECT_EQ(sub.missed_count(), 24u);  // 16 to 39
}

// Frame `seq`: its number in the time stamp, the frame id and pixel (0, 0).
std::array<uint8_t, 3> frame_tag(uint64_t seq) {
    return {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq >> 16)};
}

struct StreamBoard {
    std::atomic<int> subscribed{0};
    std::atomic<int> done{0};
    struct Result {
        std::atomic<uint64_t> received{0};
        std::atomic<uint64_t> missed{0};
        std::atomic<uint64_t> torn{0};
        std::atomic<uint64_t> out_of_order{0};  // also catches a frame received twice
        std::atomic<uint64_t> last{0};
    } subs[2];
};

// A camera sends frames as fast as it can into a ring of 4 while one or two
// subscribers (processes of their own) read at their own pace, now and then
// a ring or more behind. Every frame a subscriber gets is whole (descriptor
// and pixels of the same frame) and newer than the one before; what it got
// and what it counted as missed add up to every frame sent; the last frame
// always arrives.
TEST(ImageTopic, LaggingSubscribersGetWholeFramesInOrderAndCountTheRest) {
    constexpr uint64_t kFrames = 5000;
    for (int subscribers : {1, 2}) {
        SCOPED_TRACE(subscribers);
        const std::string name = test::unique_name("img_stream");
        test::Shared<StreamBoard> board;
        test::Children children;
        for (int s = 0; s < subscribers; ++s) {
            children.spawn([&, s] {
                auto sub = Topic<Image>::with_capacity(name, 4);
                if (!sub.ok() || sub->recv()) return 2;
                board->subscribed.fetch_add(1);
                StreamBoard::Result& r = board->subs[s];
                uint64_t next = 0;  // the oldest frame that may still come
                for (uint64_t n = 1;; ++n) {
                    // Read before the receive: nothing is sent once it is set.
                    const bool done = board->done.load() == 1;
                    auto img = sub->recv();
                    if (!img) {
                        if (done) break;
                        continue;
                    }
                    const uint64_t seq = img->descriptor().timestamp_ns;
                    const auto tag = frame_tag(seq);
                    auto px = img->pixel(0, 0);
                    if (img->descriptor().frame_id() != std::to_string(seq) || !px ||
                        !std::equal(tag.begin(), tag.end(), px->begin(), px->end()))
                        r.torn.fetch_add(1);
                    if (seq < next) r.out_of_order.fetch_add(1);
                    next = seq + 1;
                    r.received.fetch_add(1);
                    r.last.store(seq);
                    if (n % 7 == 0) std::this_thread::sleep_for(50us);
                }
                r.missed.store(sub->missed_count());
                return 0;
            });
        }
        ASSERT_TRUE(test::wait_for(board->subscribed, subscribers, 15s));
        {
            auto pub = must(Topic<Image>::with_capacity(name, 4));
            for (uint64_t seq = 0; seq < kFrames; ++seq) {
                Image img = image();
                img.set_timestamp_ns(seq);
                img.set_frame_id(std::to_string(seq));
                ASSERT_TRUE(img.set_pixel(0, 0, frame_tag(seq)));
                pub.send(img);
            }
            board->done.store(1);
            for (int code : children.wait_all()) ASSERT_EQ(code, 0);
        }
        for (int s = 0; s < subscribers; ++s) {
            const StreamBoard::Result& r = board->subs[s];
            EXPECT_EQ(r.torn.load(), 0u) << "subscriber " << s;
            EXPECT_EQ(r.out_of_order.load(), 0u) << "subscriber " << s;
            EXPECT_EQ(r.received.load() + r.missed.load(), kFrames) << "subscriber " << s;
            EXPECT_EQ(r.last.load(), kFrames - 1) << "subscriber " << s;
        }
    }
}

TEST(ImageTopic, ValueFromAnotherPoolIsNeverReceivedAndItsReferenceReturnsHome) {
    const std::string name = test::unique_name("img_other");
    auto other = must(get_or_create_pool(test::unique_name("other_pool")));
    auto pub = must(Topic<Image>::with_capacity(name, 1));
    auto sub = must(Topic<Image>::with_capacity(name, 1));
    EXPECT_FALSE(sub.recv().has_value());
    Image foreign = must(Image::create_on(8, 4, ImageEncoding::Rgb8, other));
    pub.send(foreign);
    EXPECT_EQ(other->slots().slot(foreign.inner().slot_id).refcount.load(), 2u);
    EXPECT_FALSE(sub.recv().has_value());
    EXPECT_EQ(sub.missed_count(), 1u);
    pub.send(image());  // evicts the foreign entry, in its own pool
    EXPECT_EQ(other->slots().slot(foreign.inner().slot_id).refcount.load(), 1u);
}

template <class V>
V make_value();
template <>
Image make_value<Image>() { return image(); }
template <>
PointCloud make_value<PointCloud>() { return must(PointCloud::create(100, 3, TensorDtype::Float32)); }
template <>
DepthImage make_value<DepthImage>() { return must(DepthImage::create(16, 8, TensorDtype::UInt16)); }

template <class V>
void round_trip(const char* what) {
    const std::string name = test::unique_name("pool_kind");
    auto pub = must(Topic<V>::with_capacity(name, 4));
    auto sub = must(Topic<V>::with_capacity(name, 4));
    EXPECT_FALSE(sub.recv().has_value());
    V v = make_value<V>();
    pub.send(v);
    auto got = sub.recv();
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_EQ(got->descriptor(), v.descriptor()) << what;
    EXPECT_EQ(pub.ring().header().type_size.load(), sizeof(typename Topic<V>::Descriptor)) << what;
    EXPECT_EQ(pub.ring().header().layout.load(), kLayoutPlain) << what;
}

TEST(PoolTopics, EveryKindCarriesItsDescriptor) {
    round_trip<Image>("image");
    round_trip<PointCloud>("point cloud");
    round_trip<DepthImage>("depth image");
}

TEST(TensorTopic, HandleFromAnotherPoolIsDeliveredButSkippedAndCounted) {
    const std::string name = test::unique_name("tensor_other");
    auto pub = must(Topic<Tensor>::with_capacity(name, 1));
    auto sub = must(Topic<Tensor>::with_capacity(name, 1));
    EXPECT_FALSE(sub.recv_handle().has_value());
    auto other = must(get_or_create_pool(test::unique_name("other_pool")));
    const uint64_t shape[] = {4, 4};
    auto h = must(TensorHandle::alloc(other, shape, TensorDtype::Float32, Device::cpu()));
    pub.send_handle(h);
    EXPECT_EQ(other->slots().slot(h.tensor().slot_id).refcount.load(), 2u);
    EXPECT_FALSE(sub.recv_handle().has_value());
    EXPECT_EQ(sub.missed_count(), 1u);  // counted as the image topics count it
    auto own = must(TensorHandle::alloc(must(get_or_create_pool(name)), shape, TensorDtype::Float32, Device::cpu()));
    pub.send_handle(own);
    EXPECT_EQ(other->slots().slot(h.tensor().slot_id).refcount.load(), 1u);
    auto got = sub.recv_handle();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->tensor(), own.tensor());
}

// A ring of 256 tensors whose sender keeps its last 128 alive (its share of
// the pool's slots): one receive passes over the stale descriptors to the
// oldest live tensor, so draining the topic gives the window, oldest first;
// a subscriber that had joined counts the stale ones as missed. Tensors the
// sender still holds from before its window are not part of a late
// subscriber's backlog, nor counted.
TEST(TensorTopic, ReceiverPassesOverStaleTensorsToTheWindow) {
    struct Case {
        const char* name;
        bool joined_before;
        std::vector<int> held;  // tensors the sender keeps
    };
    const Case cases[] = {
        {"joined before", true, {}},
        {"joined after", false, {}},
        {"joined after, two old tensors held", false, {10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = test::unique_name("tensor_window");
        auto pool = must(get_or_create_pool(name));
        auto pub = must(Topic<Tensor>::with_capacity(name, 256));
        auto sub = must(Topic<Tensor>::with_capacity(name, 256));
        if (c.joined_before) {
            EXPECT_FALSE(sub.recv_handle().has_value());
        }
        const uint64_t shape[] = {2};
        std::vector<Tensor> sent;
        std::vector<TensorHandle> held;
        for (int i = 0; i < 200; ++i) {
            auto h = must(TensorHandle::alloc(pool, shape, TensorDtype::Float32, Device::cpu()));
            sent.push_back(h.tensor());
            pub.send_handle(h);
            if (std::find(c.held.begin(), c.held.end(), i) != c.held.end()) held.push_back(std::move(h));
        }
        ASSERT_EQ(pub.keepalive_len(), 128u);
        std::vector<int> got;  // the indices of the tensors received
        while (auto h = sub.recv_handle())
            got.push_back(static_cast<int>(std::find(sent.begin(), sent.end(), h->tensor()) - sent.begin()));
        std::vector<int> window(128);
        std::iota(window.begin(), window.end(), 72);
        EXPECT_EQ(got, window);
        EXPECT_EQ(sub.missed_count(), c.joined_before ? 72u : 0u);
    }
}

// Eight senders whose windows at their share (128 values each) would hold
// every slot of the pool: their windows stop growing while less than an
// eighth of the pool is free, so every new value is still made and sent.
TEST(PoolTopics, EightWindowsLeaveTheRoomNewValuesNeed) {
    const std::string name = test::unique_name("img_eight");
    std::vector<Topic<Image>> pubs;
    for (int k = 0; k < 8; ++k) pubs.push_back(must(Topic<Image>::with_capacity(name, 1024)));
    for (int i = 0; i < 136; ++i)
        for (auto& pub : pubs) pub.send(image(2, 2));  // `image` throws if the pool refuses
    size_t kept = 0;
    for (auto& pub : pubs) kept += pub.keepalive_len();
    EXPECT_LE(kept, 1024u - 1024u / kKeepAliveRoomShare);
    EXPECT_TRUE(global_pool()->has_free_room(1024 / kKeepAliveRoomShare - 8, 0));
}

// A tensor send whose topic's pool has no room: new values in the pool take
// the places of the values its senders keep, those kept longest first, and
// once live values fill every slot, a send drops and counts its message,
// whether its sender kept values or not. Any other refusal is the send's
// error.
TEST(TensorTopic, ASendWithoutRoomIsDroppedAndCountedOnceTheKeptValuesGaveWay) {
    const std::string name = test::unique_name("tensor_full");
    auto pool = must(get_or_create_pool(name));
    auto keeper = must(Topic<Tensor>::with_capacity(name, 64));
    auto empty = must(Topic<Tensor>::with_capacity(name, 64));
    const uint64_t shape[] = {4};
    std::vector<Tensor> sent;
    for (int i = 0; i < 40; ++i) {
        auto h = must(keeper.alloc_to_send(pool, shape, TensorDtype::UInt8, Device::cpu()));
        ASSERT_TRUE(h);
        keeper.send_handle(*h);
        sent.push_back(h->tensor());
    }
    ASSERT_EQ(keeper.keepalive_len(), 40u);
    std::vector<TensorHandle> held;
    for (int i = 0; i < 1024 - 40 + 10; ++i) held.push_back(must(TensorHandle::alloc(pool, shape, TensorDtype::UInt8, Device::cpu())));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(pool->holds(sent[i]), i >= 10) << i;  // the 10 kept longest gave way
    for (;;) {
        auto h = TensorHandle::alloc(pool, shape, TensorDtype::UInt8, Device::cpu());
        if (!h) break;
        held.push_back(std::move(h).value());
    }
    EXPECT_EQ(held.size(), 1024u);  // the others too
    for (Topic<Tensor>* sender : {&empty, &keeper}) {
        auto dropped = sender->alloc_to_send(pool, shape, TensorDtype::UInt8, Device::cpu());
        ASSERT_TRUE(dropped) << dropped.error().to_string();
        EXPECT_FALSE(*dropped);
        EXPECT_EQ(sender->ring().metrics().send_failures.load(), 1u);
    }
    EXPECT_EQ(keeper.keepalive_len(), 0u);  // what it kept gave way, and it let go of it
    auto refused = empty.alloc_to_send(pool, shape, TensorDtype::UInt8, Device::cuda(0));
    EXPECT_FALSE(refused);
    EXPECT_EQ(empty.ring().metrics().send_failures.load(), 1u);
    held.clear();
    auto placed = keeper.alloc_to_send(pool, shape, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(placed && *placed);
    keeper.send_handle(**placed);
    EXPECT_EQ(keeper.ring().metrics().send_failures.load(), 1u);
}

// What holds a pool's slots, as its warning and refusals say it: values a
// live process holds, the windows live senders keep for their topics'
// receivers, the windows of senders that ended, and values only ended
// processes held.
TEST(PoolUsage, SaysWhatHoldsThePoolsSlots) {
    const std::string name = test::unique_name("usage");
    auto pool = must(get_or_create_pool(name));
    const uint64_t shape[] = {2};
    auto fresh = [&] { return must(TensorHandle::alloc(pool, shape, TensorDtype::Float32, Device::cpu())); };
    const TensorHandle held = fresh();
    auto sender = must(Topic<Tensor>::with_capacity(name, 8));
    for (int i = 0; i < 3; ++i) sender.send_handle(fresh());
    test::Children children;
    children.spawn([&] {
        auto gone = Topic<Tensor>::with_capacity(name, 8);
        if (!gone.ok()) return 2;
        for (int i = 0; i < 2; ++i) gone->send_handle(fresh());
        static_cast<void>(new TensorHandle(fresh()));  // held until the process ends
        return 0;  // ends without letting go of anything
    });
    for (int code : children.wait_all()) ASSERT_EQ(code, 0);

    const PoolUsage u = pool->usage();
    EXPECT_EQ(u.live.slots, 1u);
    EXPECT_EQ(u.backlogs.slots, 3u);
    EXPECT_EQ(u.left.slots, 2u);
    EXPECT_EQ(u.ended.slots, 1u);
    EXPECT_EQ(u.busy.slots, 0u);
    EXPECT_EQ(u.held_by(),
              "1 live value (64B), 3 values (192B) in topic backlogs, which live senders keep for their receivers, 2 "
              "values (128B) in the kept windows of senders that ended, given back as the pool needs the room, 1 "
              "value (64B) that only ended processes held, given back within a second");
}

// The hint fits what holds the most: dropping values, smaller topic
// backlogs, or nothing to do for what the pool gives back itself.
TEST(PoolUsage, HintFitsWhatHoldsTheMost) {
    struct Case {
        const char* name;
        PoolUsage usage;
        bool by_bytes;
        const char* starts;
    };
    auto parts = [](uint64_t live, uint64_t backlogs, uint64_t left, uint64_t ended) {
        PoolUsage u;
        u.live = {live, live * 64};
        u.backlogs = {backlogs, backlogs * 64};
        u.left = {left, left * 64};
        u.ended = {ended, ended * 64};
        return u;
    };
    PoolUsage big_backlog = parts(900, 100, 0, 0);
    big_backlog.backlogs.bytes = 1u << 30;
    const Case cases[] = {
        {"live values", parts(600, 400, 0, 0), false, "Release tensors once done with them"},
        {"topic backlogs", parts(10, 1000, 14, 0), false, "Every topic handle that sends keeps its last"},
        {"kept windows of ended senders", parts(10, 100, 900, 14), false, "The pool gives these back"},
        {"values of ended processes", parts(0, 0, 0, 5), false, "The pool gives these back"},
        {"backlog bytes", big_backlog, true, "Every topic handle that sends keeps its last"},
        {"backlog bytes, counted by slots", big_backlog, false, "Release tensors once done with them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view hint = c.usage.hint(c.by_bytes, PoolRole::Numbered);
        EXPECT_TRUE(hint.starts_with(c.starts)) << hint;
    }
    EXPECT_EQ(PoolUsage{}.held_by(), "nothing");
}

TEST(TensorTopic, ReceivingFromAnEmptyRingCreatesNoPool) {
    const std::string name = test::unique_name("tensor_empty");
    auto sub = must(Topic<Tensor>::with_capacity(name, 4));
    EXPECT_FALSE(sub.recv_handle().has_value());
    const auto file = sys::shm_base_dir() / sys::kTensorsDir / ("tensor_pool_" + std::to_string(pool_id_for_name(name)));
    EXPECT_FALSE(std::filesystem::exists(file));
}

// 10,000 sends of freshly allocated values on topics of capacity 1024 (the
// Python default), with and without a subscriber: allocation never fails and
// the pools end where they started. A keep-alive queue as long as the ring
// would hold every slot of the 1024-slot pool.
TEST(PoolTopics, SoakOfImagesAndTensorsLeavesThePoolsAsTheyWere) {
    constexpr int kSends = 10'000;
    for (bool subscribed : {false, true}) {
        {
            const std::string name = test::unique_name("soak_img");
            auto pool = global_pool();
            const uint64_t before = pool->stats().allocated_slots;
            {
                auto pub = must(Topic<Image>::with_capacity(name, 1024));
                auto sub = must(Topic<Image>::with_capacity(name, 1024));
                for (int i = 0; i < kSends; ++i) {
                    auto img = Image::create(32, 32, ImageEncoding::Rgb8);
                    ASSERT_TRUE(img.ok()) << "send " << i << ": " << img.error().to_string();
                    pub.send(*img);
                    if (subscribed) {
                        EXPECT_TRUE(sub.recv().has_value()) << i;
                    }
                }
                EXPECT_LE(pool->stats().allocated_slots, before + pool->max_slots() / kKeepAlivePoolShare);
            }
            EXPECT_EQ(pool->stats().allocated_slots, before) << "images, subscribed " << subscribed;
        }
        {
            const std::string name = test::unique_name("soak_tensor");
            auto pool = must(get_or_create_pool(name));
            const uint64_t before = pool->stats().allocated_slots;
            const uint64_t shape[] = {32, 32};
            {
                auto pub = must(Topic<Tensor>::with_capacity(name, 1024));
                auto sub = must(Topic<Tensor>::with_capacity(name, 1024));
                for (int i = 0; i < kSends; ++i) {
                    auto h = TensorHandle::alloc(pool, shape, TensorDtype::Float32, Device::cpu());
                    ASSERT_TRUE(h.ok()) << "send " << i << ": " << h.error().to_string();
                    pub.send_handle(*h);
                    if (subscribed) {
                        EXPECT_TRUE(sub.recv_handle().has_value()) << i;
                    }
                }
            }
            EXPECT_EQ(pool->stats().allocated_slots, before) << "tensors, subscribed " << subscribed;
        }
    }
}

}  // namespace
}  // namespace tavik

// Every record of the message catalogue crosses a topic between two processes
// and arrives equal: the fixed-layout records as their memory image, the
// serialized ones through their encoding.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "messages/all.hpp"
#include "support/test_env.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace tavik::msg;

// Distinct, non-zero bytes so that a misplaced or dropped field shows.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1) | 1;
    return p;
}

// A value of T with every field set: decoded from a byte pattern where the
// pattern is a valid encoding, otherwise built for the type.
template <class T>
T sample() {
    if constexpr (std::is_same_v<T, CompressedImage>) {
        CompressedImage c{};
        c.data.assign(5000, 0x5A);
        c.data[17] = 3;
        c.width = 64;
        c.height = 48;
        return c;
    } else if constexpr (std::is_same_v<T, TactileArray>) {
        TactileArray t{};
        t.rows = 2;
        t.cols = 3;
        t.forces = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f, 8.5f};
        return t;
    } else if constexpr (std::is_same_v<T, OccupancyGrid>) {
        OccupancyGrid g{};
        g.width = 4;
        g.height = 2;
        g.resolution = 0.05f;
        g.data = {0, 100, -1, 50, 0, 0, 100, 1};
        return g;
    } else if constexpr (std::is_same_v<T, CostMap>) {
        CostMap m{};
        m.occupancy_grid.width = 3;
        m.occupancy_grid.height = 1;
        m.occupancy_grid.resolution = 1.0f;
        m.occupancy_grid.data = {0, 100, 0};
        m.costs = {0, 253, 17};
        m.lethal_cost = 253;
        return m;
    } else if constexpr (std::is_same_v<T, GenericMessage>) {
        const std::vector<uint8_t> payload = {0x81, 0xA1, 'k', 0x2A};  // {"k": 42} in MessagePack
        auto g = GenericMessage::create(payload);
        EXPECT_TRUE(g.ok());
        return g.ok() ? *g : GenericMessage{};
    } else {
        const auto bytes = pattern(4 * sizeof(T) + 64);
        auto decoded = decode_from_bytes<T>(bytes);
        return decoded.ok() ? *decoded : T{};
    }
}

template <class T>
std::string topic_name() {
    return std::string("catalogue_") + std::string(catalogue_entry(T::kId).name);
}

// The bytes that must survive the trip.
template <class T>
std::vector<uint8_t> image_of(const T& value) {
    if constexpr (SerializedMessage<T>) {
        return encode_to_bytes(value);
    } else {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        return std::vector<uint8_t>(p, p + sizeof(T));
    }
}

TEST(CatalogueTransport, EveryRecordCrossesAProcessBoundaryUnchanged) {
    size_t types = 0;
    for_each_message_type([&]<class T>(std::type_identity<T>) { ++types; });
    ASSERT_EQ(types, kMessageTypeCount);

    // The subscriber claims its role first, so every message is kept for it.
    std::vector<std::function<bool()>> receivers;
    std::vector<std::string> names;
    for_each_message_type([&]<class T>(std::type_identity<T>) {
        auto opened = Topic<T>::with_capacity(topic_name<T>(), 4);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        auto topic = std::make_shared<Topic<T>>(std::move(opened).value());
        EXPECT_FALSE(topic->recv().has_value());
        names.push_back(topic_name<T>());
        receivers.push_back([topic] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                if (auto got = topic->recv()) {
                    EXPECT_EQ(image_of(*got), image_of(sample<T>())) << catalogue_entry(T::kId).name;
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return false;
        });
    });

    const int rc = test::run_in_child([] {
        int failures = 0;
        for_each_message_type([&]<class T>(std::type_identity<T>) {
            auto opened = Topic<T>::with_capacity(topic_name<T>(), 4);
            if (!opened.ok() || !opened->try_send(sample<T>())) ++failures;
        });
        return failures;
    });
    ASSERT_EQ(rc, 0);

    for (size_t i = 0; i < receivers.size(); ++i) EXPECT_TRUE(receivers[i]()) << "nothing arrived on " << names[i];
}

}  // namespace
}  // namespace tavik

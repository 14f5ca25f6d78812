// The catalogue table and the orders derived from it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "messages/all.hpp"

namespace tavik::msg {
namespace {

TEST(Catalogue, HoldsEveryTypeOnceWithItsLayout) {
    ASSERT_EQ(kCatalogue.size(), 76u);
    std::set<std::string_view> names;
    size_t serialized = 0;
    for (const auto& e : kCatalogue) {
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        EXPECT_EQ(catalogue_entry(e.id).name, e.name);
        EXPECT_TRUE(e.type_path.ends_with(std::string("::") + std::string(e.name))) << e.type_path;
        if (e.kind == MessageKind::Serialized) ++serialized;
    }
    // Only four rows may have the Serialized kind. The remaining checks pin single layout values,
    // such as Landmark3D's alignment of 1, which test_detection.cpp also asserts with a
    // static_assert.
    EXPECT_EQ(serialized, 4u);
    const auto& nav = catalogue_entry(MessageId::NavPath);
    EXPECT_EQ(nav.size, 26720u);
    EXPECT_EQ(catalogue_entry(MessageId::Landmark3D).align, 1u);
    EXPECT_EQ(catalogue_entry(MessageId::GenericMessage).type_path, "tavik_types::generic::GenericMessage");
}

// Lookup matches the exact short name only. A different letter case misses, and so does a fully
// qualified type path; both give nullopt rather than a near match.
TEST(Catalogue, FindsTypesByShortName) {
    EXPECT_EQ(find_message("Heartbeat"), MessageId::Heartbeat);
    EXPECT_EQ(find_message("LaserScan"), MessageId::LaserScan);
    EXPECT_EQ(find_message("heartbeat"), std::nullopt);
    EXPECT_EQ(find_message("tavik_types::math::Vector3"), std::nullopt);
}

// Pairs a position in one of the order tables with the id expected at that position.
struct OrderCase {
    size_t position;
    MessageId id;
};

// Each spot-checked position must agree in two places: the kTopicKindOrder array and
// message_of_topic_kind. Position 74 holds AudioFrame, so 75 is past the checked range and gives
// nullopt rather than reading out of bounds.
TEST(Catalogue, TopicKindOrder) {
    for (auto [tag, id] : {OrderCase{0, MessageId::CmdVel}, OrderCase{1, MessageId::Pose2D},
                           OrderCase{2, MessageId::Pose3D}, OrderCase{3, MessageId::Imu},
                           OrderCase{57, MessageId::CompressedImage}, OrderCase{63, MessageId::TactileArray},
                           OrderCase{64, MessageId::DiagnosticValue}, OrderCase{74, MessageId::AudioFrame}}) {
        EXPECT_EQ(kTopicKindOrder[tag], id) << tag;
        EXPECT_EQ(message_of_topic_kind(static_cast<uint8_t>(tag)), id);
    }
    EXPECT_EQ(message_of_topic_kind(75), std::nullopt);
    // GenericMessage's row carries kGenericTopicKind instead of being checked by position.
    EXPECT_EQ(catalogue_entry(MessageId::GenericMessage).topic_kind, kGenericTopicKind);
}

// This order differs from the topic-kind order. For example, Imu is at index 2 here but at topic
// kind 3, and TactileArray is last here at 74 but is topic kind 63.
TEST(Catalogue, PythonRegistrationOrder) {
    for (auto [index, id] : {OrderCase{0, MessageId::CmdVel}, OrderCase{1, MessageId::Pose2D},
                             OrderCase{2, MessageId::Imu}, OrderCase{5, MessageId::Pose3D},
                             OrderCase{63, MessageId::DiagnosticValue}, OrderCase{73, MessageId::AudioFrame},
                             OrderCase{74, MessageId::TactileArray}}) {
        EXPECT_EQ(kPythonRegistrationOrder[index], id) << index;
    }
    EXPECT_EQ(catalogue_entry(MessageId::GenericMessage).python_index, kNoPythonClass);
}

// for_each_message_type hands each built type to the lambda as std::type_identity<T>, so no value
// of T is constructed. The type's real sizeof, alignof and kTypePath must match its row.
TEST(Catalogue, BuiltTypesMatchTheirRows) {
    std::vector<std::string_view> built;
    for_each_message_type([&]<class T>(std::type_identity<T>) {
        const auto& e = catalogue_entry(T::kId);
        EXPECT_TRUE(e.built);
        EXPECT_EQ(sizeof(T), e.size) << e.name;
        EXPECT_EQ(alignof(T), e.align) << e.name;
        EXPECT_EQ(T::kTypePath, e.type_path);
        built.push_back(e.name);
    });
    size_t flagged = 0;
    for (const auto& e : kCatalogue) flagged += e.built;
    // The number of visited types must equal the number of rows flagged built. Together with 76
    // rows, this means every row is flagged and visited.
    EXPECT_EQ(built.size(), flagged);
    EXPECT_EQ(built.size(), 76u);
}

}  // namespace
}  // namespace tavik::msg

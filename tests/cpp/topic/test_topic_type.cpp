/*
 * Checks the type-naming helpers: stripping module paths from type names, the 32-bit FNV-1a hash,
 * and the constants topic_type_info reports for plain and serialized message types.
 */
#include <gtest/gtest.h>

#include "core/control_command.hpp"
#include "test_messages.hpp"
#include "topic/topic_type.hpp"

namespace tavik {
namespace {

// Every qualifier before `::` is dropped, even inside generics, references, arrays and tuples,
// while other punctuation and spacing stay as written; an empty name stays empty.
TEST(TopicType, StripModulePaths) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a::B<c::D, e::F>", "B<D, F>"},
        {"tavik_robotics::messages::vision::CameraInfo", "CameraInfo"},
        {"Plain", "Plain"},
        {"&[x::Y; 3]", "&[Y; 3]"},
        {"(a::B,c::D)", "(B,D)"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(strip_module_paths(in), out) << in;
}

TEST(TopicType, Fnv1a) {
    // With no bytes folded in, the empty string yields the FNV-1a offset basis unchanged.
    EXPECT_EQ(fnv1a32(""), 0x811C9DC5u);
    EXPECT_EQ(fnv1a32("a"), 0xE40C292Cu);
    EXPECT_EQ(fnv1a32("foobar"), 0xBF9CF968u);
}

TEST(TopicType, ConstantsOfPlainAndSerializedTypes) {
    const auto& cmd = topic_type_info<test::CmdVel16>();
    EXPECT_EQ(cmd.short_name, "CmdVel");
    EXPECT_EQ(cmd.size, 16u);
    EXPECT_EQ(cmd.align, 8u);
    EXPECT_TRUE(cmd.plain);
    EXPECT_TRUE(cmd.co_located());
    // The fingerprint hashes the full type path, not the stripped short name.
    EXPECT_EQ(cmd.fingerprint, fnv1a32("tavik::messages::control::CmdVel"));

    const auto& cam = topic_type_info<test::CameraInfo368>();
    EXPECT_FALSE(cam.co_located());

    const auto& ctl = topic_type_info<ControlCommand>();
    EXPECT_EQ(ctl.short_name, "ControlCommand");
    EXPECT_EQ(ctl.size, 32u);
    EXPECT_EQ(ctl.align, 8u);
    // A serialized type is neither plain nor co-located, though its size and alignment are close
    // to CmdVel's.
    EXPECT_FALSE(ctl.plain);
    EXPECT_FALSE(ctl.co_located());
}

}  // namespace
}  // namespace tavik

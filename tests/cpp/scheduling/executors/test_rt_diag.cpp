// The diagnostics ring: slot cuts at character boundaries, loss and cut
// reports, the rate limit, and writers racing with drains (also built under
// ThreadSanitizer, where any data race fails the run).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scheduling/executors/rt_diag.hpp"

namespace tavik {
namespace {

std::vector<std::string> drain_lines(RtDiagRing& ring, std::string* stdout_text = nullptr) {
    std::vector<std::string> lines;
    testing::internal::CaptureStdout();
    ring.drain([&](std::string_view l) { lines.emplace_back(l); });
    std::string out = testing::internal::GetCapturedStdout();
    if (stdout_text) *stdout_text = out;
    return lines;
}

struct CutCase {
    const char* label;
    std::string line;
    size_t kept;
    bool truncated;
};

class SlotCut : public testing::TestWithParam<CutCase> {};

TEST_P(SlotCut, KeepsWholeCharacters) {
    const CutCase& c = GetParam();
    auto ring = std::make_unique<RtDiagRing>();
    ring->append(c.line);
    std::string out;
    auto lines = drain_lines(*ring, &out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line.substr(0, c.kept));
    EXPECT_EQ(out.find("truncated at 192 bytes") != std::string::npos, c.truncated) << out;
}

const std::string kTwoByte = "\xC3\xA9";  // é

INSTANTIATE_TEST_SUITE_P(
    Lines, SlotCut,
    testing::Values(CutCase{"exactly_full", std::string(192, 'a'), 192, false},
                    CutCase{"one_over", std::string(193, 'a'), 192, true},
                    CutCase{"two_byte_char_across_the_end", std::string(191, 'a') + kTwoByte, 191, true},
                    CutCase{"two_byte_char_at_the_end", std::string(190, 'a') + kTwoByte + "b", 192, true},
                    CutCase{"three_byte_char_across_the_end", std::string(190, 'a') + "\xE2\x82\xAC", 190, true},
                    CutCase{"empty", "", 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SlotWriter, RefusesTextOnceFullOrCut) {
    char text[SlotWriter::kCapacity];
    SlotWriter w{std::span<char, SlotWriter::kCapacity>(text, SlotWriter::kCapacity)};
    EXPECT_TRUE(w.write_str(std::string(100, 'x')));
    EXPECT_TRUE(w.write_char(U'\u00e9'));
    EXPECT_EQ(w.length(), 102u);
    EXPECT_FALSE(w.write_str(std::string(100, 'y')));  // cut at 192
    EXPECT_TRUE(w.truncated());
    EXPECT_EQ(w.length(), 192u);
    EXPECT_FALSE(w.write_char(U'z'));
    EXPECT_EQ(std::string_view(text + 100, 2), kTwoByte);
}

TEST(RtDiagRing, OverrunKeepsTheNewestLinesAndReportsTheLoss) {
    auto ring = std::make_unique<RtDiagRing>();
    for (int i = 0; i < 200; ++i) ring->append("line " + std::to_string(i));
    std::string out;
    auto lines = drain_lines(*ring, &out);
    ASSERT_EQ(lines.size(), 128u);
    EXPECT_EQ(lines.front(), "line 72");
    EXPECT_EQ(lines.back(), "line 199");
    EXPECT_NE(out.find("[RT-thread] 72 diagnostic line(s) dropped — the RT thread produced them faster than the "
                       "console could take them"),
              std::string::npos)
        << out;
    // Reported once: the next drain is silent.
    EXPECT_TRUE(drain_lines(*ring, &out).empty());
    EXPECT_EQ(out, "");
}

TEST(RtDiagRing, CutLinesAreReportedOncePerDrain) {
    auto ring = std::make_unique<RtDiagRing>();
    for (int i = 0; i < 3; ++i) ring->append(std::string(300, 'c'));
    ring->append("short");
    std::string out;
    auto lines = drain_lines(*ring, &out);
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_NE(out.find("[RT-thread] 3 diagnostic line(s) truncated at 192 bytes"), std::string::npos) << out;
}

TEST(RtDiagRing, SkipsTextThatIsNotUtf8) {
    auto ring = std::make_unique<RtDiagRing>();
    ring->append("good");
    ring->append("bad \xFF byte");
    EXPECT_EQ(drain_lines(*ring), std::vector<std::string>{"good"});
}

// Two writers 128 positions apart never store into one slot at once: a slot
// is claimed only from the complete line of an older position.
TEST(RtDiagRing, AWriterClaimsItsSlotOnlyFromAnOlderCompleteLine) {
    struct Case {
        uint64_t sequence;  // what the slot's word holds
        uint64_t p;         // the claiming position
        bool claimed;
    };
    const Case cases[] = {
        {0, 0, true},                  // never written
        {2 * 5 + 2, 133, true},        // position 5 complete, 133 takes its slot
        {2 * 5 + 1, 133, false},       // position 5 still being written
        {2 * 261 + 2, 133, false},     // a newer position took it already
        {2 * 261 + 1, 133, false},     // a newer position is writing it
        {2 * 133 + 1, 133, false},     // claimed once already
    };
    for (const Case& c : cases) {
        std::atomic<uint64_t> word{c.sequence};
        EXPECT_EQ(RtDiagRing::claim_slot(word, c.p), c.claimed) << c.sequence << " / " << c.p;
        EXPECT_EQ(word.load(), c.claimed ? 2 * c.p + 1 : c.sequence);
    }
}

// A drain that meets a position whose writer has not stored its line yet
// waits for that line instead of passing it over for good.
TEST(RtDiagRing, ADrainWaitsForALineWhosePositionIsTakenButNotYetStored) {
    auto ring = std::make_unique<RtDiagRing>();
    ring->append("first");
    const uint64_t p = ring->take_position();
    ring->append("third");
    EXPECT_EQ(drain_lines(*ring), std::vector<std::string>{"first"});
    EXPECT_EQ(ring->drained(), p);
    ring->store_line(p, "second");
    EXPECT_EQ(drain_lines(*ring), (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(ring->drained(), ring->head());
}

// A position whose line never comes (its writer dropped it) holds the lines
// after it back for a while only.
TEST(RtDiagRing, ALineNeverStoredHoldsTheNextOnesBackForAWhileOnly) {
    auto ring = std::make_unique<RtDiagRing>();
    (void)ring->take_position();
    ring->append("after");
    EXPECT_TRUE(drain_lines(*ring).empty());
    std::this_thread::sleep_for(RtDiagRing::kUnstoredWait + std::chrono::milliseconds(50));
    EXPECT_EQ(drain_lines(*ring), std::vector<std::string>{"after"});
    EXPECT_EQ(ring->drained(), ring->head());
}

// The lines every drain's report said were dropped, added up.
uint64_t reported_drops(const std::string& out) {
    uint64_t total = 0;
    const std::string_view tail = " diagnostic line(s) dropped";
    for (size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
        const size_t start = out.rfind("[RT-thread] ", at);
        if (start != std::string::npos) total += std::stoull(out.substr(start + 12, at - start - 12));
    }
    return total;
}

// However a line is lost - overtaken in its slot before its writer stored
// it, or stored only after the drains gave up waiting for it - the reports
// count it once, and the lines printed and the lines counted add up to every
// line appended.
struct LateLineCase {
    const char* label;
    int overtaken_by;      // lines appended after the late writer took its position
    bool drain_gives_up;   // drains pass the late position over before it is stored
    uint64_t lost;
};

class LateLine : public testing::TestWithParam<LateLineCase> {};

TEST_P(LateLine, IsCountedOnceWhenLost) {
    const LateLineCase& c = GetParam();
    auto ring = std::make_unique<RtDiagRing>();
    const uint64_t late = ring->take_position();
    for (int i = 0; i < c.overtaken_by; ++i) ring->append("line " + std::to_string(i));
    std::string out, all;
    size_t printed = drain_lines(*ring, &out).size();
    all += out;
    if (c.drain_gives_up) {
        std::this_thread::sleep_for(RtDiagRing::kUnstoredWait + std::chrono::milliseconds(50));
        printed += drain_lines(*ring, &out).size();
        all += out;
    }
    ring->store_line(late, "late");
    for (int i = 0; i < 2; ++i) {
        printed += drain_lines(*ring, &out).size();
        all += out;
    }
    EXPECT_EQ(reported_drops(all), c.lost) << all;
    EXPECT_EQ(printed + c.lost, ring->head());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateLine,
    testing::Values(LateLineCase{"overtaken_by_130_lines", 130, false, 3},
                    LateLineCase{"overtaken_by_128_lines", 128, false, 1},
                    LateLineCase{"stored_after_the_drains_gave_up", 5, true, 1},
                    LateLineCase{"stored_in_time", 5, false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RtDiagRing, WritersRacingWithDrainsNeverMixLines) {
    auto ring = std::make_unique<RtDiagRing>();
    constexpr int kWriters = 4;
    constexpr int kLines = 3000;
    std::atomic<bool> done{false};
    std::set<std::string> written;
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kLines; ++i) written.insert(fmt::format("writer {} line {} {}", w, i, std::string(w * 40, 'x')));
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) ring->append(fmt::format("writer {} line {} {}", w, i, std::string(w * 40, 'x')));
        });
    }
    std::vector<std::string> seen;
    testing::internal::CaptureStdout();
    std::thread drainer([&] {
        while (!done.load()) ring->drain([&](std::string_view l) { seen.emplace_back(l); });
    });
    for (auto& t : writers) t.join();
    done = true;
    drainer.join();
    ring->drain([&](std::string_view l) { seen.emplace_back(l); });
    (void)testing::internal::GetCapturedStdout();
    EXPECT_FALSE(seen.empty());
    for (const auto& l : seen) EXPECT_TRUE(written.count(l)) << l;
    EXPECT_EQ(ring->head(), uint64_t{kWriters * kLines});
}

TEST(RtDiag, FormatsIntoTheProcessRing) {
    rt_diag_drain([](std::string_view) {});
    rt_diag("[RT-thread] Deadline miss in '{}': {} > {}{}", "cam", 5, 4, SuppressedSuffix{0});
    rt_diag("[RT-thread] Deadline miss in '{}'{}", "cam", SuppressedSuffix{5});
    rt_diag("{}", std::string(400, 'z'));
    std::vector<std::string> lines;
    testing::internal::CaptureStdout();
    rt_diag_drain([&](std::string_view l) { lines.emplace_back(l); });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[RT-thread] Deadline miss in 'cam': 5 > 4");
    EXPECT_EQ(lines[1], "[RT-thread] Deadline miss in 'cam' (+5 more in the last second)");
    EXPECT_EQ(lines[2], std::string(192, 'z'));
    EXPECT_NE(out.find("1 diagnostic line(s) truncated"), std::string::npos);
}

TEST(RtDiag, RateLimitAdmitsOneLinePerSecondAndCountsTheRest) {
    uint64_t last = 0;
    uint32_t suppressed = 0;
    RateLimitState limit{last, suppressed};
    const uint64_t t = 5'000'000'000;
    SuppressedSuffix s;
    EXPECT_TRUE(limit.admit(t, s));
    EXPECT_EQ(s.count, 0u);
    EXPECT_FALSE(limit.admit(t + 300'000'000, s));
    EXPECT_FALSE(limit.admit(t + 600'000'000, s));
    EXPECT_TRUE(limit.admit(t + 1'100'000'000, s));
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(fmt::format("x{}", s), "x (+2 more in the last second)");
    EXPECT_EQ(fmt::format("x{}", SuppressedSuffix{0}), "x");
    // A clock read earlier than the last line counts as no time passed.
    EXPECT_FALSE(limit.admit(t, s));
    suppressed = UINT32_MAX;
    EXPECT_FALSE(limit.admit(t + 1'200'000'000, s));
    EXPECT_EQ(suppressed, UINT32_MAX);
}

TEST(RtDiag, MonotonicNanosStartsAboveZeroAndNeverGoesBack) {
    const uint64_t a = monotonic_nanos();
    const uint64_t b = monotonic_nanos();
    EXPECT_GE(a, 1u);
    EXPECT_GE(b, a);
}

TEST(RtDiag, DrainThreadStartsOnce) {
    start_rt_diag_drain();
    start_rt_diag_drain();
    EXPECT_TRUE(rt_diag_drain_running());
}

}  // namespace
}  // namespace tavik

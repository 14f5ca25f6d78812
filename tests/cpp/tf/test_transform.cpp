// Transform maths and store configurations: composition, inversion,
// interpolation, matrices, validation texts, renormalisation, presets and
// memory estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tf/config.hpp"
#include "tf/transform.hpp"

namespace tavik::tf {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes the translation x, y, z, then the quaternion x, y, z, w with w last, so
// make(0,0,0,0,0,0,1) is the identity.
Transform make(double x, double y, double z, double qx, double qy, double qz, double qw) {
    return Transform{{x, y, z}, {qx, qy, qz, qw}};
}

// A quarter turn about z, 1 m along x.
Transform quarter_z() { return make(1, 0, 0, 0, 0, std::sqrt(0.5), std::sqrt(0.5)); }

// Compares each component on its own, so q and -q count as different even though they are the same
// rotation. The interpolation cases below rely on this to fix the sign.
void expect_near(const Transform& got, const Transform& want, double tol = 1e-12) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.translation[i], want.translation[i], tol) << "translation " << i;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got.rotation[i], want.rotation[i], tol) << "rotation " << i;
}

TEST(Transform, ComposeWithIdentityKeepsComponents) {
    const Transform a = make(1.5, -2, 3, 0.1, 0.2, 0.3, 0.9);
    // Uses exact equality, not a tolerance. Composing with the identity must leave even this
    // unnormalised quaternion (norm √0.95) unchanged bit for bit.
    EXPECT_EQ(a.compose(Transform::identity()), a);
    EXPECT_EQ(Transform::identity().compose(a), a);
}

TEST(Transform, ComposeAppliesRightOperandFirst) {
    // Quarter turn about z then 1 m along x: the point (1, 0, 0) of the inner
    // frame lands at (1, 1, 0).
    const Transform inner = make(1, 0, 0, 0, 0, 0, 1);
    // Traced: the quarter turn maps inner's translation (1,0,0) to (0,1,0), and adding the outer
    // (1,0,0) gives (1,1,0). The rotation stays the outer one, since inner has none.
    const Transform c = quarter_z().compose(inner);
    expect_near(c, make(1, 1, 0, 0, 0, std::sqrt(0.5), std::sqrt(0.5)));
    const auto p = c.rotate({0, 0, 0});
    EXPECT_NEAR(p[0], 0, 1e-12);
}

TEST(Transform, InverseUndoesUnitTransform) {
    // Setting w = √0.79 makes the quaternion unit length, which the inverse needs to undo it
    // within 1e-12.
    const Transform a = make(0.3, -1.2, 2.5, 0.2, -0.4, 0.1, std::sqrt(1 - 0.04 - 0.16 - 0.01));
    expect_near(a.compose(a.inverse()), Transform::identity());
    expect_near(a.inverse().compose(a), Transform::identity());
    // The inverse conjugates the rotation to (0,0,-√0.5,√0.5) and turns the translation back:
    // -(rotate (1,0,0) by -90°) = -(0,-1,0) = (0,1,0).
    expect_near(quarter_z().inverse(), make(0, 1, 0, 0, 0, -std::sqrt(0.5), std::sqrt(0.5)));
}

// One row of the interpolation table; what becomes the generated test name.
struct InterpCase {
    const char* what;
    Transform a, b;
    double t;
    Transform want;
};

class Interpolate : public ::testing::TestWithParam<InterpCase> {};

TEST_P(Interpolate, Table) {
    const auto& c = GetParam();
    expect_near(c.a.interpolate(c.b, c.t), c.want, 1e-12);
}

const Transform kId = Transform::identity();
const Transform kFar = make(10, 20, -4, 0, 0, 1, 0);  // half turn about z

// The table expects t to be clamped into [0, 1]. For the halfway case, kId and kFar have dot 0, so
// theta is π/2 and each slerp weight is sin(π/4)/sin(π/2) = √0.5. In the opposite-sign case, b has
// dot -4 with a, so b is negated; the dot of 4 then passes the threshold, and the linear blend
// (0,0,0,2) normalises to the identity.
INSTANTIATE_TEST_SUITE_P(
    Transform, Interpolate,
    ::testing::Values(
        InterpCase{"start", kId, kFar, 0.0, kId},
        InterpCase{"below zero clamps", kId, kFar, -0.5, kId},
        InterpCase{"end", kId, kFar, 1.0, kFar},
        InterpCase{"above one clamps", kId, kFar, 7.0, kFar},
        InterpCase{"halfway slerp", kId, kFar, 0.5,
                   make(5, 10, -2, 0, 0, std::sqrt(0.5), std::sqrt(0.5))},
        InterpCase{"opposite sign takes the linear branch", make(0, 0, 0, 0, 0, 0, 2),
                   make(0, 0, 0, 0, 0, 0, -2), 0.5, kId},
        InterpCase{"negative dot at t=1 gives negated b", kId, make(0, 0, 0, 0, 0, std::sqrt(0.5), -std::sqrt(0.5)),
                   1.0, make(0, 0, 0, 0, 0, -std::sqrt(0.5), std::sqrt(0.5))}),
    [](const auto& info) {
        // Parameter names may hold only letters, digits and underscores, so every other character
        // of what, such as spaces and commas, becomes '_'.
        std::string n = info.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(Transform, InterpolateBranchThreshold) {
    // c exactly 0.9995 takes the slerp branch (unnormalised), just above the
    // linear one (normalised): with unnormalised inputs the two differ.
    const Transform a = make(0, 0, 0, 0, 0, 0, 1);
    // c is the dot product of the two quaternions, because b is a unit quaternion whose w is c and
    // a is (0,0,0,1).
    const double c = 0.9995;
    const Transform b = make(0, 0, 0, std::sqrt(1 - c * c), 0, 0, c);
    const Transform slerp = a.interpolate(b, 0.5);
    const double theta = std::acos(c);
    // This is sin((1-t)θ)/sinθ at t=0.5, rewritten with sin(θ-tθ) = sinθ·cos(tθ) - cosθ·sin(tθ)
    // and cosθ = c.
    const double wa = std::cos(0.5 * theta) - c * std::sin(0.5 * theta) / std::sin(theta);
    const double wb = std::sin(0.5 * theta) / std::sin(theta);
    // a's only nonzero component is w = 1, so the blended w is wa·1 + wb·c.
    EXPECT_DOUBLE_EQ(slerp.rotation[3], wa + wb * c);
    // The next double above 0.9995 must already take the linear branch, which shows the threshold
    // comparison is strict.
    const double c2 = std::nextafter(c, 1.0);
    const Transform b2 = make(0, 0, 0, std::sqrt(1 - c2 * c2), 0, 0, c2);
    const Transform lerp = a.interpolate(b2, 0.5);
    // The halfway linear blend of (0,0,0,1) and (√(1-c2²),0,0,c2), before dividing by its norm n.
    const double qx = 0.5 * std::sqrt(1 - c2 * c2), qw = 0.5 * (1 + c2);
    const double n = std::sqrt(qx * qx + qw * qw);
    EXPECT_DOUBLE_EQ(lerp.rotation[0], qx / n);
    EXPECT_DOUBLE_EQ(lerp.rotation[3], qw / n);
}

TEST(Transform, InterpolatePassesNaNFraction) {
    // A NaN fraction is not clamped into [0, 1]; the test expects it to reach the translation.
    const Transform r = kId.interpolate(kFar, kNaN);
    EXPECT_TRUE(std::isnan(r.translation[0]));
}

struct MatrixCase {
    const char* what;
    // The upper-left 3×3 is the rotation and column 3 is the translation. Row 3 is ignored, as the
    // 9s in the last case show.
    std::array<std::array<double, 4>, 4> m;
    Transform want;
};

TEST(Transform, FromMatrixTable) {
    // The all-zero matrix carries no rotation, yet a definite quaternion (0,0,1,0) is expected
    // rather than NaN.
    const std::vector<MatrixCase> cases = {
        {"identity", {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, kId},
        {"half turn about x", {{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}}, make(0, 0, 0, 1, 0, 0, 0)},
        {"half turn about y", {{{-1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}}, make(0, 0, 0, 0, 1, 0, 0)},
        {"all zero", {}, make(0, 0, 0, 0, 0, 1, 0)},
        {"quarter turn about z with translation", {{{0, -1, 0, 1}, {1, 0, 0, 2}, {0, 0, 1, 3}, {9, 9, 9, 9}}},
         make(1, 2, 3, 0, 0, std::sqrt(0.5), std::sqrt(0.5))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_near(Transform::from_matrix(c.m), c.want, 1e-12);
    }
}

struct ValidateCase {
    const char* what;
    Transform t;
    // nullopt means the transform is valid; otherwise this is the exact message.
    std::optional<std::string> want;
};

TEST(Transform, ValidateTable) {
    // Both norm bounds are inclusive. Translation is checked before rotation, and a non-finite
    // value is named NaN, inf or -inf. Norms are printed in short general form, such as 1e-09 and
    // 1e+20.
    const std::vector<ValidateCase> cases = {
        {"identity", kId, std::nullopt},
        {"norm exactly 0.5", make(0, 0, 0, 0, 0, 0, 0.5), std::nullopt},
        {"norm exactly 2", make(0, 0, 0, 0, 0, 0, 2), std::nullopt},
        {"translation x NaN", make(kNaN, 0, 0, 0, 0, 0, 1), "translation.x is NaN (must be finite)"},
        {"translation z -inf", make(0, 0, -kInf, 0, 0, 0, 1), "translation.z is -inf (must be finite)"},
        {"translation checked first", make(0, kInf, 0, kNaN, 0, 0, 1), "translation.y is inf (must be finite)"},
        {"rotation w inf", make(0, 0, 0, 0, 0, 0, kInf), "rotation.w is inf (must be finite)"},
        {"zero quaternion", make(0, 0, 0, 0, 0, 0, 0), "rotation is zero quaternion [0,0,0,0]"},
        {"norm 3", make(0, 0, 0, 0, 0, 0, 3), "rotation quaternion norm 3 is outside valid range [0.5, 2.0]"},
        {"norm 0.25", make(0, 0, 0, 0, 0, 0, 0.25), "rotation quaternion norm 0.25 is outside valid range [0.5, 2.0]"},
        {"norm 1e-9", make(0, 0, 0, 0, 0, 0, 1e-9), "rotation quaternion norm 1e-09 is outside valid range [0.5, 2.0]"},
        {"norm 1e20", make(0, 0, 0, 0, 0, 0, 1e20), "rotation quaternion norm 1e+20 is outside valid range [0.5, 2.0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.t.validate(), c.want);
    }
}

TEST(Transform, RenormaliseOnlyBeyondTolerance) {
    // A w error of 1e-11 is left alone, so the result equals the input. An error of 1e-9 is
    // rescaled to exactly 1, so the tolerance lies between the two.
    const Transform close = make(1, 2, 3, 0, 0, 0, 1 + 1e-11);
    EXPECT_EQ(close.renormalised(), close);
    const Transform off = make(1, 2, 3, 0, 0, 0, 1 + 1e-9);
    const Transform r = off.renormalised();
    EXPECT_EQ(r.rotation[3], 1.0);
    EXPECT_EQ(r.translation, off.translation);
    // Renormalising divides by the norm, so w = 2 becomes 1.
    EXPECT_EQ(make(0, 0, 0, 0, 0, 0, 2).renormalised().rotation[3], 1.0);
}

// --- Configuration ---

struct PresetCase {
    const char* what;
    TransformFrameConfig config;
    // The expected max_frames, max_static_frames, history_len, cache_size, physical_slot_count and
    // memory estimate text.
    size_t max_frames, max_static, history, cache, physical;
    std::string estimate;
};

TEST(TransformFrameConfig, Presets) {
    // In these rows the presets have four physical slots per frame and half their frames static.
    // with_limits also makes half the frames static, but has one slot per frame and a cache of 64.
    const std::vector<PresetCase> cases = {
        {"small", TransformFrameConfig::small(), 256, 128, 32, 64, 1024, "296.0 KB"},
        {"medium", TransformFrameConfig::medium(), 1024, 512, 32, 128, 4096, "1.1 MB"},
        {"large", TransformFrameConfig::large(), 4096, 2048, 32, 256, 16384, "4.5 MB"},
        {"massive", TransformFrameConfig::massive(), 16384, 8192, 32, 512, 65536, "18.1 MB"},
        {"limits default", TransformFrameConfig::with_limits(256, 32), 256, 128, 32, 64, 256, "296.0 KB"},
        {"limits 10 x 1", TransformFrameConfig::with_limits(10, 1), 10, 5, 1, 64, 10, "9.6 KB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.config.max_frames, c.max_frames);
        EXPECT_EQ(c.config.max_static_frames, c.max_static);
        EXPECT_EQ(c.config.history_len, c.history);
        EXPECT_EQ(c.config.cache_size, c.cache);
        EXPECT_EQ(c.config.physical_slot_count(), c.physical);
        EXPECT_EQ(c.config.memory_estimate(), c.estimate);
        EXPECT_TRUE(c.config.check().ok());
    }
    EXPECT_TRUE(TransformFrameConfig::small().enable_overflow);
    EXPECT_FALSE(TransformFrameConfig::with_limits(256, 32).enable_overflow);
    // A default-constructed config must equal the small preset field for field.
    EXPECT_EQ(TransformFrameConfig{}, TransformFrameConfig::small());
}

TEST(TransformFrameConfig, EstimateUnits) {
    // Sizes below 1024 are plain bytes, then KB below 1048576, then MB, with one decimal for KB
    // and MB. 1048575 bytes is just under 1024 KB and rounds to "1024.0 KB" rather than switching
    // to MB.
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "0 bytes"},       {1023, "1023 bytes"},    {1024, "1.0 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1310720, "1.2 MB"},  // 1.25 MB: ties to even
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_memory_estimate(bytes), text) << bytes;
    // 7 all-static frames and no cache: 7 x 2 x 64 bytes.
    EXPECT_EQ((TransformFrameConfig{7, 7, 1, 0, false}).memory_estimate(), "896 bytes");
}

struct RefusedCase {
    const char* what;
    TransformFrameConfig config;
    std::string text;
};

TEST(TransformFrameConfig, RefusesUnbuildableSizes) {
    // Aggregate order is max_frames, max_static_frames, history_len, cache_size, enable_overflow.
    const std::vector<RefusedCase> cases = {
        {"zero frames", {0, 0, 32, 64, false}, "max_frames must be between 1 and 4294967295 (got 0)"},
        {"huge frames", {size_t{1} << 40, 0, 32, 64, false}, "max_frames must be between 1 and 4294967295"},
        {"huge frames, overflow", {size_t{1} << 40, 0, 32, 64, true}, "max_frames must be between 1 and 4294967295"},
        {"zero history", {16, 8, 0, 64, false}, "history_len must be at least 1 (got 0)"},
        {"huge history", {16, 8, SIZE_MAX, 64, false}, "needs more than 2^64 bytes of frame storage"},
        {"frames beyond the storage limit", {size_t{1} << 26, 0, 1, 64, false}, "bytes of frame storage"},
        {"history beyond the storage limit", {4, 2, size_t{1} << 24, 64, false}, "bytes of frame storage"},
        {"more statics than frames", {16, 17, 4, 64, false}, "max_static_frames (17) must not exceed max_frames (16)"},
        {"huge cache", {16, 8, 4, SIZE_MAX, false}, "cache_size must be at most 1048576"},
        {"storage beyond limit", {1 << 20, 0, 1 << 16, 64, false}, "bytes of frame storage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.config.check();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), TavikError::Kind::InvalidInput);
        // Texts are matched as substrings, so a case may give only the stable part of the message.
        EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    }
}

// What the storage limit leaves room for is taken, however many frames or
// history entries that is: only the memory it needs bounds a store.
TEST(TransformFrameConfig, TakesAnySizeWithinTheStorageLimit) {
    // Frame counts above 2^20 and history above 2^16 are accepted, since only the byte count
    // limits a store.
    const std::vector<std::pair<const char*, TransformFrameConfig>> cases = {
        {"more frames than 2^20", TransformFrameConfig::with_limits((size_t{1} << 20) + 1, 1)},
        {"ten million frames", TransformFrameConfig::with_limits(10'000'000, 1)},
        {"more history than 2^16", TransformFrameConfig::with_limits(4, 70'000)},
        {"a million history entries", TransformFrameConfig::with_limits(1, 1'000'000)},
        {"overflow, frames up to the id limit", {4294967295u, 0, 1, 64, true}},
    };
    for (const auto& [what, config] : cases) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(config.check().ok());
        // Every accepted config must also report store_bytes() within kMaxStoreBytes.
        EXPECT_LE(config.store_bytes(), TransformFrameConfig::kMaxStoreBytes);
    }
}

}  // namespace
}  // namespace tavik::tf

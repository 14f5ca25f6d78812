// Helpers shared by the transform-frame tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tf/transform.hpp"

namespace tavik::tf::test {

// "<prefix><i>", e.g. "f12".
inline std::string numbered(const char* prefix, size_t i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

inline Transform translation(double x, double y = 0, double z = 0) { return Transform{{x, y, z}, {0, 0, 0, 1}}; }

// A turn of `angle` radians about z with a translation.
inline Transform yaw(double angle, double x = 0, double y = 0, double z = 0) {
    return Transform{{x, y, z}, {0, 0, std::sin(angle / 2), std::cos(angle / 2)}};
}

inline void expect_near(const Transform& got, const Transform& want, double tol = 1e-9) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.translation[i], want.translation[i], tol) << "translation " << i;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got.rotation[i], want.rotation[i], tol) << "rotation " << i;
}

// The display text of a failed result.
template <class R>
std::string error_text(const R& r) {
    return r.ok() ? std::string("<ok>") : r.error().to_string();
}

}  // namespace tavik::tf::test

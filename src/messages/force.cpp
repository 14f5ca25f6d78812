/*
 * Defines the record operations for the five force records, plus two factories. Each factory fills
 * a zeroed record with the given vectors and stamps it with stamp_now.
 */
#include "messages/force.hpp"

#include <algorithm>
#include <iterator>

#include "messages/stamp.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(WrenchStamped)
TAVIK_DEFINE_RECORD_OPS(ForceCommand)
TAVIK_DEFINE_RECORD_OPS(ContactInfo)
TAVIK_DEFINE_RECORD_OPS(HapticFeedback)
TAVIK_DEFINE_RECORD_OPS(ImpedanceParameters)

WrenchStamped WrenchStamped::create(const Vector3& force, const Vector3& torque) {
    WrenchStamped w{};
    w.force = force;
    w.torque = torque;
    w.timestamp_ns = stamp_now();
    return w;
}

ForceCommand ForceCommand::force_only(const Vector3& target_force) {
    ForceCommand c{};
    c.target_force = target_force;
    // Only the three translation entries go under force control; the three rotation entries stay 0
    // from value-initialisation.
    c.force_mode[0] = c.force_mode[1] = c.force_mode[2] = 1;
    c.max_deviation = Vector3{0.01, 0.01, 0.01};
    std::fill(std::begin(c.gains), std::end(c.gains), 1.0);
    c.timestamp_ns = stamp_now();
    return c;
}

}  // namespace tavik::msg

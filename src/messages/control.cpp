/*
 * Instantiates the record operations of the seven control records and formats CmdVel's log
 * summary.
 */
#include "messages/control.hpp"

#include "core/format.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(CmdVel)
TAVIK_DEFINE_RECORD_OPS(MotorCommand)
TAVIK_DEFINE_RECORD_OPS(DifferentialDriveCommand)
TAVIK_DEFINE_RECORD_OPS(ServoCommand)
TAVIK_DEFINE_RECORD_OPS(PidConfig)
TAVIK_DEFINE_RECORD_OPS(TrajectoryPoint)
TAVIK_DEFINE_RECORD_OPS(JointCommand)

std::string CmdVel::log_summary() const {
    // The timestamp is left out; both speeds print with two decimals.
    return "CmdVel(lin=" + fixed_float(linear, 2) + ", ang=" + fixed_float(angular, 2) + ")";
}

}  // namespace tavik::msg

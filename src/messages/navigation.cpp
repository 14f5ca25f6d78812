/*
 * Instantiates the shared record operations for each of the seven navigation records declared in
 * the header.
 */
#include "messages/navigation.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(NavGoal)
TAVIK_DEFINE_RECORD_OPS(GoalResult)
TAVIK_DEFINE_RECORD_OPS(Waypoint)
TAVIK_DEFINE_RECORD_OPS(NavPath)
TAVIK_DEFINE_RECORD_OPS(PathPlan)
TAVIK_DEFINE_RECORD_OPS(VelocityObstacle)
TAVIK_DEFINE_RECORD_OPS(VelocityObstacles)

}  // namespace tavik::msg

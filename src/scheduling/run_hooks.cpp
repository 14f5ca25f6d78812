// Steps of a run whose work belongs to neighbouring parts of the scheduler
// that are not part of this build yet: the JSON registry and the presence
// refresh. The loop calls them at their places; they do the least the loop
// needs.
#include "scheduling/scheduler.hpp"

namespace tavik {

// The JSON registry file is not written yet.
void Scheduler::update_json_registry() {}
void Scheduler::snapshot_state_to_registry() {}
void Scheduler::remove_json_registry() {}

// Counts the scheduler's ticks; presence files are not refreshed yet.
void Scheduler::advance_tick() { tick_count += 1; }

}  // namespace tavik

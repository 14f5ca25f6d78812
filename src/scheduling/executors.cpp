#include "scheduling/executors.hpp"

namespace tavik {

// No executor is part of this build yet: every node runs on the scheduler's
// own thread.
ExecutorLaunchers ExecutorLaunchers::builtin() { return {}; }

}  // namespace tavik

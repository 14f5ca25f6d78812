// What the process still holds once the interpreter has finalised.
//
// At a normal exit the interpreter releases every object it can reach, and
// each topic and pool goes with its last holder. Values that outlive the
// interpreter never go that way: those of daemon threads it ended (their
// frames are never cleared, and a thread stopped inside the extension keeps
// its C++ frames too, thread_end.hpp), of reference cycles it never
// collected, of objects something still holds. So the last step of the
// interpreter's finalisation gives up what they hold, as their last holder
// would: every topic this process opened is closed (its files go when no
// other process holds it), then every pool still mapped lets go of its file
// (removed when no other process holds it and no topic needs it). Last, a
// run still under way (left on a daemon thread, its node's shutdown never
// returned) has its files removed as its end would have, with a line that
// names that node (run_files.hpp). The objects themselves stay; no Python
// code runs after this step.
//
// A topic whose mutex a thread still holds (one inside a blocking send) is
// waited for a bounded time, then left as it is.
#pragma once

#include "python/topic/topic_cell.hpp"

namespace tavik::py {

// Notes a cell for the release at the interpreter's end. Called with the
// interpreter lock held, which guards the list of noted cells.
void note_topic_cell(const CellRef& cell);

// Arranges the release at the end of the interpreter's finalisation.
void register_release_at_exit();

}  // namespace tavik::py

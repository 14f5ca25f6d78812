/*
 * Steps the overload state machine once per dispatching cycle and returns an announcement only
 * when shedding starts or ends.
 */
#include "scheduling/executors/load_shedder.hpp"

namespace tavik {

namespace {

constexpr uint32_t kRecoveryCycles = 3;

}  // namespace

LoadShedder::Announce LoadShedder::after_cycle(std::chrono::nanoseconds elapsed,
                                               std::chrono::nanoseconds period) noexcept {
    if (elapsed <= period) {
        if (!shedding_) return Announce::None;
        // From k = 3, cycles within the period go 3 to 2, then 2 to 1, and then k = 1 falls
        // through and ends shedding: three cycles in all.
        if (countdown_ >= 2) {
            countdown_ -= 1;
            return Announce::None;
        }
        countdown_ = 0;
        shedding_ = false;
        return Announce::Normalized;
    }
    const bool was_shedding = shedding_;
    shedding_ = true;
    countdown_ = kRecoveryCycles;
    return was_shedding ? Announce::None : Announce::Overload;
}

}  // namespace tavik

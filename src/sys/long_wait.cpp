/*
 * Process-wide hook pointers and a per-thread keep depth let each LongWait call the let-go hook
 * once its rounds pass kLongWaitAfter, then call the take-back hook with the returned token when
 * the wait is destroyed.
 */
#include "sys/long_wait.hpp"

#include <atomic>

namespace tavik::sys {
namespace {

using LetGo = void* (*)() noexcept;
using TakeBack = void (*)(void*) noexcept;

std::atomic<LetGo> g_let_go{nullptr};
std::atomic<TakeBack> g_take_back{nullptr};
thread_local unsigned t_keep_depth = 0;

}  // namespace

void set_long_wait_hooks(LongWaitHooks hooks) noexcept {
    // The take-back is published first: a wait that sees the let-go sees it.
    g_take_back.store(hooks.take_back, std::memory_order_release);
    g_let_go.store(hooks.let_go, std::memory_order_release);
}

LongWait::~LongWait() {
    if (token_ == nullptr) return;
    if (TakeBack take_back = g_take_back.load(std::memory_order_acquire)) take_back(token_);
}

void LongWait::waited() noexcept {
    if (done_) return;
    const auto now = std::chrono::steady_clock::now();
    // A zero time point marks a wait with no round yet, so the first waited() call only starts the
    // clock and never lets go.
    if (start_ == std::chrono::steady_clock::time_point{}) start_ = now;
    if (now - start_ < kLongWaitAfter) return;
    done_ = true;
    // done_ is set before this check, so a wait that reaches its limit inside KeepDuringLongWaits
    // never lets go later, even after the keeper is gone.
    if (t_keep_depth != 0) return;
    LetGo let_go = g_let_go.load(std::memory_order_acquire);
    if (let_go != nullptr && g_take_back.load(std::memory_order_acquire) != nullptr) token_ = let_go();
}

KeepDuringLongWaits::KeepDuringLongWaits() noexcept { ++t_keep_depth; }

KeepDuringLongWaits::~KeepDuringLongWaits() { --t_keep_depth; }

}  // namespace tavik::sys

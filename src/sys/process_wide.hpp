// A process-wide object made on first use, which a fork() child can use
// whatever another thread of its parent was doing at the fork.
//
// A function-local static (`static T* x = new T;`) is made under the C++
// runtime's guard for it: a thread that forks while another is inside the
// making leaves the child a guard marked "in progress" by a thread the child
// does not have, and the child's first use of the object waits for ever. The
// window is wide when the making waits for something the forking thread holds
// through the fork: the fork list (every ForkSafeMutex, ForkSafeCondition and
// ForkHook joins it, sys/fork_safe.hpp), glibc's allocator locks, its list of
// fork handlers.
//
// ProcessWide<T> makes its object under std::call_once, which libstdc++
// builds on pthread_once. glibc stamps a pthread_once under way with the
// process's fork generation: a child that finds one begun before its fork
// starts it afresh. The child then makes an object of its own; the parent's
// unfinished one, and whatever of it had already joined the fork list, is
// left as it is (never freed, never used). A construction that throws leaves
// the object unmade, and the next get() tries again.
//
// The object is never destroyed: threads may still use it while the process
// exits and static objects are torn down. Declare it `constinit` (at
// namespace scope, or as a function-local static, which then has no guard):
//
//     Registry& registry() {
//         static constinit sys::ProcessWide<Registry> made;
//         return made.get();
//     }
//
// Once made, get() is one load and a branch.
#pragma once

#include <atomic>
#include <mutex>
#include <type_traits>
#include <typeinfo>

namespace tavik::sys {

namespace detail {
// Called with the object's type name by a thread about to make a
// ProcessWide's object, inside its once: a seam for the tests that fork while
// an object is being made. Nothing is called unless a test set it.
using ProcessWideProbe = void (*)(const char* type_name) noexcept;
void set_process_wide_probe(ProcessWideProbe probe) noexcept;
void process_wide_probe(const char* type_name) noexcept;
}  // namespace detail

template <class T>
class ProcessWide {
public:
    constexpr ProcessWide() noexcept = default;
    ProcessWide(const ProcessWide&) = delete;
    ProcessWide& operator=(const ProcessWide&) = delete;

    // The object, made by the first call (which throws what its
    // construction throws).
    T& get() {
        // Pairs with the release store of the thread that made it.
        T* made = made_.load(std::memory_order_acquire);
        if (made != nullptr) [[likely]]
            return *made;
        return make();
    }

private:
    [[gnu::noinline, gnu::cold]] T& make() {
        std::call_once(once_, [this] {
            detail::process_wide_probe(typeid(T).name());
            // Pairs with the acquire load of get().
            made_.store(new T, std::memory_order_release);
        });
        return *made_.load(std::memory_order_acquire);
    }

    std::once_flag once_;
    std::atomic<T*> made_{nullptr};
};

}  // namespace tavik::sys

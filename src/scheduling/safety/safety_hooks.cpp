#include "scheduling/safety/safety_hooks.hpp"

#include <functional>
#include <memory>
#include <mutex>

#include "scheduling/safety/emergency_stop.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik {

namespace {

// The hook is called with no lock held: the lock guards the pointer alone,
// so a fork() or a new install never waits for a call under way.
struct Hook {
    using Callback = std::function<void(std::string_view)>;
    sys::ForkSafeMutex mutex;
    std::shared_ptr<const Callback> callback;

    void install(Callback f) {
        auto made = std::make_shared<const Callback>(std::move(f));
        {
            std::lock_guard lock(mutex);
            callback.swap(made);
        }
        // The hook replaced goes here, outside the lock.
    }
    bool call(std::string_view reason) {
        std::shared_ptr<const Callback> current;
        {
            std::lock_guard lock(mutex);
            current = callback;
        }
        if (!current || !*current) return false;
        (*current)(reason);
        return true;
    }
};

Hook& safe_state_hook() {
    static constinit sys::ProcessWide<Hook> h;
    return h.get();
}

Hook& emergency_stop_hook() {
    static constinit sys::ProcessWide<Hook> h;
    return h.get();
}

}  // namespace

void install_safe_state_hook(std::shared_ptr<SafetyCore> core) {
    safe_state_hook().install([core = std::move(core)](std::string_view reason) { core->external_safe_state(reason); });
}

void install_emergency_stop_hook(std::shared_ptr<SafetyCore> core) {
    emergency_stop_hook().install(
        [core = std::move(core)](std::string_view reason) { core->external_emergency_stop(reason); });
}

bool request_safe_state(std::string_view reason) { return safe_state_hook().call(reason); }

bool request_emergency_stop(std::string_view reason) { return emergency_stop_hook().call(reason); }

}  // namespace tavik

#include "scheduling/safety/safety_hooks.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "scheduling/safety/emergency_stop.hpp"

namespace tavik {

namespace {

struct Hook {
    std::shared_mutex mutex;
    std::function<void(std::string_view)> callback;

    void install(std::function<void(std::string_view)> f) {
        std::unique_lock lock(mutex);
        callback = std::move(f);
    }
    bool call(std::string_view reason) {
        std::shared_lock lock(mutex);
        if (!callback) return false;
        callback(reason);
        return true;
    }
};

Hook& safe_state_hook() {
    static Hook* h = new Hook;  // process-wide, never destroyed
    return *h;
}

Hook& emergency_stop_hook() {
    static Hook* h = new Hook;
    return *h;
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

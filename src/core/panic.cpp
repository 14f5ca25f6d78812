/*
 * Holds the process-wide observer in an atomic pointer and builds a PanicPayload by rethrowing the
 * active exception; current_panic_payload shows it to any set observer before returning it.
 */
#include "core/panic.hpp"

#include <atomic>
#include <exception>

namespace tavik {

namespace {

std::atomic<PanicObserver> g_observer{nullptr};

PanicPayload payload_of_current_exception() noexcept {
    try {
        // NodeCodeFailure is caught before std::exception because it derives from it and also
        // carries a location.
        throw;
    } catch (const NodeCodeFailure& e) {
        // Copying the text can throw; this turns that into an opaque payload so the function stays
        // noexcept.
        try {
            return PanicPayload{std::string(e.what()), e.location()};
        } catch (...) {
            return PanicPayload{};
        }
    } catch (const std::exception& e) {
        try {
            return PanicPayload{std::string(e.what()), std::nullopt};
        } catch (...) {
            return PanicPayload{};
        }
    } catch (...) {
        return PanicPayload{};
    }
}

}  // namespace

std::string PanicPayload::node_message() const {
    return text ? "Node panicked: " + *text : std::string("Node panicked with unknown error");
}

PanicObserver set_panic_observer(PanicObserver observer) noexcept {
    // Acq_rel: the observer's own set-up happens before any thread calls it.
    return g_observer.exchange(observer, std::memory_order_acq_rel);
}

PanicPayload current_panic_payload(const std::source_location& where) noexcept {
    PanicPayload payload = payload_of_current_exception();
    // Pairs with the exchange in set_panic_observer.
    if (PanicObserver observer = g_observer.load(std::memory_order_acquire)) observer(payload, where);
    return payload;
}

}  // namespace tavik

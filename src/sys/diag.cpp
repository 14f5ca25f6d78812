/*
 * Holds one process-wide sink behind a mutex, with an atomic flag that lets has_sink() and log()
 * skip all work without locking.
 */
#include "sys/diag.hpp"

#include <memory>
#include <mutex>

#include "sys/fork_safe.hpp"

namespace tavik::diag {
namespace {
std::atomic<bool> g_has_sink{false};
sys::ForkSafeMutex g_mutex;
std::shared_ptr<Sink> g_sink;
}  // namespace

void set_sink(Sink sink) {
    std::lock_guard lock(g_mutex);
    g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
    // Pairs with the acquire load in has_sink().
    g_has_sink.store(g_sink != nullptr, std::memory_order_release);
}

bool has_sink() noexcept { return g_has_sink.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    // The sink is called outside the lock on a shared copy, so it may call set_sink(), and a sink
    // replaced meanwhile lives until this call returns.
    if (sink) (*sink)(level, target, message);
}

}  // namespace tavik::diag

#include "sys/process_wide.hpp"

namespace tavik::sys {

// Never destroyed, whatever the exit does: nothing to tear down.
static_assert(std::is_trivially_destructible_v<ProcessWide<int>>);

namespace detail {
namespace {

std::atomic<ProcessWideProbe> g_probe{nullptr};

}  // namespace

void set_process_wide_probe(ProcessWideProbe probe) noexcept { g_probe.store(probe, std::memory_order_release); }

void process_wide_probe(const char* type_name) noexcept {
    if (ProcessWideProbe probe = g_probe.load(std::memory_order_acquire)) probe(type_name);
}

}  // namespace detail
}  // namespace tavik::sys

// A C library locale made on first use and kept for the process.
#pragma once

#include <locale.h>

#include <atomic>

namespace tavik {

// The locale `name` of the categories `mask`, made by the first call and kept
// in `kept` (a constinit word of the caller's), or null where the C library
// cannot make it. A word rather than a function-local static: the guard of
// one would hang a fork() child whose parent forked while another thread was
// making the locale. Of two made at once, one is kept and the other freed.
inline locale_t kept_locale(std::atomic<locale_t>& kept, int mask, const char* name) noexcept {
    locale_t made = kept.load(std::memory_order_acquire);
    if (made != static_cast<locale_t>(nullptr)) return made;
    made = ::newlocale(mask, name, static_cast<locale_t>(nullptr));
    if (made == static_cast<locale_t>(nullptr)) return made;
    locale_t none = static_cast<locale_t>(nullptr);
    if (kept.compare_exchange_strong(none, made, std::memory_order_acq_rel)) return made;
    ::freelocale(made);
    return none;
}

}  // namespace tavik

// The one wrapper for system calls of the OS layer: retries a call that failed
// with EINTR and turns any other failure into a SysError carrying errno.
//
//   auto fd = TAVIK_TRY(sys::call([&] { return ::open(p, O_RDONLY); }));
//
// A call "fails" when it returns -1 (the POSIX convention). `call_ptr` is the
// same for calls that return a pointer and signal failure with a given
// sentinel (nullptr, MAP_FAILED).
#pragma once

#include <cerrno>
#include <type_traits>

#include "sys/sys_error.hpp"

namespace tavik::sys {

template <class F>
[[nodiscard]] auto call(F&& f) -> SysResult<std::invoke_result_t<F&>> {
    while (true) {
        auto r = f();
        if (r != static_cast<decltype(r)>(-1)) return r;
        int e = errno;
        if (e == EINTR) continue;
        return err(SysError::from_os(OsError{e}));
    }
}

// As `call`, for calls whose result carries no value.
template <class F>
[[nodiscard]] SysResult<void> call_void(F&& f) {
    auto r = call(std::forward<F>(f));
    if (!r.ok()) return err(std::move(r).error());
    return {};
}

// As `call`, for calls returning a pointer; `failed` is their failure value.
template <class F, class P>
[[nodiscard]] auto call_ptr(F&& f, P failed) -> SysResult<std::invoke_result_t<F&>> {
    while (true) {
        auto r = f();
        if (r != failed) return r;
        int e = errno;
        if (e == EINTR) continue;
        return err(SysError::from_os(OsError{e}));
    }
}

}  // namespace tavik::sys

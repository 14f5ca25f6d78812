/*
 * Builds the OS layer's error texts. An errno becomes "<description> (os error N)". A SysError
 * joins its message to its cause's text with ": " and takes over the cause's code.
 */
#include "sys/sys_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tavik::sys {

OsError OsError::last() noexcept { return OsError{errno}; }

std::string OsError::to_string() const {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be `buf`.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, code);
}

SysError::SysError(std::string message, int code) : message_(std::move(message)), code_(code) {}

// code() copies the OS number, so a chain of wrapping SysErrors keeps the innermost errno.
SysError::SysError(std::string message, OsError cause)
    : message_(std::move(message)), cause_(cause.to_string()), code_(cause.code) {}

SysError::SysError(std::string message, const SysError& cause)
    : message_(std::move(message)), cause_(cause.to_string()), code_(cause.code()) {}

// The OS text becomes the message with no cause, so to_string() gives, for example, "No such file
// or directory (os error 2)" on its own.
SysError SysError::from_os(OsError e) { return SysError(e.to_string(), e.code); }

SysError SysError::last_os() { return from_os(OsError::last()); }

std::string SysError::to_string() const {
    if (!cause_) return message_;
    return message_ + ": " + *cause_;
}

}  // namespace tavik::sys

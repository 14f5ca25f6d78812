// SysError: the error of the OS layer.
//
// A message text with, optionally, the text of the underlying cause (an OS
// error or another SysError). An OS error reads as its description followed by
// " (os error N)", for example "No such file or directory (os error 2)".
// `code()` is the errno value of the underlying OS error (0 when there is
// none); a refusal that is not an OS failure may still carry a code that
// classifies it (EACCES for a refused namespace directory, EINVAL for input
// that the OS layer rejects before any call).
//
// This type is independent of the runtime's TavikError; the core wraps it.
#pragma once

#include <optional>
#include <string>

#include "sys/result.hpp"

namespace tavik::sys {

// One operating-system error number.
struct OsError {
    int code = 0;

    // errno of the calling thread.
    static OsError last() noexcept;
    // "<description> (os error N)".
    std::string to_string() const;
};

class SysError {
public:
    // A message without a cause; `code` classifies it (0: none).
    explicit SysError(std::string message, int code = 0);
    // A message whose cause is an OS error; code() is the OS error's number.
    SysError(std::string message, OsError cause);
    // A message whose cause is another OS-layer error; code() is inherited.
    SysError(std::string message, const SysError& cause);
    // A bare OS error: the message is the OS error text, no separate cause.
    static SysError from_os(OsError e);
    // A bare OS error from errno.
    static SysError last_os();

    const std::string& message() const noexcept { return message_; }
    // Text of the cause, when there is one.
    const std::optional<std::string>& cause() const noexcept { return cause_; }
    int code() const noexcept { return code_; }
    // The message, followed by ": " and the cause when there is one.
    std::string to_string() const;

private:
    std::string message_;
    std::optional<std::string> cause_;
    int code_ = 0;
};

template <class T>
using SysResult = Result<T, SysError>;

}  // namespace tavik::sys

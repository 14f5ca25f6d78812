// What a program can do about an OS error that stopped it from opening a file,
// mapping it or giving it room: the limit or the resource that ran out, read
// now (the open-files and address-space limits, the room left in /dev/shm),
// and how to get more of it.
#pragma once

#include <optional>
#include <string>

namespace tavik::sys {

// Whether `os_code` is a resource this process or the machine ran out of, or
// a permission it lacks (EMFILE, ENFILE, ENOMEM, ENOSPC, EDQUOT, EFBIG,
// EACCES, EPERM): a failure the program or its operator can act on, and one
// that may pass once they have.
bool is_resource_error(int os_code) noexcept;

// One or two sentences for such an error, beginning "Common cause: " and
// naming the limit with its current value, for example "Common cause: this
// process has reached its limit of open files (ulimit -n: 64). Raise it, or
// close topics and pools it no longer uses." Nothing for another error.
std::optional<std::string> resource_advice(int os_code);

// "<text>. <advice>" (one full stop between them, whether or not `text` ends
// with one), or `text` alone when `advice` is empty.
std::string with_advice(std::string text, const std::string& advice);
// `text` with the advice for `os_code` (resource_advice), if it has one.
std::string with_resource_advice(std::string text, int os_code);

}  // namespace tavik::sys

// The source file a location names, as a path inside the repository.
//
// The compiler names a source file as the build was given it: an absolute
// path on the machine that built the extension, or a path relative to the
// build directory (a compiler cache rewrites absolute paths so). Texts that
// carry a location (an internal error's "(at ...)", a crash report's
// "Location:") name the file from the repository's top instead:
// "src/scheduling/run/single_step.cpp", whatever machine or directory built it.
#pragma once

#include <string_view>

namespace tavik {

// `file` from its last top-level folder of the repository ("src/", "tests/"
// or "bench/" as a whole path component) on; `file` unchanged when it names
// none.
std::string_view repository_path(std::string_view file) noexcept;

}  // namespace tavik

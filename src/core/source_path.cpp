/*
 * Cuts a compiler-given source path down to start at its last top-level repository folder.
 */
#include "core/source_path.hpp"

#include <array>

namespace tavik {

namespace {

// Where the last path component `folder` ("src/") starts in `file`.
size_t last_component(std::string_view file, std::string_view folder) noexcept {
    for (size_t end = file.size(); end > 0;) {
        // Searches backwards, so the last match wins. A match inside a longer name such as
        // "mysrc/" moves `end` before it and searches again.
        const size_t at = file.rfind(folder, end - 1);
        if (at == std::string_view::npos) return at;
        if (at == 0 || file[at - 1] == '/') return at;
        end = at;
    }
    return std::string_view::npos;
}

}  // namespace

std::string_view repository_path(std::string_view file) noexcept {
    constexpr std::array<std::string_view, 3> kTopFolders = {"src/", "tests/", "bench/"};
    size_t from = std::string_view::npos;
    for (std::string_view folder : kTopFolders) {
        const size_t at = last_component(file, folder);
        // Keeps the latest-starting folder among the three: "/w/tests/src/x.cpp" gives
        // "src/x.cpp".
        if (at != std::string_view::npos && (from == std::string_view::npos || at > from)) from = at;
    }
    return from == std::string_view::npos ? file : file.substr(from);
}

}  // namespace tavik

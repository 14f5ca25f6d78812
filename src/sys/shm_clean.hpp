// Cleaning one namespace directory of everything no live process holds.
//
// What `tavik clean --shm` runs: below the namespace directory, every
// regular file that no process holds locked is removed, whatever its age
// (topic files, fan-out regions and their endpoint lock files, tensor pools,
// log rings), then the meta files of topic files that are gone, then the
// directories left empty. Presence files and scheduler registry files, which
// their writers do not hold locked, are left alone, and so is anything a live
// process holds. No symbolic link is followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavik::sys {

struct CleanedFile {
    std::filesystem::path path;
    uint64_t bytes = 0;
};

struct NamespaceCleanResult {
    std::vector<CleanedFile> removed;  // in the order removed
    std::vector<std::filesystem::path> held;  // files a live process holds (kept)
    std::vector<std::string> errors;
};

// Cleans `dir` (a namespace directory). Never fails; failures land in `errors`.
NamespaceCleanResult clean_namespace_dir(const std::filesystem::path& dir);

}  // namespace tavik::sys

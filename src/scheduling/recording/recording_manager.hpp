// RecordingManager: the recording sessions on disk. A session is a directory
// directly inside the per-user "recordings" directory or, when it is a
// different directory, the working directory's ".tavik/recordings".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sys/sys_error.hpp"

namespace tavik {

class RecordingManager {
public:
    // Never fails: a missing or unresolvable local directory is left out.
    RecordingManager();
    // With explicit directories (tests).
    RecordingManager(std::filesystem::path base_dir, std::vector<std::filesystem::path> extra_dirs)
        : base_dir_(std::move(base_dir)), extra_dirs_(std::move(extra_dirs)) {}

    const std::filesystem::path& base_dir() const noexcept { return base_dir_; }
    const std::vector<std::filesystem::path>& extra_dirs() const noexcept { return extra_dirs_; }
    // base_dir first, then the extra directories.
    std::vector<std::filesystem::path> all_dirs() const;

    // Session names, those of base_dir first, each once, in listing order.
    // A session is listed only when it can be replayed whole: a real
    // directory (no link, no file) with a UTF-8 name that holds a session
    // file, each of whose session files a replay would load whole with all
    // its node files (read through as the replay reads them,
    // session_replay.hpp), and no node file that no session file names but
    // for those of a run whose session file is not there. So a run that was
    // killed, or could not write its files, leaves no listed session,
    // whatever it got to (an empty directory, a temporary file, node files
    // without their session file), nor does a damaged file; and what it left
    // takes no other run's session in that directory with it. A
    // session of an earlier version that names a node with no file (one that
    // never ticked) is listed. Missing directories of base_dir and the extra
    // ones are skipped; an unreadable one is an error.
    [[nodiscard]] sys::SysResult<std::vector<std::string>> list_sessions() const;

    // The first existing <dir>/<directory name>, else <base_dir>/<directory
    // name>, the directory name being session_dir_name(name).
    std::filesystem::path find_session_dir(std::string_view name) const;

    // Removes the session `name` (a single plain path component, whose
    // directory is session_dir_name(name)) from the
    // first directory holding it as a real directory, never following a
    // link inside it. True when removed, false when no such session exists;
    // a name that is not a single component is an error (EINVAL).
    [[nodiscard]] sys::SysResult<bool> delete_session(std::string_view name) const;

private:
    std::filesystem::path base_dir_;
    std::vector<std::filesystem::path> extra_dirs_;
};

}  // namespace tavik

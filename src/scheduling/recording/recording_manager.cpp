#include "scheduling/recording/recording_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "scheduling/recording/recording_config.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "scheduling/recording/session_replay.hpp"
#include "sys/dir_handle.hpp"
#include "sys/remove_tree.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_util.hpp"

namespace tavik {
namespace {

const std::filesystem::path kLocalRecordings = ".tavik/recordings";

std::filesystem::path resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? p : c;
}

bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Whether the session directory `dir` can be replayed whole: it holds a
// session file ("scheduler@<id>.tavik") that reads, and the folder replays
// whole as a replay of any of them holds it (judge_session_folder: every
// session file in it replays whole, its tick count and every node file it
// names read through, and every recording file in it is named by one, but
// the node files of a run whose session file is not there). What a run that
// was killed, or could not write its files, leaves fails this when it is
// alone there, whatever it got to: an empty directory (the recording still
// gathered in its unnamed spool), a temporary file of a save cut short, node
// files without their session file; beside another run's session, it is
// passed over. A session file naming a node file that is missing or does not
// load fails it. A directory that cannot be read, or is no
// longer a directory (gone, or a link put in its place since it was listed,
// which is not followed), is no session either.
bool replayable_session(const std::filesystem::path& dir) {
    auto opened = sys::Fd::open(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!opened.ok()) return false;
    const RecordingDir folder{std::move(opened).value(), dir};
    const FolderVerdict verdict = judge_session_folder(folder, std::nullopt);
    return verdict.sessions > 0 && !verdict.fault;
}

}  // namespace

RecordingManager::RecordingManager() : base_dir_(default_recordings_dir()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(kLocalRecordings, ec)) return;
    if (resolved(base_dir_) == resolved(kLocalRecordings)) return;
    extra_dirs_.push_back(kLocalRecordings);
}

std::vector<std::filesystem::path> RecordingManager::all_dirs() const {
    std::vector<std::filesystem::path> dirs{base_dir_};
    dirs.insert(dirs.end(), extra_dirs_.begin(), extra_dirs_.end());
    return dirs;
}

sys::SysResult<std::vector<std::string>> RecordingManager::list_sessions() const {
    std::vector<std::string> names;
    std::set<std::string, std::less<>> seen;
    for (const auto& dir : all_dirs()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) continue;
        auto listing = TAVIK_TRY(sys::DirHandle::open(dir));
        while (auto entry = listing.next()) {
            auto type = entry->type;
            if (type == sys::EntryType::Unknown) {
                auto t = sys::entry_type_nofollow(dir / entry->name);
                if (!t) return err(sys::SysError::last_os());
                type = *t;
            }
            if (type != sys::EntryType::Directory || !sys::is_valid_utf8(entry->name)) continue;
            if (!seen.insert(entry->name).second) continue;
            if (replayable_session(dir / entry->name)) names.push_back(entry->name);
        }
    }
    return names;
}

std::filesystem::path RecordingManager::find_session_dir(std::string_view name) const {
    const std::string s = session_dir_name(name);
    for (const auto& dir : all_dirs()) {
        struct stat st {};
        if (::stat((dir / s).c_str(), &st) == 0) return dir / s;
    }
    return base_dir_ / s;
}

sys::SysResult<bool> RecordingManager::delete_session(std::string_view name) const {
    if (!is_plain_component(name))
        return err(sys::SysError(
            fmt::format("Recording session name must be a single path component, got {}", sys::quote(name)),
            EINVAL));
    for (const auto& dir : all_dirs()) {
        const auto path = dir / session_dir_name(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Only a real directory is a session; a link of that name is not one.
        if (!S_ISDIR(st.st_mode)) continue;
        TAVIK_TRY_VOID(sys::remove_tree_nofollow(path));
        return true;
    }
    return false;
}

}  // namespace tavik

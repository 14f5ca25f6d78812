#include "sys/stale_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "sys/diag.hpp"
#include "sys/dir_handle.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/held_file.hpp"
#include "sys/liveness.hpp"
#include "sys/open_file.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_namespace.hpp"
#include "sys/shm_util.hpp"
#include "sys/syscall.hpp"
#include "sys/terminal.hpp"

namespace tavik::sys {
namespace {

constexpr std::string_view kTarget = "tavik_sys::shm";

// The type of a listed entry: the listing's, else the entry itself (no link
// followed); none when it cannot be examined.
std::optional<EntryType> type_of(const DirEntry& e, const std::filesystem::path& p) {
    if (e.type != EntryType::Unknown) return e.type;
    return entry_type_nofollow(p);
}

bool has_meta_extension(std::string_view name) {
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "meta";
}

// Optional sign, then decimal digits only, within [min, max].
template <class T>
std::optional<T> parse_decimal(std::string_view s, bool allow_minus) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > int64_t{1} << 33) return std::nullopt;  // far outside both ranges
    }
    if (negative) v = -v;
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(v);
}

// Removes every file below `dir` that no process holds (a link or another
// entry that is not a regular file is removed itself, never followed), the
// directories left empty, and `dir` itself once empty; true when `dir` went.
// Adds the bytes of the files removed to `bytes`.
bool remove_unheld_tree(const std::filesystem::path& dir, uint64_t& bytes, std::vector<std::string>& errors) {
    auto listing = DirHandle::open_nofollow(dir);
    if (!listing.ok()) return false;
    while (auto e = listing->next()) {
        const auto p = dir / e->name;
        const auto type = type_of(*e, p);
        if (!type) continue;
        if (*type == EntryType::Directory) {
            (void)remove_unheld_tree(p, bytes, errors);
        } else if (*type == EntryType::Regular) {
            const RemovalOutcome removal = remove_if_unlocked(p);
            if (removal.status == StaleRemoval::Removed) bytes += removal.bytes;
            if (removal.status == StaleRemoval::Failed)
                errors.push_back(fmt::format("Failed to remove {}: {}", p.string(), removal.error));
        } else if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            errors.push_back(fmt::format("Failed to remove {}: {}", p.string(), OsError::last().to_string()));
        }
    }
    return ::rmdir(dir.c_str()) == 0;
}

bool default_leader_alive(pid_t sid) { return is_process_alive(sid, PermissionDenied::CountsAlive); }

void remove_session_namespace(const std::filesystem::path& dir, const std::string& name,
                              NamespaceCleanupResult& result) {
    // A process of the session may outlive its leader; its files stay.
    if (tree_has_held_file(dir)) {
        result.kept += 1;
        return;
    }
    making_point(MakingStep::SessionJudged, dir);
    // File by file, each only while nobody holds it: a file such a process
    // makes after the look above is held from the moment it has its name
    // (held_file.hpp), and stays, with the namespace.
    uint64_t size = 0;
    if (!remove_unheld_tree(dir, size, result.errors)) {
        result.kept += 1;
        return;
    }
    diag::log(diag::Level::Info, kTarget, "Removed stale SHM namespace: {} (freed {})", name,
              format_bytes_compact(size));
    result.cleaned += 1;
    result.removed += 1;
    result.bytes_freed += size;
}

}  // namespace

std::optional<std::pair<int32_t, uint32_t>> parse_namespace_sid(std::string_view name) {
    constexpr std::string_view prefix = "tavik_sid";
    if (name.size() <= 8 || !name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    auto at = rest.find("_uid");
    if (at == std::string_view::npos) return std::nullopt;
    auto sid = parse_decimal<int32_t>(rest.substr(0, at), true);
    auto uid = parse_decimal<uint32_t>(rest.substr(at + 4), false);
    if (!sid || !uid) return std::nullopt;
    return std::pair{*sid, *uid};
}

namespace {

RemovalOutcome remove_opened_if_unlocked(const std::filesystem::path& path,
                                         std::optional<std::chrono::system_clock::time_point> modified_before,
                                         const KeptAnyway& kept_anyway) {
    RemovalOutcome out;
    mode_t refused = 0;
    auto fd = open_regular_file(path, O_RDONLY, {"SHM file"}, 0, &refused);
    if (!fd.ok()) {
        out.status = fd.error().code() == ENOENT ? StaleRemoval::Missing : StaleRemoval::Held;
        if (refused != 0) {
            out.status = StaleRemoval::Kept;
            out.error = "not a regular file";
        }
        return out;
    }
    if (modified_before) {
        const auto mtime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(fd->st.st_mtim.tv_sec) + std::chrono::nanoseconds(fd->st.st_mtim.tv_nsec)));
        if (mtime > *modified_before) {
            out.status = StaleRemoval::Kept;
            out.error = "younger than an hour";
            return out;
        }
    }
    auto locked = try_lock_exclusive(fd->get());
    if (!locked.ok() || !*locked) {
        out.status = StaleRemoval::Held;
        return out;
    }
    // Still holding the exclusive lock: an opener that gets its shared lock
    // after this sees the path gone (or naming a new file) and starts over.
    if (!same_file(fd->get(), path)) {
        out.status = StaleRemoval::Missing;
        return out;
    }
    if (kept_anyway) {
        if (auto why = kept_anyway()) {
            out.status = StaleRemoval::Kept;
            out.error = std::move(*why);
            return out;
        }
    }
    out.bytes = fd->size();
    out.allocated = static_cast<uint64_t>(fd->st.st_blocks) * 512;
    if (::unlink(path.c_str()) != 0) {
        const OsError e = OsError::last();
        out.status = e.code == ENOENT ? StaleRemoval::Missing : StaleRemoval::Failed;
        out.error = e.to_string();
        return out;
    }
    out.status = StaleRemoval::Removed;
    return out;  // closing the descriptor gives the lock up
}

}  // namespace

RemovalOutcome remove_if_unlocked(const std::filesystem::path& path,
                                  std::optional<std::chrono::system_clock::time_point> modified_before,
                                  const KeptAnyway& kept_anyway) noexcept {
    try {
        return remove_opened_if_unlocked(path, modified_before, kept_anyway);
    } catch (...) {
        // Out of memory for a text: nothing was removed.
        return RemovalOutcome{StaleRemoval::Held, 0, 0, {}};
    }
}

bool is_shm_file_stale(const std::filesystem::path& path) noexcept {
    try {
        // A planted link is not followed and a pipe does not block the probe.
        auto fd = open_regular_file(path, O_RDONLY, {"SHM file"});
        if (!fd.ok()) return fd.error().code() == ENOENT;
        auto locked = try_lock_exclusive(fd->get());
        return locked.ok() && *locked;  // closing unlocks
    } catch (...) {
        return false;  // cannot tell: keep
    }
}

namespace {

// The first file below `dir` (the topics directory, or one below it at
// `rel`) whose topic name hashes to `pool_id` and that a live process holds:
// its name below the topics directory. Links are not followed; meta files and
// the temporary files of makers name no topic.
std::optional<std::string> held_topic_of(const std::filesystem::path& dir, const std::filesystem::path& rel,
                                         uint32_t pool_id, int depth) {
    // Names of up to 512 bytes: no deeper than that many directories.
    if (depth > static_cast<int>(kMaxRegionNameBytes / 2)) return std::nullopt;
    auto listing = DirHandle::open_nofollow(dir);
    if (!listing.ok()) return std::nullopt;
    while (auto e = listing->next()) {
        const auto p = dir / e->name;
        const auto type = type_of(*e, p);
        if (type == EntryType::Directory) {
            if (auto found = held_topic_of(p, rel / e->name, pool_id, depth + 1)) return found;
            continue;
        }
        if (type != EntryType::Regular || has_meta_extension(e->name) || is_temporary_name(e->name)) continue;
        const std::string name = (rel / e->name).generic_string();
        if (topic_pool_id(name) == pool_id && !is_shm_file_stale(p)) return name;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> pool_kept_for_topic(const std::filesystem::path& ns_dir, const std::filesystem::path& pool) {
    const std::optional<uint32_t> id = pool_id_of_file(pool.filename().string());
    if (!id) return std::nullopt;
    const std::optional<std::string> topic = held_topic_of(ns_dir / kTopicsDir, {}, *id, 0);
    if (!topic) return std::nullopt;
    return fmt::format("holds messages of the topic {}, whose file a live process holds", escape_control_chars(*topic));
}

bool tree_has_held_file(const std::filesystem::path& dir) noexcept {
    try {
        auto listing = DirHandle::open_nofollow(dir);
        if (!listing.ok()) return false;
        while (auto e = listing->next()) {
            const auto p = dir / e->name;
            auto type = type_of(*e, p);
            if (type == EntryType::Directory) {
                if (tree_has_held_file(p)) return true;
            } else if (type == EntryType::Regular) {
                auto fd = open_regular_file(p, O_RDONLY, {"SHM file"});
                if (!fd.ok()) continue;
                auto locked = try_lock_exclusive(fd->get());
                if (locked.ok() && !*locked) return true;
            }
        }
        return false;
    } catch (...) {
        return true;  // cannot tell: keep
    }
}

namespace {

// Counts the removal of `p` into `result`.
void count_reaped(const RemovalOutcome& removal, const std::filesystem::path& p, NamespaceCleanupResult& result) {
    switch (removal.status) {
        case StaleRemoval::Removed:
            result.cleaned += 1;
            result.reaped += 1;
            result.bytes_freed += removal.bytes;
            break;
        case StaleRemoval::Held:
        case StaleRemoval::Kept: result.kept += 1; break;
        case StaleRemoval::Missing: break;
        case StaleRemoval::Failed:
            result.errors.push_back(fmt::format("failed to remove {}: {}", p.string(), removal.error));
            break;
    }
}

// Removes the temporary files of makers directly in `dir` that nobody holds
// (held_file.hpp), whatever their age.
void reap_temporary_files(const std::filesystem::path& dir, NamespaceCleanupResult& result) {
    auto listing = DirHandle::open_nofollow(dir);
    if (!listing.ok()) return;
    while (auto e = listing->next()) {
        if (!is_temporary_name(e->name)) continue;
        const auto p = dir / e->name;
        if (type_of(*e, p) == EntryType::Regular) count_reaped(remove_if_unlocked(p), p, result);
    }
}

}  // namespace

void reap_dir(const std::filesystem::path& dir, NamespaceCleanupResult& result,
              std::chrono::system_clock::time_point now, const std::filesystem::path& pools_of) {
    auto listing = DirHandle::open_nofollow(dir);
    if (!listing.ok()) return;
    while (auto e = listing->next()) {
        const auto p = dir / e->name;
        auto type = type_of(*e, p);
        if (!type) {
            result.kept += 1;
            continue;
        }
        if (*type == EntryType::Directory) {
            reap_dir(p, result, now, pools_of);
            continue;
        }
        if (*type != EntryType::Regular || has_meta_extension(e->name)) {
            result.kept += 1;
            continue;
        }
        // The age is that of the file opened for the removal, not of
        // whatever the name held before. A temporary file of a maker has
        // none: unheld, its maker was killed (held_file.hpp).
        const bool temporary = is_temporary_name(e->name);
        KeptAnyway for_topic;
        if (!pools_of.empty() && !temporary) for_topic = [&] { return pool_kept_for_topic(pools_of, p); };
        auto removal =
            remove_if_unlocked(p, temporary ? std::nullopt : std::optional(now - kAbandonedFileAge), for_topic);
        count_reaped(removal, p, result);
    }
}

NamespaceCleanupResult reap_abandoned_files(const std::filesystem::path& path,
                                            std::chrono::system_clock::time_point now) {
    NamespaceCleanupResult result;
    reap_dir(path / kTopicsDir, result, now);
    reap_dir(path / kTensorsDir, result, now, path);
    // The other places files are made (the log rings, scheduler registries,
    // fan-out lock files): only what a killed maker left there.
    for (const auto& dir : {path, path / kSchedulerDir, path / kFanoutLocksDir}) reap_temporary_files(dir, result);
    return result;
}

void reap_owned_namespace(const std::filesystem::path& path, uid_t uid, NamespaceCleanupResult& result,
                          std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != uid) return;
    auto sub = reap_abandoned_files(path, now);
    for (auto& e : sub.errors) result.errors.push_back(std::move(e));
    result.cleaned += sub.cleaned;
    result.reaped += sub.reaped;
    result.bytes_freed += sub.bytes_freed;
}

NamespaceCleanupResult cleanup_stale_namespaces(const CleanupEnv& env) {
    NamespaceCleanupResult result;
    const uid_t uid = env.uid == static_cast<uid_t>(-1) ? ::getuid() : env.uid;
    const std::string own =
        env.own_dir_name.empty() ? std::string(kNamespaceDirPrefix) + shm_namespace() : env.own_dir_name;
    const auto now = env.now ? env.now() : std::chrono::system_clock::now();
    const auto& leader_alive = env.leader_alive ? env.leader_alive : std::function<bool(pid_t)>(default_leader_alive);

    struct stat root_st {};
    if (::stat(env.root.c_str(), &root_st) != 0) return result;
    auto listing = DirHandle::open(env.root);
    if (!listing.ok()) {
        result.errors.push_back(fmt::format("Failed to read {}: {}", env.root.string(), listing.error().to_string()));
        return result;
    }
    while (auto e = listing->next()) {
        const std::string& name = e->name;
        if (name.size() < 6 || !name.starts_with(kNamespaceDirPrefix)) continue;
        const auto path = env.root / name;
        if (type_of(*e, path) != EntryType::Directory) continue;

        auto session = parse_namespace_sid(name);
        if (name == own || !session) {
            reap_owned_namespace(path, uid, result, now);
            result.kept += 1;
            continue;
        }
        const auto [sid, owner_uid] = *session;
        struct stat st {};
        if (owner_uid != uid || ::lstat(path.c_str(), &st) != 0 || st.st_uid != uid) {
            result.kept += 1;
            continue;
        }
        if (sid >= 1 && leader_alive(sid)) {
            result.kept += 1;
            continue;
        }
        remove_session_namespace(path, name, result);
    }
    if (result.cleaned != 0)
        diag::log(diag::Level::Info, kTarget,
                  "SHM cleanup: removed {} stale namespace(s), reaped {} abandoned region(s), freed {}",
                  result.removed, result.reaped, format_bytes_compact(result.bytes_freed));
    return result;
}

NamespaceCleanupResult cleanup_stale_namespaces() { return cleanup_stale_namespaces(CleanupEnv{}); }

}  // namespace tavik::sys

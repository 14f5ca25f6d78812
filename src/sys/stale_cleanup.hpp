// The sweep of stale shared memory of the current user.
//
// In the shared-memory root, a session namespace directory
// "tavik_sid<sid>_uid<uid>" of this user whose session leader is dead (or a
// zombie, or sid <= 0) is removed whole, unless a live process still holds a
// lock on a file in it (then it is kept): file by file, each only while
// nobody holds it, so that a file a process of the session makes meanwhile
// (held from the moment it has its name, held_file.hpp) stays, and the
// namespace with it. In the user's other namespace
// directories (this process's own included), files below "topics" and
// "tensors" other than ".meta" files that are at least one hour old and that
// no process holds locked are removed one by one (but for a pool whose
// topic a live process holds: its receivers may still read the messages
// there, pool_kept_for_topic), and so are, whatever their
// age, the temporary files of makers (held_file.hpp) that nobody holds there,
// directly in the namespace directory and in "scheduler" and
// "fanout_locks": what a maker killed in its making left. Directories of
// other users, and the other files directly in a namespace directory (log
// rings), in "nodes", "scheduler" and "fanout_locks" are never touched.
//
// A file is removed only while the sweep holds an exclusive flock on it and
// its path still names the locked file, so an opener that locks it in between
// either keeps it (the sweep then skips it) or sees it gone and creates a
// fresh one (see file_lock.hpp); a file in the making is held before it has
// its name, and its maker, finding its temporary file removed before it held
// it, makes another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::sys {

struct NamespaceCleanupResult {
    std::vector<std::string> errors;  // one text per failure, in order met
    uint64_t cleaned = 0;             // removed + reaped
    uint64_t removed = 0;             // session namespaces removed
    uint64_t reaped = 0;              // abandoned files removed
    uint64_t bytes_freed = 0;
    uint64_t kept = 0;                // namespace directories examined and kept
};

// What the sweep looks at; every field has the production default.
struct CleanupEnv {
    std::filesystem::path root = "/dev/shm";
    // Name of this process's own namespace directory ("tavik_<namespace>");
    // empty: taken from shm_namespace().
    std::string own_dir_name;
    uid_t uid = static_cast<uid_t>(-1);  // -1: getuid()
    // Real-time clock for file ages; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // Liveness of a session leader; empty: kill(sid, 0) with EPERM alive and
    // not a zombie.
    std::function<bool(pid_t)> leader_alive;
};

// Files younger than this are never reaped.
inline constexpr std::chrono::seconds kAbandonedFileAge{3600};

// Never fails; failures land in `errors`.
NamespaceCleanupResult cleanup_stale_namespaces();
NamespaceCleanupResult cleanup_stale_namespaces(const CleanupEnv& env);

// "tavik_sid<i32>_uid<u32>" -> (sid, uid).
std::optional<std::pair<int32_t, uint32_t>> parse_namespace_sid(std::string_view name);

// Reaps "topics" and "tensors" of `path`, and the temporary files of makers
// elsewhere in it, when the directory (not followed)
// belongs to `uid`; adds errors, cleaned, reaped and bytes_freed to `result`.
void reap_owned_namespace(const std::filesystem::path& path, uid_t uid,
                          NamespaceCleanupResult& result,
                          std::chrono::system_clock::time_point now);
// reap_dir over path/"topics" then path/"tensors", then the temporary files
// of makers directly in `path`, "scheduler" and "fanout_locks", into a fresh
// result.
NamespaceCleanupResult reap_abandoned_files(const std::filesystem::path& path,
                                            std::chrono::system_clock::time_point now);
// The recursive file sweep of one directory. With `pools_of` (a namespace
// directory, whose "tensors" directory `dir` is), a pool file whose topic a
// live process holds stays (pool_kept_for_topic).
void reap_dir(const std::filesystem::path& dir, NamespaceCleanupResult& result,
              std::chrono::system_clock::time_point now, const std::filesystem::path& pools_of = {});

// True when no process holds a lock on the file (or it does not exist); false
// when it is locked or cannot be opened.
bool is_shm_file_stale(const std::filesystem::path& path) noexcept;

// How remove_if_unlocked ended.
enum class StaleRemoval {
    Removed,  // unlinked while this process held the exclusive lock
    Held,     // another process holds a lock on it (or it could not be probed)
    Missing,  // gone, or its path now names another file: nothing done
    Kept,     // what it opened is not to be removed; `error` says why
    Failed,   // the unlink failed; see `error`
};
struct RemovalOutcome {
    StaleRemoval status = StaleRemoval::Missing;
    uint64_t bytes = 0;      // size of the removed file
    uint64_t allocated = 0;  // bytes its blocks occupied (less for a sparse file)
    std::string error;   // OS error text of a failed unlink, or why a file was kept
};
// Why a file that no process holds stays all the same; nothing: it goes.
using KeptAnyway = std::function<std::optional<std::string>()>;
// Opens the file once (open_regular_file: no link followed, no wait on a
// FIFO), takes flock(LOCK_EX|LOCK_NB) and, while holding it, unlinks the path
// if it still names the locked file. Everything is judged on that
// descriptor: a FIFO, socket, device or directory put at the path is kept
// ("not a regular file"), and so is a file modified later than
// `modified_before` when that is given ("younger than an hour"), and one
// that `kept_anyway`, asked while the lock is held (no process opens the
// file meanwhile), gives a reason for.
RemovalOutcome remove_if_unlocked(
    const std::filesystem::path& path,
    std::optional<std::chrono::system_clock::time_point> modified_before = std::nullopt,
    const KeptAnyway& kept_anyway = {}) noexcept;
// Why the pool file `pool` (in the "tensors" directory of the namespace
// directory `ns_dir`) stays though no process holds it: it holds the
// messages of a topic whose file (below `ns_dir`/topics, the pool's id being
// that of its name: topic_pool_id) a live process holds, and the receivers
// of that topic may still read them there (a backlog the topic's senders
// left as they ended). Nothing when no such topic file is held.
std::optional<std::string> pool_kept_for_topic(const std::filesystem::path& ns_dir, const std::filesystem::path& pool);
// True when some regular file in the tree below `dir` (links not followed) is
// locked by a process.
bool tree_has_held_file(const std::filesystem::path& dir) noexcept;

}  // namespace tavik::sys

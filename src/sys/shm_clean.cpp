#include "sys/shm_clean.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>

#include "sys/dir_handle.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/held_file.hpp"
#include "sys/liveness.hpp"
#include "sys/open_file.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_namespace.hpp"
#include "sys/stale_cleanup.hpp"

namespace tavik::sys {

namespace {

bool is_meta(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "meta";
}

uint64_t allocated_bytes(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// What a directory of the namespace holds, for the files that stay though
// no process holds them.
enum class Area { Other, Presence, Pools };

struct Sweep {
    const std::filesystem::path& top;
    const PresenceWriter& presence_writer;
    NamespaceCleanResult& r;
    std::vector<std::filesystem::path> metas;

    // A presence file kept because the process it names still runs.
    bool kept_as_presence(const std::filesystem::path& p) {
        if (!presence_writer) return false;
        const auto w = presence_writer(p);
        if (!w) return false;
        if (written_in_other_pid_namespace(*w)) {
            r.kept.push_back({p, fmt::format("node of process {} of another pid namespace", w->pid)});
            return true;
        }
        if (!proc_shows_own_pids()) {
            // This /proc shows another namespace's pids (a pid namespace
            // without a /proc of its own): the pid names another process
            // there, and the writer cannot be judged.
            r.kept.push_back({p, fmt::format("node of process {}, which this /proc does not show", w->pid)});
            return true;
        }
        if (!writer_alive(*w)) return false;
        r.kept.push_back({p, fmt::format("node of live process {}", w->pid)});
        return true;
    }

    // Removes the unheld regular files below `dir`; meta files are collected
    // for the second pass. `area` says which files stay all the same: the
    // presence files of live processes, the pools of topics a live process
    // holds.
    void run(const std::filesystem::path& dir, bool at_top, Area area) {
        auto listing = DirHandle::open_nofollow(dir);
        if (!listing.ok()) {
            if (listing.error().code() != ENOENT)
                r.errors.push_back(fmt::format("Failed to read {}: {}", dir.string(), listing.error().to_string()));
            return;
        }
        while (auto e = listing->next()) {
            const auto p = dir / e->name;
            auto type = e->type != EntryType::Unknown ? std::optional<EntryType>(e->type) : entry_type_nofollow(p);
            if (!type) continue;
            if (*type == EntryType::Directory) {
                const Area below = !at_top                   ? Area::Other
                                   : e->name == kNodesDir   ? Area::Presence
                                   : e->name == kTensorsDir ? Area::Pools
                                                            : Area::Other;
                run(p, false, below);
                continue;
            }
            if (*type != EntryType::Regular) {
                // Nothing the runtime makes: a link is never followed, nor
                // anything else opened or removed.
                r.kept.push_back({p, *type == EntryType::Symlink ? "a symbolic link, never followed"
                                                                  : "not a regular file"});
                continue;
            }
            if (is_meta(e->name)) {
                metas.push_back(p);
                continue;
            }
            if (area == Area::Presence && kept_as_presence(p)) continue;
            KeptAnyway for_topic;
            if (area == Area::Pools) for_topic = [&] { return pool_kept_for_topic(top, p); };
            auto removal = remove_if_unlocked(p, std::nullopt, for_topic);
            switch (removal.status) {
                case StaleRemoval::Removed: r.removed.push_back({p, removal.allocated}); break;
                case StaleRemoval::Held: r.kept.push_back({p, "held by a live process"}); break;
                case StaleRemoval::Kept: r.kept.push_back({p, removal.error}); break;
                case StaleRemoval::Missing: break;
                case StaleRemoval::Failed:
                    r.errors.push_back(fmt::format("Failed to remove {}: {}", p.string(), removal.error));
                    break;
            }
        }
    }
};

// The names meta files carry for the topic files still present below `dir`
// (the path below the topics directory, sanitised).
void live_topic_names(const std::filesystem::path& dir, const std::filesystem::path& rel, std::set<std::string>& out) {
    auto listing = DirHandle::open_nofollow(dir);
    if (!listing.ok()) return;
    while (auto e = listing->next()) {
        const auto p = dir / e->name;
        auto type = e->type != EntryType::Unknown ? std::optional<EntryType>(e->type) : entry_type_nofollow(p);
        if (type == EntryType::Directory) {
            live_topic_names(p, rel / e->name, out);
        } else if (type == EntryType::Regular && !is_meta(e->name)) {
            out.insert(sanitize_namespace((rel / e->name).generic_string()));
        }
    }
}

// A meta file set aside while the topic files are listed again.
struct MetaAside {
    std::filesystem::path meta;  // where it was
    std::filesystem::path away;  // where it is
    std::string stem;            // the topic name it carries
    Fd held;                     // its shared lock
};

// Removes the empty directories below `dir` (deepest first).
void remove_empty_below(const std::filesystem::path& dir) {
    auto listing = DirHandle::open_nofollow(dir);
    if (!listing.ok()) return;
    std::vector<std::filesystem::path> subdirs;
    while (auto e = listing->next()) {
        const auto p = dir / e->name;
        auto type = e->type != EntryType::Unknown ? std::optional<EntryType>(e->type) : entry_type_nofollow(p);
        if (type == EntryType::Directory) subdirs.push_back(p);
    }
    for (const auto& p : subdirs) {
        remove_empty_below(p);
        (void)::rmdir(p.c_str());  // fails, harmlessly, while it holds anything
    }
}

}  // namespace

bool written_in_other_pid_namespace(const FileWriter& w) noexcept {
    const uint32_t own = own_pid_namespace();
    return w.pid > 0 && w.pid_namespace != 0 && own != 0 && w.pid_namespace != own;
}

bool writer_alive(const FileWriter& w) noexcept {
    if (!is_process_alive(w.pid, PermissionDenied::CountsAlive)) return false;
    const uint64_t started = pid_start_time(w.pid);
    return w.start_time == 0 || started == 0 || started == w.start_time;  // else the pid was reused
}

NamespaceCleanResult clean_namespace_dir(const std::filesystem::path& dir, const PresenceWriter& presence_writer) {
    NamespaceCleanResult r;
    Sweep sweep{dir, presence_writer, r, {}};
    sweep.run(dir, true, Area::Other);
    // Meta files describe topic files: one whose topic file is gone goes too.
    // A topic's maker writes its meta file once its topic file is there, so
    // a meta file that looked alone is first set aside (renamed, atomically,
    // to a name of the clean's own), and the topic files are listed again:
    // one whose topic file is there now goes back (where its topic's maker
    // wrote a new one meanwhile, that one stays), the others go. A meta file
    // written after it was set aside is never touched.
    std::set<std::string> live;
    live_topic_names(dir / kTopicsDir, {}, live);
    std::vector<MetaAside> aside;
    for (const auto& m : sweep.metas) {
        std::string stem = m.filename().string().substr(0, m.filename().string().size() - 5);
        if (live.count(stem) != 0) {
            r.kept.push_back({m, fmt::format("describes the topic file {}, which stays", stem)});
            continue;
        }
        // Held while it is set aside: another clean takes it for no
        // abandoned file meanwhile.
        auto held = open_regular_file(m, O_RDONLY, {"Topic meta file"});
        if (!held.ok() || !lock_shared(held->get()).ok()) continue;
        const std::filesystem::path away = temporary_name_beside(m);
        if (const int failed = rename_noreplace(m, away); failed != 0) {
            if (failed != ENOENT)
                r.errors.push_back(fmt::format("Failed to remove {}: {}", m.string(), OsError{failed}.to_string()));
            continue;
        }
        making_point(MakingStep::MetaSetAside, m);
        aside.push_back({m, away, std::move(stem), std::move(held->fd)});
    }
    live.clear();
    if (!aside.empty()) live_topic_names(dir / kTopicsDir, {}, live);
    for (const MetaAside& a : aside) {
        if (live.count(a.stem) != 0) {
            if (rename_noreplace(a.away, a.meta) != 0)
                (void)::unlink(a.away.c_str());  // its maker's new one is there
            r.kept.push_back({a.meta, fmt::format("describes the topic file {}, which stays", a.stem)});
            continue;
        }
        const uint64_t bytes = allocated_bytes(a.away);
        if (::unlink(a.away.c_str()) == 0) {
            r.removed.push_back({a.meta, bytes});
        } else if (errno != ENOENT) {
            r.errors.push_back(fmt::format("Failed to remove {}: {}", a.meta.string(), OsError::last().to_string()));
        }
    }
    remove_empty_below(dir);
    // A namespace without files goes too, as the last holder of its last file
    // takes it; the next user creates it again.
    r.directory_removed = ::rmdir(dir.c_str()) == 0;
    return r;
}

}  // namespace tavik::sys

#include "sys/shm_clean.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>

#include "sys/dir_handle.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_namespace.hpp"
#include "sys/stale_cleanup.hpp"

namespace tavik::sys {

namespace {

// Directories whose files are not held by their writers: never swept here.
bool unlocked_by_design(const std::string& name) { return name == kNodesDir || name == kSchedulerDir; }

bool is_meta(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "meta";
}

// Removes the unheld regular files below `dir`; meta files are collected for
// the second pass. Sub-directories are visited first-level names excepted.
void sweep(const std::filesystem::path& dir, bool top, NamespaceCleanResult& r, std::vector<std::filesystem::path>& metas) {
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
            if (!(top && unlocked_by_design(e->name))) sweep(p, false, r, metas);
            continue;
        }
        if (*type != EntryType::Regular) continue;
        if (is_meta(e->name)) {
            metas.push_back(p);
            continue;
        }
        auto removal = remove_if_unlocked(p);
        switch (removal.status) {
            case StaleRemoval::Removed: r.removed.push_back({p, removal.bytes}); break;
            case StaleRemoval::Held: r.held.push_back(p); break;
            case StaleRemoval::Missing: break;
            case StaleRemoval::Failed:
                r.errors.push_back(fmt::format("Failed to remove {}: {}", p.string(), removal.error));
                break;
        }
    }
}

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

// Removes the empty directories below `dir` (deepest first) and then `dir`'s
// own sub-directories; `dir` itself stays.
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

NamespaceCleanResult clean_namespace_dir(const std::filesystem::path& dir) {
    NamespaceCleanResult r;
    std::vector<std::filesystem::path> metas;
    sweep(dir, true, r, metas);
    // Meta files describe topic files: one whose topic file is gone goes too.
    std::set<std::string> live;
    live_topic_names(dir / kTopicsDir, {}, live);
    for (const auto& m : metas) {
        const std::string stem = m.filename().string().substr(0, m.filename().string().size() - 5);
        if (live.count(stem) != 0) continue;
        struct stat st {};
        const uint64_t bytes = ::lstat(m.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        if (::unlink(m.c_str()) == 0) {
            r.removed.push_back({m, bytes});
        } else if (errno != ENOENT) {
            r.errors.push_back(fmt::format("Failed to remove {}: {}", m.string(), OsError::last().to_string()));
        }
    }
    remove_empty_below(dir);
    return r;
}

}  // namespace tavik::sys

#include "scheduling/recording/session_replay.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "scheduling/discovery/presence_files.hpp"
#include "scheduling/recording/recording_config.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// Where the ticks of one node file lie, for the checks across them.
struct NodeTicks {
    const std::string* node;
    uint64_t lowest;
    uint64_t highest;
};

// The ticks the session `rec`, read from a file of container version
// `version`, says it spans, which its node files' ticks may span no more
// than; none where it does not say. A tick count of 0 says 0 ticks but in
// files of container version 1 and legacy ones, whose earlier writers wrote
// 0 there whatever their runs spanned; one at the replay limit says the run
// was that long or longer (a longer run is saved so). A replay never waits
// through ticks none of its nodes recorded (RecordReplay::cycle_tick), so
// where a session does not say, its replay is still bounded by the ticks
// its snapshots hold.
std::optional<uint64_t> ticks_spanned(const SchedulerRecording& rec, uint32_t version) {
    if (rec.total_ticks >= kReplayTickLimit) return std::nullopt;
    if (rec.total_ticks == 0 && version <= kOldestRecordingContainerVersion) return std::nullopt;
    return rec.total_ticks;
}

// Where the snapshot `at` lies in its node file, for a text: its index, its
// first byte and its tick.
std::string place_of(const SnapshotPlace& at) {
    return fmt::format("snapshot {} (from byte {}, tick {})", at.index, at.at, at.tick);
}

// The snapshots of its lowest and highest ticks, in the node file `p`.
std::string extremes_of(const SnapshotTicks& ticks, const std::filesystem::path& p) {
    return fmt::format("its file {} holds the lowest in {} and the highest in {}", sys::shown_path(p),
                       place_of(ticks.lowest_at), place_of(ticks.highest_at));
}

// Why the snapshots of the node file `p`, whose ticks are `ticks`, do not
// lie where the session `rec` set its tick count back (its set_backs); none
// when they do. Each came after no more set-backs than the session records,
// and between two set-backs its ticks lie where the count ran: from the tick
// the earlier set it to, up to the tick the later set it back from.
std::optional<std::string> not_between_set_backs(const SchedulerRecording& rec, const SnapshotTicks& ticks,
                                                 const std::filesystem::path& p) {
    const uint64_t recorded = rec.set_backs.size();
    for (const SnapshotTicks::Stretch& s : ticks.stretches) {
        if (s.set_backs > recorded)
            return fmt::format("its file {}: {} came after {} set-backs of the tick count, but its session records {} "
                               "(its set_backs)",
                               sys::shown_path(p), place_of(s.first), s.set_backs, recorded);
        if (s.set_backs > 0) {
            const TickSetBack& began = rec.set_backs[s.set_backs - 1];
            if (s.lowest.tick < began.to)
                return fmt::format("its file {}: {} came after its session set the tick count back from {} to {} "
                                   "(set-back {} of its set_backs), but lies below the tick it was set to",
                                   sys::shown_path(p), place_of(s.lowest), began.from, began.to, s.set_backs - 1);
        }
        if (s.set_backs < recorded) {
            const TickSetBack& ended = rec.set_backs[s.set_backs];
            if (s.highest.tick > ended.from)
                return fmt::format("its file {}: {} came before its session set the tick count back from {} to {} "
                                   "(set-back {} of its set_backs), but lies past the tick it was set back from",
                                   sys::shown_path(p), place_of(s.highest), ended.from, ended.to, s.set_backs);
        }
    }
    return std::nullopt;
}

// Why the node file `p`, whose record without its snapshots is `head` and
// whose snapshots' ticks are `ticks`, is not the recording of `node` in the
// session `rec`; none when it is. It must name that node, that session and
// the recording its file is named after, and its ticks must lie where the
// session's nodes recorded theirs (a session of an earlier version does not
// say where: within as many ticks as the session spans, `spanned`, when it
// says), and where its session set its tick count back. A replay ends the
// tick after the last: there must be one.
std::optional<std::string> not_of_session(const SchedulerRecording& rec, std::optional<uint64_t> spanned,
                                          const std::string& node, const std::filesystem::path& file,
                                          const NodeRecording& head, const SnapshotTicks& ticks,
                                          const std::filesystem::path& p) {
    if (head.node_name != node)
        return fmt::format("its file {} holds the recording of node '{}'", sys::shown_path(p),
                           sys::escape_control_chars(head.node_name));
    if (head.session != rec.session)
        return fmt::format("its file {} holds a recording of session '{}', not of session '{}'", sys::shown_path(p),
                           sys::escape_control_chars(head.session), sys::escape_control_chars(rec.session));
    if (const std::string named = node_file_name(head.node_name, head.recording_id); file != named)
        return fmt::format("its file {} holds recording '{}' of the node, which was saved as {}", sys::shown_path(p),
                           sys::escape_control_chars(head.recording_id), sys::shown_path(named));
    if (ticks.highest == std::numeric_limits<uint64_t>::max())
        return fmt::format("its tick {} leaves no tick after it at which its replay could end: its file {} holds it "
                           "in {}",
                           ticks.highest, sys::shown_path(p), place_of(ticks.highest_at));
    if (rec.node_ticks && !(rec.node_ticks->contains(ticks.lowest) && rec.node_ticks->contains(ticks.highest)))
        return fmt::format("its ticks {}-{} lie outside the ticks {}-{} its session's nodes recorded (its node_ticks): "
                           "{}",
                           ticks.lowest, ticks.highest, rec.node_ticks->first, rec.node_ticks->last,
                           extremes_of(ticks, p));
    if (spanned && ticks.highest - ticks.lowest > *spanned)
        return fmt::format("its ticks {}-{} span more than the {} ticks of its session (its total_ticks): {}",
                           ticks.lowest, ticks.highest, *spanned, extremes_of(ticks, p));
    return not_between_set_backs(rec, ticks, p);
}

// Why the node files of the session `rec`, whose ticks are `nodes`, do not
// lie together as the session's nodes recorded theirs; none when they do.
// Every node recorded in the same ticks of the session: together the files
// span no more ticks than the session does, and, in a session that says
// where its nodes' ticks lie and that every node it names saved a file, they
// reach both ends.
std::optional<std::string> not_together(const SchedulerRecording& rec, std::optional<uint64_t> spanned,
                                        const std::vector<NodeTicks>& nodes) {
    if (nodes.empty()) return std::nullopt;
    const NodeTicks* low = &nodes.front();
    const NodeTicks* high = &nodes.front();
    for (const NodeTicks& n : nodes) {
        if (n.lowest < low->lowest) low = &n;
        if (n.highest > high->highest) high = &n;
    }
    if (rec.node_ticks && rec.node_files_complete &&
        (low->lowest != rec.node_ticks->first || high->highest != rec.node_ticks->last))
        return fmt::format("its node files hold ticks {}-{}, but it says its nodes recorded ticks {}-{}", low->lowest,
                           high->highest, rec.node_ticks->first, rec.node_ticks->last);
    if (spanned && high->highest - low->lowest > *spanned)
        return fmt::format("its node files span more than its {} ticks (its total_ticks): node '{}' holds tick {}, "
                           "node '{}' tick {}",
                           *spanned, sys::escape_control_chars(*low->node), low->lowest,
                           sys::escape_control_chars(*high->node), high->highest);
    return std::nullopt;
}

// Why the fields of the session `rec` that say what replays disagree with
// one another; none when they agree. Its node_ticks are said only when it
// names a node, and span no more than its total_ticks (`spanned`, when it
// says).
std::optional<std::string> not_its_own(const SchedulerRecording& rec, std::optional<uint64_t> spanned) {
    if (!rec.node_ticks) return std::nullopt;
    if (rec.node_files.empty())
        return fmt::format("its node_ticks say its nodes recorded ticks {}-{}, but its node_files name no node",
                           rec.node_ticks->first, rec.node_ticks->last);
    if (spanned && rec.node_ticks->last - rec.node_ticks->first > *spanned)
        return fmt::format("its node_ticks {}-{} span more than its total_ticks, {}", rec.node_ticks->first,
                           rec.node_ticks->last, rec.total_ticks);
    return std::nullopt;
}

// session_replayers' work on the session `rec`, read from a file of
// container version `version` at `path`, with `dir` the directory it was
// found in.
TResult<SessionReplayers> replayers_of(const SchedulerRecording& rec, uint32_t version, const RecordingDir& dir,
                                       const std::filesystem::path& path, NodeFileUse use) {
    // Its versions from 4 on say where its nodes' ticks lie: nowhere only
    // when no node saved a file.
    const bool says_node_ticks = version >= kSessionNodeTicksVersion;
    auto refused = [&](const sys::SysError& why) {
        return TavikError::context(fmt::format("loading scheduler recording from {}", sys::shown_path(path)),
                                   io_error(why));
    };
    const std::optional<uint64_t> spanned = ticks_spanned(rec, version);
    if (auto why = not_its_own(rec, spanned)) return err(refused(sys::SysError(std::move(*why), EINVAL)));
    SessionReplayers out;
    std::vector<NodeTicks> ticks;
    for (const auto& [node, file] : rec.node_files) {
        // A name holding a NUL byte names no file: it reads as a missing one.
        const std::filesystem::path name = sanitize_path_component(file);
        const std::filesystem::path p = dir.path / name;
        sys::SysResult<void> checked;
        auto of_session = [&](const NodeRecording& head, const SnapshotTicks& t, uint32_t node_version) {
            // A session of a version whose files carry checks was saved with
            // node files of its own version: one without them was put there.
            // Nor is a node file of such a version saved beside a session file
            // of an earlier one: that one's version was changed, and its bytes
            // were read without their check.
            if ((version >= kCheckedRecordingVersion || node_version >= kCheckedRecordingVersion) &&
                node_version != version) {
                checked = err(sys::SysError(
                    version >= kCheckedRecordingVersion
                        ? fmt::format("its file {} is of container version {}, but its session, of version {}, "
                                      "saves its node files in its own",
                                      sys::shown_path(p), node_version, version)
                        : fmt::format("its file {} is of container version {}, which no session file of version {} "
                                      "is saved with",
                                      sys::shown_path(p), node_version, version),
                    EINVAL));
                return false;
            }
            if (says_node_ticks && !rec.node_ticks) {
                checked = err(sys::SysError(
                    fmt::format("its file {} is there, but its session's node_ticks say no node saved one",
                                sys::shown_path(p)),
                    EINVAL));
                return false;
            }
            if (auto why = not_of_session(rec, spanned, node, name, head, t, p)) {
                checked = err(sys::SysError(std::move(*why), EINVAL));
                return false;
            }
            ticks.push_back({&node, t.lowest, t.highest});
            return true;
        };
        if (use == NodeFileUse::Check) {
            if (auto read = NodeReplayer::check_in(dir, name); !read.ok()) {
                checked = err(std::move(read).error());
            } else {
                of_session(read->recording, read->ticks, read->container_version);
            }
        } else if (auto loaded = NodeReplayer::load_in(dir, name, ReplayPacing::ByTick); !loaded.ok()) {
            checked = err(std::move(loaded).error());
        } else if (of_session(loaded->recording(), loaded->ticks(), loaded->container_version())) {
            out.emplace_back(node, std::move(loaded).value());
        }
        if (checked.ok()) continue;
        if (checked.error().code() == ENOENT) {
            if (!rec.node_files_complete) continue;
            return err(refused(sys::SysError(fmt::format("the recording of node '{}' is missing: {}",
                                                         sys::escape_control_chars(node), sys::shown_path(p)),
                                             checked.error())));
        }
        return err(refused(sys::SysError(
            fmt::format("the recording of node '{}' cannot be loaded", sys::escape_control_chars(node)),
            checked.error())));
    }
    if (auto why = not_together(rec, spanned, ticks)) return err(refused(sys::SysError(std::move(*why), EINVAL)));
    return out;
}

// The names of the entries of the directory open at `dir` (opened only to
// open files in it); none when it cannot be listed.
std::optional<std::vector<std::string>> entries_of(const RecordingDir& dir) {
    const int listed = ::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return std::nullopt;
    DIR* d = ::fdopendir(listed);
    if (d == nullptr) {
        ::close(listed);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

}  // namespace

TResult<SessionReplayers> session_replayers(const FoundRecording<SchedulerRecording>& session,
                                            const std::filesystem::path& path, NodeFileUse use) {
    return replayers_of(session.record, session.container_version, session.dir, path, use);
}

FolderVerdict judge_session_folder(const RecordingDir& dir, std::optional<FileId> except) {
    FolderVerdict verdict;
    const std::optional<std::vector<std::string>> entries = entries_of(dir);
    if (!entries) {
        verdict.fault = fmt::format("its folder {} cannot be listed", sys::shown_path(dir.path));
        return verdict;
    }
    // The other recording files, each with why it does not read as a session
    // file when its name says it is one.
    std::map<std::string, std::string, std::less<>> others;
    std::set<std::string, std::less<>> named;
    // The runs whose session file is there, by the recording id it holds and
    // the one its name holds.
    std::set<std::string, std::less<>> runs;
    constexpr std::string_view kSessionPrefix = "scheduler@";
    constexpr std::string_view kSuffix = ".tavik";
    for (const std::string& name : *entries) {
        if (!name.ends_with(kSuffix)) continue;
        // A node named "scheduler" has a file of that form too: it does not
        // read as a session.
        std::string unread;
        if (name.starts_with(kSessionPrefix)) {
            auto session = read_session_file_in(dir, name);
            if (!session.ok()) unread = session.error().to_string();
            if (session.ok()) {
                verdict.sessions += 1;
                runs.insert(session->record.recording_id);
                runs.insert(name.substr(kSessionPrefix.size(), name.size() - kSessionPrefix.size() - kSuffix.size()));
                for (const auto& [node, file] : session->record.node_files) named.insert(sanitize_path_component(file));
                if (except && except->dev == session->file_dev && except->ino == session->file_ino) continue;
                auto replays = replayers_of(session->record, session->container_version, dir, dir.path / name,
                                            NodeFileUse::Check);
                if (!replays.ok() && !verdict.fault) {
                    verdict.fault = fmt::format("its folder {} holds another session file, {}, which does not replay "
                                                "whole: {}",
                                                sys::shown_path(dir.path), sys::shown_path(name),
                                                replays.error().to_string());
                }
                continue;
            }
        }
        others.emplace(name, std::move(unread));
    }
    if (verdict.fault) return verdict;
    for (const auto& [name, unread] : others) {
        // A node file of a run whose session file is not there is what a save
        // under way has written so far, or what a kill left of one: that run
        // is not listed, and takes no other run's session with it. A file of
        // a run whose session file is there is that session's to name.
        if (const auto run = run_of_node_file(name); run && !runs.contains(*run)) continue;
        if (!named.contains(name)) {
            verdict.fault = fmt::format("its folder {} holds {}, a recording file that no session file there names{}",
                                        sys::shown_path(dir.path), sys::shown_path(name),
                                        unread.empty() ? "" : " (nor does it read as one: " + unread + ")");
            break;
        }
    }
    return verdict;
}

}  // namespace tavik

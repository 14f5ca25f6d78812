// What the replay of a whole recorded session reads, shared by the replay,
// which loads it, and the listing of sessions, which lists a session only
// when its replay would load it whole: the session record, declaring no more
// ticks than kReplayTickLimit, and the file of every node it names, read in
// the directory the session file was found in, never through a link. A node
// file that is missing is skipped in a session of an earlier version (a node
// that never ticked had none) and refuses the replay of a session that says
// every node it names saved one; a node file that does not load (damaged, cut
// short, of a record format its container version does not hold, without
// snapshots or with ticks that do not replay as it says, not a regular file,
// NodeReplayer::load) refuses it, naming the node and why, as does one that
// is not this session's recording of that node: one that holds another
// node's recording, another session's, or another recording than the one
// its file is named after, one whose ticks lie outside those the session
// says its nodes recorded or span more than the ticks it spans, or one
// holding the last tick there is (its replay could not end after it), or
// one whose snapshots do not lie where the session set its tick count back
// (one after more set-backs than the session records, or between two of
// them below the tick the earlier set the count to or past the tick the
// later set it back from). The node files must also lie together: they span no more than the session's
// ticks and, where the session says which ticks its nodes recorded, reach
// both ends of them. The session's own fields must agree: the ticks it says
// its nodes recorded span no more than its ticks, and a session of a
// container version that says where its nodes' ticks lie says so exactly
// when it names a node file that is there (none when no node saved one).
// From the container version whose files carry checks on, a session and its
// node files are of one version: a node file of another version beside a
// session of such a version, or one of such a version beside a session file
// of an earlier one (whose version field was changed, its check then never
// read), refuses it. Every refusal names the field that disagrees, and a
// node file's snapshot by its index, its first byte and its tick.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "scheduling/recording/node_replayer.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "scheduling/recording/recording_records.hpp"

namespace tavik {

enum class NodeFileUse { Load, Check };

using SessionReplayers = std::vector<std::pair<std::string, NodeReplayer>>;

// The replayers of the nodes the session `session` (read from the file at
// `path`) names, in node name order; with NodeFileUse::Check each node file
// is read as it would be loaded, nothing is kept and none is returned. The
// error says why the session does not replay whole.
[[nodiscard]] TResult<SessionReplayers> session_replayers(const FoundRecording<SchedulerRecording>& session,
                                                          const std::filesystem::path& path, NodeFileUse use);

// A file, by its device and inode.
struct FileId {
    uint64_t dev = 0;
    uint64_t ino = 0;
};

// What a session folder holds: why it does not replay whole (none when it
// does), and how many session files it holds.
struct FolderVerdict {
    std::optional<std::string> fault;
    size_t sessions = 0;
};

// The folder `dir` of one or more runs' sessions replays whole when every
// session file in it (a "scheduler@....tavik" that reads as one) replays
// whole as session_replayers reads it (with NodeFileUse::Check), and every
// other recording file in it (".tavik": a node file, a session file that
// does not read) is named by one of them, but for a node file whose name
// says it is of a run whose session file is not there (node_recording_id):
// what a save under way has written so far, or what a kill left of one,
// which takes no other run with it. A temporary file of a save (".tmp") is
// none of them. What the listing of sessions lists, and what a replay of one of them
// holds it to besides itself: `except`, the session file the replay loads
// itself, is not read again. The fault names the folder, the file and why.
[[nodiscard]] FolderVerdict judge_session_folder(const RecordingDir& dir, std::optional<FileId> except);

}  // namespace tavik

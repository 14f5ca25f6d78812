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
// holding the last tick there is (its replay could not end after it). The
// node files must also lie together: they span no more than the session's
// ticks and, where the session says which ticks its nodes recorded, reach
// both ends of them. The session's own fields must agree: the ticks it says
// its nodes recorded span no more than its ticks, and a session of a
// container version that says where its nodes' ticks lie says so exactly
// when it names a node file that is there (none when no node saved one).
// From the container version whose files carry checks on, a session and its
// node files are of one version: a node file of another version beside a
// session of such a version, or one of such a version beside a session file
// of an earlier one (whose version field was changed, its check then never
// read), refuses it. Every refusal names the field that disagrees.
#pragma once

#include <filesystem>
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

}  // namespace tavik

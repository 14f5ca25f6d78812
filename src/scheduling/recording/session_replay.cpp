#include "scheduling/recording/session_replay.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "scheduling/discovery/presence_files.hpp"
#include "scheduling/recording/recording_config.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// Why the node file `p`, whose record without its snapshots is `head` and
// whose snapshots' ticks are `ticks`, is not the recording of `node` in the
// session `rec`; none when it is. A session spans the ticks its nodes
// recorded in (0: it does not say how many; at the replay limit: at least
// that many).
std::optional<std::string> not_of_session(const SchedulerRecording& rec, const std::string& node,
                                          const NodeRecording& head, const SnapshotTicks& ticks,
                                          const std::filesystem::path& p) {
    if (head.node_name != node)
        return fmt::format("its file {} holds the recording of node '{}'", sys::shown_path(p),
                           sys::escape_control_chars(head.node_name));
    if (rec.total_ticks != 0 && rec.total_ticks < kReplayTickLimit && ticks.highest - ticks.lowest > rec.total_ticks)
        return fmt::format("its ticks {}-{} span more than the {} ticks of its session", ticks.lowest, ticks.highest,
                           rec.total_ticks);
    return std::nullopt;
}

}  // namespace

TResult<SessionReplayers> session_replayers(const SchedulerRecording& rec, const RecordingDir& dir,
                                            const std::filesystem::path& path, NodeFileUse use) {
    if (rec.total_ticks > kReplayTickLimit) {
        return err(TavikError(ValidationError::Other{fmt::format(
            "recording declares {} ticks, above the {} replay limit \u2014 refusing to allocate. The file is "
            "corrupt or hostile.",
            rec.total_ticks, kReplayTickLimit)}));
    }
    auto refused = [&](const sys::SysError& why) {
        return TavikError::context(fmt::format("loading scheduler recording from {}", sys::shown_path(path)),
                                   io_error(why));
    };
    SessionReplayers out;
    for (const auto& [node, file] : rec.node_files) {
        // A name holding a NUL byte names no file: it reads as a missing one.
        const std::filesystem::path name = sanitize_path_component(file);
        const std::filesystem::path p = dir.path / name;
        sys::SysResult<void> checked;
        if (use == NodeFileUse::Check) {
            if (auto read = NodeReplayer::check_in(dir, name); !read.ok()) {
                checked = err(std::move(read).error());
            } else if (auto why = not_of_session(rec, node, read->recording, read->ticks, p)) {
                checked = err(sys::SysError(std::move(*why), EINVAL));
            }
        } else if (auto loaded = NodeReplayer::load_in(dir, name, ReplayPacing::ByTick); !loaded.ok()) {
            checked = err(std::move(loaded).error());
        } else if (auto why = not_of_session(rec, node, loaded->recording(),
                                             SnapshotTicks::of(loaded->recording().snapshots), p)) {
            checked = err(sys::SysError(std::move(*why), EINVAL));
        } else {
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
    return out;
}

}  // namespace tavik

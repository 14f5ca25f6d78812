#include "scheduling/recording/session_replay.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "scheduling/discovery/presence_files.hpp"
#include "scheduling/recording/recording_config.hpp"
#include "sys/terminal.hpp"

namespace tavik {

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
            checked = NodeReplayer::check_in(dir, name);
        } else if (auto loaded = NodeReplayer::load_in(dir, name, ReplayPacing::ByTick); loaded.ok()) {
            out.emplace_back(node, std::move(loaded).value());
        } else {
            checked = err(std::move(loaded).error());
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

// The scheduler's recording and replay entry points: switching recording on,
// saving it, listing and deleting saved sessions, loading recordings for
// replay (one node into this scheduler, or a whole session into a new one)
// and steering a replay.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "scheduling/discovery/node_name.hpp"
#include "scheduling/discovery/presence_files.hpp"
#include "scheduling/recording/node_recorder.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "scheduling/recording/recording_manager.hpp"
#include "scheduling/recording/recording_state.hpp"
#include "scheduling/recording/replay_node.hpp"
#include "scheduling/recording/session_replay.hpp"
#include "scheduling/run/scheduler.hpp"
#include "sys/terminal.hpp"
#include "topic/topic.hpp"

namespace tavik {

namespace {

constexpr uint64_t kDefaultReplayStepNs = 10'000'000;

TavikError io_context(std::string message, const sys::SysError& e) {
    return TavikError::context(std::move(message), io_error(e));
}

// "Replay_<session>": every character that the control topic or the
// scheduler registry would refuse becomes '_' (so does the second of two
// dots), and the name is cut so that "tavik.ctl.<name>" fits a topic name.
std::string replay_scheduler_name(std::string_view session) {
    std::string name = "Replay_";
    for (const char c : session) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && name.back() != '.');
        name.push_back(plain ? c : '_');
    }
    constexpr size_t kControlPrefix = sizeof("tavik.ctl.") - 1;
    if (name.size() > kMaxTopicNameBytes - kControlPrefix) name.resize(kMaxTopicNameBytes - kControlPrefix);
    return name;
}

// Time between the replay clock's stamps: the recorded span spread over the
// ticks when it is known and at least a nanosecond per tick, else 10 ms.
uint64_t replay_step_ns(const SchedulerRecording& rec) {
    const uint64_t n = rec.total_ticks;
    if (n == 0 || !rec.ended_at_us || *rec.ended_at_us < rec.started_at_us) return kDefaultReplayStepNs;
    const uint64_t us = *rec.ended_at_us - rec.started_at_us;
    const uint64_t span = us > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max()
                                                                           : us * 1000;
    return span >= n ? span / n : kDefaultReplayStepNs;
}

}  // namespace

Scheduler& Scheduler::with_recording() {
    settings.recording_config = RecordingConfigYaml::full();
    start_recording(RecordingConfig::from(*settings.recording_config));
    return *this;
}

void Scheduler::apply_recording_config(const RecordingConfigYaml& yaml) {
    RecordingConfig config = RecordingConfig::from(yaml);
    // Recordings are written uncompressed whatever the configuration says.
    sys::print_line(fmt::format("[SCHEDULER] Recording enabled (session: {})", escape_control_chars(config.session)));
    start_recording(std::move(config));
}

void Scheduler::start_recording(RecordingConfig config) {
    record.start(std::move(config), run_state.tick_count(), run_state.set_backs());
    // A session switched on after nodes were admitted (the first run's
    // preparation after stop_recording(), say) records them too: a recorder
    // they kept from an earlier session would save into that one, under a
    // name its session file no longer holds, and this one would name none of
    // them. No node is away on a thread a run left behind: recording is
    // switched on at the scheduler's making, by its configuration or at its
    // first run's preparation, before any run.
    for (RegisteredNode& n : nodes) n.recorder = record.recorder_for(n.node_name());
}

TResult<std::vector<std::filesystem::path>> Scheduler::stop_recording() { return save_recording().files; }

Scheduler::SavedRecording Scheduler::save_recording() {
    SavedRecording out;
    if (!record.recording_on()) return out;
    // A fork() child's copy of the recording is a run of its own: its session
    // and node files take names of their own, whichever process saves first.
    // It saves every recording of its session, those of the nodes that were
    // away on other threads at the fork (an executor's) too: what they
    // recorded before the fork is this run's as much as the parent's.
    std::vector<NodeRecorder*> recorders;
    std::vector<std::shared_ptr<NodeRecorder>> made;
    if (record.session()->of_another_process()) {
        made = record.own_run();
        for (const std::shared_ptr<NodeRecorder>& r : made) recorders.push_back(r.get());
    } else {
        for (RegisteredNode& n : nodes) {
            if (auto* recorder = dynamic_cast<NodeRecorder*>(n.recorder.get())) recorders.push_back(recorder);
        }
    }
    std::set<std::string, std::less<>> saved;
    std::vector<std::string> nothing_saved;
    std::optional<TickSpan> node_ticks;  // of the files saved
    for (NodeRecorder* recorder : recorders) {
        const std::string& name = recorder->node_name();
        // A node that recorded no tick has no file, and the session leaves
        // it out: the line says so after the recorder's refusal. So does a
        // fork() child's copy that another thread was writing at the fork.
        if (recorder->nothing_to_save() || recorder->not_whole()) {
            const auto none = recorder->finish();
            sys::print_line(fmt::format("Failed to save recording for '{}': {} ({}the session is saved without it)",
                                        name, none.ok() ? std::string("nothing to save") : none.error().to_string(),
                                        recorder->not_whole() ? "" : "it recorded no tick; "));
            nothing_saved.emplace_back(name);
            continue;
        }
        auto written = recorder->finish();
        if (written.ok()) {
            sys::print_line(fmt::format("[RECORDING] Saved: {}", written->string()));
            // The ticks of the files this session names.
            const auto& named = record.session()->recording.node_files;
            const auto it = named.find(name);
            const std::optional<TickSpan> kept =
                it != named.end() && it->second == written->filename().string() ? recorder->kept_ticks() : std::nullopt;
            if (kept) {
                node_ticks = node_ticks ? TickSpan{std::min(node_ticks->first, kept->first),
                                                   std::max(node_ticks->last, kept->last)}
                                        : *kept;
            }
            out.files.push_back(std::move(written).value());
            saved.emplace(name);
        } else {
            sys::print_line(fmt::format("Failed to save recording for '{}': {}", name, written.error().to_string()));
        }
    }
    // Every node the session names that has no file now lost its recording:
    // its file could not be written, or its recorder is still with a thread
    // that did not give its nodes back. The session keeps naming them, so a
    // replay says which file is missing.
    for (const auto& [node, file] : record.session()->recording.node_files) {
        if (!saved.contains(node) && std::find(nothing_saved.begin(), nothing_saved.end(), node) == nothing_saved.end())
            out.lost_nodes.push_back(node);
    }
    if (std::optional<std::filesystem::path> session =
            record.finish_session(run_state.tick_count(), nothing_saved, node_ticks)) {
        out.files.push_back(std::move(*session));
    } else {
        out.session_file_lost = true;
    }
    return out;
}

TResult<std::vector<std::string>> Scheduler::list_recordings() {
    auto sessions = RecordingManager().list_sessions();
    if (!sessions.ok()) return err(io_context("listing recording sessions", sessions.error()));
    return std::move(sessions).value();
}

TResult<bool> Scheduler::delete_recording(std::string_view session) {
    auto deleted = RecordingManager().delete_session(session);
    if (!deleted.ok()) return err(io_context(fmt::format("deleting recording session '{}'", sys::escape_control_chars(session)), deleted.error()));
    return *deleted;
}

TResult<> Scheduler::add_replay(const std::filesystem::path& path, uint32_t order, ReplayPacing pacing) {
    // The path is the program's: a symbolic link there is followed.
    auto loaded = NodeReplayer::load(path, pacing, sys::FinalLink::Follow);
    if (!loaded.ok())
        return err(io_context(fmt::format("loading recording from {}", sys::shown_path(path)), loaded.error()));
    add_loaded_replay(std::move(loaded).value(), order);
    return {};
}

void Scheduler::add_loaded_replay(NodeReplayer replayer, uint32_t order) {
    // The name comes from a file: cleaned like every admitted node's name.
    std::string node_name = escape_control_chars(replayer.recording().node_name);
    sys::print_line(fmt::format("[REPLAY] Loading '{}' from recording (ticks {}-{})", node_name,
                                replayer.recording().first_tick, replayer.recording().last_tick));
    record.add_replayer(node_name, std::move(replayer));

    // The replay node stays on this thread and has no node information: the
    // tick path injects its recorded outputs but never calls its tick. It
    // has nothing to initialise, so it is initialised from the start. While
    // this scheduler records, it is recorded as every node admitted is: the
    // messages its replay places are what it sends.
    RegisteredNode n;
    n.recorder = record.recorder_for(node_name);
    n.node = std::make_unique<ReplayNode>(node_name);
    n.name = std::make_shared<const std::string>(std::move(node_name));
    n.order = order;
    n.execution_class = ExecutionClass::best_effort();
    n.initialized = true;
    nodes.insert_by_order(std::move(n));
}

TResult<Scheduler> Scheduler::replay_from(const std::filesystem::path& path, std::shared_ptr<LoopTime> time) {
    // The path is the program's: a symbolic link there is followed. The node
    // files are read in the directory the session file was found in, opened
    // once with it, whatever the path leads to by then.
    auto loaded = load_recording_with_dir<SchedulerRecording>(path);
    if (!loaded.ok())
        return err(
            io_context(fmt::format("loading scheduler recording from {}", sys::shown_path(path)), loaded.error()));
    // Every node file is loaded before anything else is done; one that does
    // not load refuses the replay (session_replay.hpp).
    SessionReplayers replayers = TAVIK_TRY(session_replayers(*loaded, path, NodeFileUse::Load));
    // Its folder is judged as the listing judges it: every other session file
    // there replays whole, and every recording file there is named by one.
    if (const FolderVerdict folder = judge_session_folder(loaded->dir, FileId{loaded->file_dev, loaded->file_ino});
        folder.fault) {
        return err(io_context(fmt::format("loading scheduler recording from {}", sys::shown_path(path)),
                              sys::SysError(*folder.fault, EINVAL)));
    }
    const SchedulerRecording rec = std::move(loaded->record);
    const uint64_t n = rec.total_ticks;

    Scheduler s(std::move(time));
    s.settings.name = replay_scheduler_name(rec.session);
    s.settings.name_for_this_program = true;
    s.run_state.set_clock(std::make_shared<ReplayClock>(n, replay_step_ns(rec)));
    ReplayState& replay = s.record.start_replay();
    sys::print_line(fmt::format("[REPLAY] Loading scheduler recording with {} nodes, {} ticks", rec.node_files.size(), n));

    // Nodes of a single-stepped recording keep the first step's order.
    std::map<std::string_view, uint32_t> order;
    if (!rec.execution_order.empty()) {
        const auto& first = rec.execution_order.front();
        for (size_t i = 0; i < first.size(); ++i) order[first[i]] = static_cast<uint32_t>(i);
    }
    for (auto& [node, replayer] : replayers) {
        const auto o = order.find(node);
        s.add_loaded_replay(std::move(replayer), o == order.end() ? 0 : o->second);
    }
    // The run ends after the last tick its nodes recorded, never later,
    // whatever the ticks the session says it spans (a node file holding the
    // last tick there is, with no tick after it, was refused); a session
    // without node files ends at once. On the way it passes over the ticks
    // none of its nodes recorded, and sets its tick count back where the
    // session did (RecordReplay::cycle_tick): the end is the tick after the
    // last snapshot, once as many set-backs as came before it were made.
    replay.set_set_backs(rec.set_backs);
    ReplayPosition end;
    for (const auto& [node, replayer] : replay.replayers()) {
        const NodeTickSnapshot& last = replayer.recording().snapshots.back();
        end = std::max(end, ReplayPosition{last.tick + 1, last.set_backs});
    }
    replay.set_end(end);
    return s;
}

Scheduler& Scheduler::stop_at_tick(uint64_t tick) {
    if (ReplayState* replay = record.replay()) replay->set_stop_tick(tick);
    sys::print_line(fmt::format("[REPLAY] Will stop at tick {}", tick));
    return *this;
}

Scheduler& Scheduler::start_at_tick(uint64_t tick) {
    move_tick_count(tick);
    if (ReplayState* replay = record.replay()) replay->seek(tick);
    sys::print_line(fmt::format("[REPLAY] Starting at tick {}", tick));
    return *this;
}

Scheduler& Scheduler::with_override(std::string_view node, std::string_view output, std::vector<uint8_t> bytes) {
    if (ReplayState* replay = record.replay()) replay->set_override(std::string(node), std::string(output), std::move(bytes));
    sys::print_line(fmt::format("[REPLAY] Override set: {}.{}", escape_control_chars(node), escape_control_chars(output)));
    return *this;
}

}  // namespace tavik

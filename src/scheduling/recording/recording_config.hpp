// Recording settings: the recording section of the scheduler configuration
// (RecordingConfigYaml), the settings in use (RecordingConfig), and the file
// paths of a session:
//
//   <base_dir>/<session>/scheduler@<recording id>.tavik
//   <base_dir>/<session>/<node name>@<recording id>.tavik
//
// Every name that forms a path goes through sanitize_path_component first, so
// a session, node or id read from outside cannot leave the session directory.
// A name that then still cannot be a file name - longer than a directory
// entry may be (255 bytes, with room for the ".tmp" of a save's temporary
// file), or holding a NUL - is cut to its first 64 bytes followed by "~" and
// a hash of the whole name (16 hexadecimal digits): distinct names stay
// distinct, and the same name always gives the same file name. Names that fit
// keep their own. The session file names each node's file, so replay finds
// it whatever its name became.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

struct RecordingConfigYaml {
    bool enabled = false;
    std::optional<std::string> session;
    std::optional<std::filesystem::path> output_dir;
    uint64_t max_size_mb = 0;  // per node recorder, 0 = no limit
    uint32_t interval = 1;     // record every n-th tick
    bool compress = false;     // shown only; nothing is compressed
    bool record_inputs = false;
    bool record_outputs = false;
    bool record_timing = false;

    // Recording switched on without a configuration: everything recorded,
    // every tick, no limit, default session and directory.
    static RecordingConfigYaml full();
};

struct RecordingConfig {
    std::string session;
    std::filesystem::path base_dir;
    uint64_t interval = 1;       // at least 1
    uint64_t max_bytes = 0;      // 0 = no limit
    uint64_t max_snapshots = 0;  // newest snapshots kept, 0 = all
    bool record_inputs = false;
    bool record_outputs = false;
    bool record_timing = false;
    bool compress = false;

    // base_dir: output_dir, else <data dir>/recordings. session: the given one,
    // else TAVIK_RECORD_SESSION when set, UTF-8 and not empty, else
    // "recording_<secs>.<ms>_p<pid>".
    static RecordingConfig from(RecordingConfigYaml yaml);

    std::filesystem::path session_dir() const;
    std::filesystem::path scheduler_path(std::string_view recording_id) const;
    std::filesystem::path node_path(std::string_view node_name, std::string_view recording_id) const;
};

// <per-user data directory>/recordings.
std::filesystem::path default_recordings_dir();

// The last component of `text` read as a path that is a plain name (not the
// root, "." or ".."); "unnamed" when there is none. "../../etc/passwd" gives
// "passwd", "a/b/" gives "b", "", "/", "." and ".." give "unnamed".
std::string sanitize_path_component(std::string_view text);

// The name of the session directory of `session`: sanitized, and cut with its
// hash when it cannot be a file name (see above).
std::string session_dir_name(std::string_view session);

// The name of the file of the recording `recording_id` of node `node_name`
// (the last component of RecordingConfig::node_path): what a session file
// names it by.
std::string node_file_name(std::string_view node_name, std::string_view recording_id);

// The recording id of the `n`-th node recorder of the run whose session has
// the recording id `run`: "<run>-<n>", n in hexadecimal. So a node file's
// name says which run it is of, whatever its node's name became (a name cut
// with its hash keeps the "@<recording id>" after it): the listing passes
// over a node file of a run whose session file is not in its folder (a save
// under way, or one a kill cut short; session_replay.hpp). Earlier releases
// gave node recordings ids of hexadecimal digits alone, which say no run.
std::string node_recording_id(std::string_view run, uint64_t n);

// The run whose node file is named `file`, by its name: the run of its
// recording id where node_recording_id made it ("<hex digits>-<hex digits>");
// none for any other name.
std::optional<std::string_view> run_of_node_file(std::string_view file);

}  // namespace tavik

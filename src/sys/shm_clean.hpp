// Cleaning one namespace directory of everything no live process holds.
//
// What `tavik clean --shm` runs: below the namespace directory, every
// regular file that no live process holds is removed, whatever its age
// (topic files, fan-out regions and their endpoint lock files, tensor pools,
// log rings, scheduler registries), then the meta files of topic files that
// are gone, then the directories left empty, the namespace directory itself
// included. A file is held when a process holds a lock on it (a file a
// program makes is held from the moment it has its name: held_file.hpp; a
// meta file is judged against the topic files listed once it was set aside,
// so that the meta file of a topic made meanwhile stays); a presence
// file, which its writer does not hold locked, is held while the process it
// names (pid and start time) is alive, or lives in another pid namespace,
// where it cannot be judged from here; a topic's pool while a live process
// holds the topic's file (its receivers may still read there the messages
// that senders which ended left: pool_kept_for_topic). No symbolic link is
// followed. Every file that stays is listed with why: held, the pool of a
// held topic, the meta file of a topic file that stays, or not a regular
// file (left alone).
//
// Sizes are what the files occupied (their allocated blocks): a pool file is
// sparse, and its length says nothing about the memory it used.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavik::sys {

struct CleanedFile {
    std::filesystem::path path;
    uint64_t bytes = 0;  // allocated bytes
};

struct KeptFile {
    std::filesystem::path path;
    std::string reason;  // why it stays, e.g. "held by a live process"
};

struct NamespaceCleanResult {
    std::vector<CleanedFile> removed;  // in the order removed
    std::vector<KeptFile> kept;        // every file that stays, with why
    std::vector<std::string> errors;
    bool directory_removed = false;    // the namespace directory went too
};

// The process that wrote a file it does not hold locked.
struct FileWriter {
    pid_t pid = 0;
    uint64_t start_time = 0;  // clock ticks since boot; 0 when unknown
    uint32_t pid_namespace = 0;  // the pid namespace the pid lives in (own_pid_namespace); 0 when unknown
};

// Reads the writer a presence file names; nothing when the file names none
// (unreadable, or not a presence file).
using PresenceWriter = std::function<std::optional<FileWriter>(const std::filesystem::path&)>;

// Whether the process `w` names is still the one that wrote the file: alive
// (a refused probe counts as alive), not a zombie, and started when the file
// says (when both start times are known).
bool writer_alive(const FileWriter& w) noexcept;
// Whether `w` names a pid of another pid namespace than this process's: its
// pid means another process here, or none, and it cannot be judged.
bool written_in_other_pid_namespace(const FileWriter& w) noexcept;

// Cleans `dir` (a namespace directory). Presence files ("nodes/") are judged
// by `presence_writer`; without one, like any other file. Never fails;
// failures land in `errors`.
NamespaceCleanResult clean_namespace_dir(const std::filesystem::path& dir, const PresenceWriter& presence_writer = {});

}  // namespace tavik::sys

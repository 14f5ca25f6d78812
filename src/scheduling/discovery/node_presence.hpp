// NodePresence: what a node's presence file tells tools outside the process -
// which process runs the node, under which scheduler, on which topics (and
// the services and actions those topics form), and, once the presence
// refresh has filled them, its health, counters and real-time facts.
//
// The file is "<namespace directory>/nodes/<name>.json": the record as one
// pretty-printed JSON object (members in field order, two spaces of
// indentation, absent values as null, floats in their shortest form with
// ".0" on whole values, no line end after the closing brace), mode 0600,
// replaced whole through a temporary file. Only names of 1 to 255 bytes of
// ASCII letters, digits, "_", "-" and "." without ".." name a file, so no
// valid name leaves the "nodes" directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/topic_metadata.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

struct NodePresence {
    std::string name;
    uint32_t pid = 0;
    std::optional<std::string> scheduler;
    std::vector<TopicMetadata> publishers;
    std::vector<TopicMetadata> subscribers;
    uint64_t start_time = 0;  // seconds since the UNIX epoch
    uint32_t priority = 0;
    std::optional<double> rate_hz;
    uint64_t pid_start_time = 0;  // tells a reused pid from the writer
    // The pid namespace the pid lives in (sys::own_pid_namespace(); 0:
    // unknown, as in a file written before): a reader of another namespace
    // cannot judge the writer by its pid.
    uint32_t pid_namespace = 0;
    std::optional<std::string> health_status;
    uint64_t tick_count = 0;
    uint32_t error_count = 0;
    std::vector<std::string> services;
    std::vector<std::string> actions;
    std::optional<int32_t> rt_priority;
    std::optional<uint64_t> pinned_core;
    bool memory_locked = false;
    bool preempt_rt = false;
    std::optional<uint64_t> budget_us;
    std::optional<uint64_t> deadline_us;
    std::vector<std::string> rt_degradations;
    std::optional<double> achieved_rate_hz;

    // A record for this process made now, with services and actions derived
    // from the topic names. An InvalidInput error for a name that may not
    // name a file.
    static TResult<NodePresence> create(std::string name, std::optional<std::string> scheduler,
                                        std::vector<TopicMetadata> publishers,
                                        std::vector<TopicMetadata> subscribers, uint32_t priority,
                                        std::optional<double> rate_hz);

    // The file's document.
    std::string to_json() const;
    // The record of a document, or nothing when it does not parse as one
    // (required members missing or of the wrong type, a member given twice).
    static std::optional<NodePresence> from_json(std::string_view text);
    // The record of the file at `path`, or nothing when it cannot be read (a
    // link or a special file is not read) or does not parse as one.
    static std::optional<NodePresence> read(const std::filesystem::path& path);

    // Writes the file, warning on standard error when another live process
    // wrote the file of this name. Nothing is written once this process has
    // stopped writing (stop_writing).
    [[nodiscard]] sys::SysResult<void> write() const;
    // This process is ending (its forced exit, the interpreter's end): it
    // writes no presence file from now on. A write under way finishes first
    // (a second at most), so none lands after the caller has removed the
    // files.
    static void stop_writing() noexcept;
    // Removes the file of `name`; success when there is none. A name that
    // may not name a file names none: nothing is touched.
    [[nodiscard]] static sys::SysResult<void> remove(std::string_view name);
    // The same, only while the file is one this process wrote (its pid and
    // start time): a file another process wrote for a node of the same name
    // stays.
    [[nodiscard]] static sys::SysResult<void> remove_if_written_here(std::string_view name);
    // The file of `name`; nothing for a name that may not name a file.
    static std::optional<std::filesystem::path> presence_path(std::string_view name);
};

// The part before ".request"/".response" (services) or ".goal", ".result",
// ".feedback", ".status", ".cancel" (actions) of every topic name with such a
// suffix and at least one byte before it; sorted, without duplicates.
std::vector<std::string> derive_services(const std::vector<TopicMetadata>& pubs, const std::vector<TopicMetadata>& subs);
std::vector<std::string> derive_actions(const std::vector<TopicMetadata>& pubs, const std::vector<TopicMetadata>& subs);

}  // namespace tavik

// BlackBoxSink: the events a scheduler run writes into its black box (the
// flight recorder of the run, with its write-ahead log and final dump).
//
// The scheduler holds one when its configuration gives the black box a size;
// executors reach it through their SharedMonitors. The implementation
// serialises access; the scheduler's thread may wait for it, executor
// threads must not (the try_ forms skip a record while it is busy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"  // Severity

namespace tavik {

class BlackBoxSink {
public:
    virtual ~BlackBoxSink() = default;

    // A black box of `size_mb` megabytes attached to `dir`, with its
    // scheduler-start record written; nothing when this build has none.
    static std::shared_ptr<BlackBoxSink> create(uint64_t size_mb, const std::filesystem::path& dir,
                                                std::string_view scheduler_name, uint64_t node_count,
                                                std::string_view config);

    virtual void budget_violation(std::string_view node, uint64_t budget_us, uint64_t actual_us) = 0;
    virtual void deadline_miss(std::string_view node, uint64_t deadline_us, uint64_t actual_us) = 0;
    virtual void node_error(std::string_view node, std::string_view error, Severity severity) = 0;
    virtual void emergency_stop(std::string_view reason) = 0;
    virtual void custom(std::string_view category, std::string_view message) = 0;
    virtual void scheduler_stop(std::string_view reason, uint64_t total_ticks) = 0;
    virtual void increment_tick() = 0;
    // Flushes the log and writes the dump; the I/O error's text when saving
    // failed.
    virtual std::optional<std::string> flush_and_save() = 0;
};

}  // namespace tavik
